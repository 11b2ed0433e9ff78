// The printer state store VLTQAV: volatile state keys below each printer's
// key, registry wrappers that serialise access across processes with named
// mutexes, value helpers, and the change-notification map of the Windows
// 95/98 personality. Every export has a wide (W) and a narrow (A, Latin-1)
// form. Results of the wrappers and value helpers are Win32 error codes;
// ERROR_GEN_FAILURE (31) means the store lock could not be had.
#pragma once

#include <win32/advapi32.h>
#include <win32/kernel32.h>

#include <assert.h>

// SE_OBJECT_TYPE of the kernel objects the store creates.
#define QAV_KERNEL_OBJECT_KIND 6u

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------- keys
HKEY WINAPI OpenQAVKeyW(LPCWSTR printerName, LPCWSTR subPath);
HKEY WINAPI OpenQAVKeyA(LPCSTR printerName, LPCSTR subPath);
HKEY WINAPI OpenQAVSubkeyW(HKEY parent, BOOL create, LPCWSTR subPath);
HKEY WINAPI OpenQAVSubkeyA(HKEY parent, BOOL create, LPCSTR subPath);
HKEY WINAPI ZefRegOpenNonVolatileKeyW(LPCWSTR printerName, LPCWSTR subPath);
HKEY WINAPI ZefRegOpenNonVolatileKeyA(LPCSTR printerName, LPCSTR subPath);
BOOL WINAPI CloseQAVKeyW(HKEY key);
BOOL WINAPI CloseQAVKeyA(HKEY key);
BOOL WINAPI SetRegistryAccessW(HKEY root, LPCWSTR path, BOOL writeDacOnly);
BOOL WINAPI SetRegistryAccessA(HKEY root, LPCSTR path, BOOL writeDacOnly);
BOOL WINAPI qav_AllowAllAccessW(HANDLE object, DWORD objectKind);
BOOL WINAPI qav_AllowAllAccessA(HANDLE object, DWORD objectKind);

// ---------------------------------------------------------------- registry wrappers
LONG WINAPI qav_RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                 LPDWORD dataLength);
LONG WINAPI qav_RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                 LPDWORD dataLength);
LONG WINAPI qav_RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                               DWORD dataLength);
LONG WINAPI qav_RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                               DWORD dataLength);
LONG WINAPI qav_RegDeleteValueW(HKEY key, LPCWSTR valueName);
LONG WINAPI qav_RegDeleteValueA(HKEY key, LPCSTR valueName);
LONG WINAPI qav_RegDeleteKeyW(HKEY key, LPCWSTR subKey);
LONG WINAPI qav_RegDeleteKeyA(HKEY key, LPCSTR subKey);
LONG WINAPI qav_RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
                                LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition);
LONG WINAPI qav_RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM access,
                                LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition);
LONG WINAPI qav_RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
LONG WINAPI qav_RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);
LONG WINAPI qav_RegNotifyChangeKeyValueW(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event, BOOL asynchronous);
LONG WINAPI qav_RegNotifyChangeKeyValueA(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event, BOOL asynchronous);
LONG WINAPI qav_RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved, LPWSTR keyClass,
                              LPDWORD classLength, PFILETIME lastWrite);
LONG WINAPI qav_RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength, LPDWORD reserved, LPSTR keyClass,
                              LPDWORD classLength, PFILETIME lastWrite);

// ---------------------------------------------------------------- value helpers
LONG WINAPI qav_readW(HKEY key, LPCWSTR valueName, LPVOID buffer, LPDWORD length);
LONG WINAPI qav_readA(HKEY key, LPCSTR valueName, LPVOID buffer, LPDWORD length);
LONG WINAPI qav_readDWORDW(HKEY key, LPCWSTR valueName, LPDWORD value);
LONG WINAPI qav_readDWORDA(HKEY key, LPCSTR valueName, LPDWORD value);
LONG WINAPI qav_writeW(HKEY key, LPCWSTR valueName, LPCVOID data, DWORD length);
LONG WINAPI qav_writeA(HKEY key, LPCSTR valueName, LPCVOID data, DWORD length);
LONG WINAPI qav_writeStringW(HKEY key, LPCWSTR valueName, LPCWSTR text);
LONG WINAPI qav_writeStringA(HKEY key, LPCSTR valueName, LPCSTR text);
LONG WINAPI qav_writeDWORDW(HKEY key, LPCWSTR valueName, DWORD value);
LONG WINAPI qav_writeDWORDA(HKEY key, LPCSTR valueName, DWORD value);
LONG WINAPI qav_deleteW(HKEY key, LPCWSTR valueName);
LONG WINAPI qav_deleteA(HKEY key, LPCSTR valueName);
LONG WINAPI qav_deleteSubkeyW(HKEY key, LPCWSTR subKey);
LONG WINAPI qav_deleteSubkeyA(HKEY key, LPCSTR subKey);
LONG WINAPI qav_notifyW(HKEY key, BOOL watchSubtree, HANDLE event);
LONG WINAPI qav_notifyA(HKEY key, BOOL watchSubtree, HANDLE event);
LONG WINAPI qav_DeleteSubkeysW(HKEY key, LPCWSTR subPath);
LONG WINAPI qav_DeleteSubkeysA(HKEY key, LPCSTR subPath);
LONG WINAPI qav_DeleteKeyAndSubkeysW(HKEY key, LPCWSTR subPath);
LONG WINAPI qav_DeleteKeyAndSubkeysA(HKEY key, LPCSTR subPath);

// ---------------------------------------------------------------- printer helpers
BOOL WINAPI PrinterRegistryKeyPresentW(LPCWSTR printerName);
BOOL WINAPI PrinterRegistryKeyPresentA(LPCSTR printerName);
// `name` must hold MAX_PATH characters.
BOOL WINAPI PrinterNameFromHandleW(LPWSTR name, HANDLE printer);
BOOL WINAPI PrinterNameFromHandleA(LPSTR name, HANDLE printer);

// ---------------------------------------------------------------- requests
// A request is a volatile subkey of a requests key named "<thread id> <tick
// count>"; the client writes "RequestData", "RequestProcessed" = 0 and
// "RequestName" (last), the server answers in "ReturnValues" and sets
// "RequestProcessed" = 1.
#define QAV_REQUEST_NAME_CHARS 260u
// Longest request name a client may give; the server reads the name into
// QAV_REQUEST_NAME_CHARS bytes.
#define QAV_MAX_REQUEST_NAME_W 129u
#define QAV_MAX_REQUEST_NAME_A 259u

typedef BOOL(WINAPI* QAV_SUBKEY_PREDICATEW)(HKEY key, LPCWSTR subkeyName, LPVOID user);
typedef BOOL(WINAPI* QAV_SUBKEY_PREDICATEA)(HKEY key, LPCSTR subkeyName, LPVOID user);
typedef void(WINAPI* QAV_REQUEST_CALLBACK)(HKEY request, LPVOID user);
typedef void(WINAPI* QAV_SUBKEY_CALLBACKW)(HKEY key, LPCWSTR subkeyName, LPVOID user);
typedef void(WINAPI* QAV_SUBKEY_CALLBACKA)(HKEY key, LPCSTR subkeyName, LPVOID user);

// Client side. `subkeyName`, when given, holds QAV_REQUEST_NAME_CHARS
// characters. The wait re-checks every `qav.request_recheck_ms` (10000) and
// gives up after `qav.request_wait_ms` (300000) with ERROR_TIMEOUT.
LONG WINAPI qav_createRequestW(HKEY requests, LPWSTR subkeyName, LPCWSTR requestName, LPCVOID data, DWORD dataLength,
                               PHKEY request);
LONG WINAPI qav_createRequestA(HKEY requests, LPSTR subkeyName, LPCSTR requestName, LPCVOID data, DWORD dataLength,
                               PHKEY request);
LONG WINAPI qav_waitForRequestResultW(HKEY request);
LONG WINAPI qav_waitForRequestResultA(HKEY request);
LONG WINAPI qav_applicationRequestW(HKEY requests, LPCWSTR requestName, LPCVOID data, DWORD dataLength,
                                    LPVOID returnBuffer, LPDWORD returnLength);
LONG WINAPI qav_applicationRequestA(HKEY requests, LPCSTR requestName, LPCVOID data, DWORD dataLength,
                                    LPVOID returnBuffer, LPDWORD returnLength);
BOOL WINAPI qav_requestProcessedW(HKEY request);
BOOL WINAPI qav_requestProcessedA(HKEY request);

// Server side.
LONG WINAPI qav_findSubkeyW(HKEY key, LPWSTR name, DWORD nameChars, QAV_SUBKEY_PREDICATEW predicate, LPVOID user);
LONG WINAPI qav_findSubkeyA(HKEY key, LPSTR name, DWORD nameChars, QAV_SUBKEY_PREDICATEA predicate, LPVOID user);
DWORD WINAPI qav_processAllRequestsW(HKEY requests, QAV_REQUEST_CALLBACK callback, LPVOID user);
DWORD WINAPI qav_processAllRequestsA(HKEY requests, QAV_REQUEST_CALLBACK callback, LPVOID user);
DWORD WINAPI qav_findAndProcessRequestsW(HKEY key, QAV_SUBKEY_CALLBACKW callback, QAV_SUBKEY_PREDICATEW predicate,
                                         LPVOID user);
DWORD WINAPI qav_findAndProcessRequestsA(HKEY key, QAV_SUBKEY_CALLBACKA callback, QAV_SUBKEY_PREDICATEA predicate,
                                         LPVOID user);
LONG WINAPI qav_setAppReqReturnW(HKEY request, LPCVOID data, DWORD length);
LONG WINAPI qav_setAppReqReturnA(HKEY request, LPCVOID data, DWORD length);
LONG WINAPI qav_setAppReqReturnDWORDW(HKEY request, DWORD value);
LONG WINAPI qav_setAppReqReturnDWORDA(HKEY request, DWORD value);
LONG WINAPI qav_setAppReqProcessedW(HKEY request);
LONG WINAPI qav_setAppReqProcessedA(HKEY request);

// ---------------------------------------------------------------- card lists and print-processor state
#pragma pack(push, 1)
typedef struct CardRecord {
  DWORD firstKey;
  DWORD secondKey;
  DWORD thirdKey;
  DWORD printerJobId;
  DWORD writerWord;
} CardRecord;

typedef struct CardCompletionRecord {
  DWORD firstKey;
  DWORD secondKey;
  BYTE writerData[52];
} CardCompletionRecord;

#define QAV_CARDS_IN_PROGRESS 12
#define QAV_CARDS_COMPLETED 100
#define QAV_CARD_PURGED_BYTES 2800

typedef struct CardsInProgressList {
  LONG count;
  CardRecord cards[QAV_CARDS_IN_PROGRESS];
} CardsInProgressList;

typedef struct CardCompletionList {
  LONG count;
  CardCompletionRecord cards[QAV_CARDS_COMPLETED];
} CardCompletionList;

typedef struct CardPurgedList {
  LONG count;
  BYTE records[QAV_CARD_PURGED_BYTES];
} CardPurgedList;
#pragma pack(pop)

LONG WINAPI GetCardsInProgressListW(HKEY key, CardsInProgressList* list);
LONG WINAPI GetCardsInProgressListA(HKEY key, CardsInProgressList* list);
LONG WINAPI SetCardsInProgressListW(HKEY key, const CardsInProgressList* list);
LONG WINAPI SetCardsInProgressListA(HKEY key, const CardsInProgressList* list);
LONG WINAPI GetCardCompletionListW(HKEY key, CardCompletionList* list);
LONG WINAPI GetCardCompletionListA(HKEY key, CardCompletionList* list);
LONG WINAPI SetCardCompletionListW(HKEY key, const CardCompletionList* list);
LONG WINAPI SetCardCompletionListA(HKEY key, const CardCompletionList* list);
LONG WINAPI GetCardPurgedListW(HKEY key, CardPurgedList* list);
LONG WINAPI GetCardPurgedListA(HKEY key, CardPurgedList* list);
LONG WINAPI SetCardPurgedListW(HKEY key, const CardPurgedList* list);
LONG WINAPI SetCardPurgedListA(HKEY key, const CardPurgedList* list);
// Lookups: 0 with the record, ERROR_NO_DATA (232) when no valid record
// matches (the record is then zero), or the read's code.
LONG WINAPI GetCardInProgressW(HKEY key, DWORD firstKey, DWORD secondKey, DWORD thirdKey, CardRecord* card);
LONG WINAPI GetCardInProgressA(HKEY key, DWORD firstKey, DWORD secondKey, DWORD thirdKey, CardRecord* card);
LONG WINAPI GetByPrinterJobIDW(HKEY key, DWORD printerJobId, CardRecord* card);
LONG WINAPI GetByPrinterJobIDA(HKEY key, DWORD printerJobId, CardRecord* card);
LONG WINAPI GetCardCompletionW(HKEY key, DWORD firstKey, DWORD secondKey, CardCompletionRecord* card);
LONG WINAPI GetCardCompletionA(HKEY key, DWORD firstKey, DWORD secondKey, CardCompletionRecord* card);
LONG WINAPI GetPrintProcessorCurrentCardW(HKEY key, CardRecord* card);
LONG WINAPI GetPrintProcessorCurrentCardA(HKEY key, CardRecord* card);
LONG WINAPI SetPrintProcessorCurrentCardW(HKEY key, const CardRecord* card);
LONG WINAPI SetPrintProcessorCurrentCardA(HKEY key, const CardRecord* card);
BOOL WINAPI PrinterReadyForCardW(HKEY key);
BOOL WINAPI PrinterReadyForCardA(HKEY key);
LONG WINAPI SetPrinterReadyForCardW(HKEY key, DWORD ready);
LONG WINAPI SetPrinterReadyForCardA(HKEY key, DWORD ready);
BOOL WINAPI PrintProcessorHaltedW(HKEY key);
BOOL WINAPI PrintProcessorHaltedA(HKEY key);
LONG WINAPI SetPrintProcessorHaltW(HKEY key, DWORD halt);
LONG WINAPI SetPrintProcessorHaltA(HKEY key, DWORD halt);
// "Halt" = 1 in the printer's "PrintProcessorStatus"; the write's code, or
// the reason the key could not be opened.
LONG WINAPI HaltPrintProcessorW(LPCWSTR printerName);
LONG WINAPI HaltPrintProcessorA(LPCSTR printerName);
BOOL WINAPI PrintProcessorBusyW(HKEY key);
BOOL WINAPI PrintProcessorBusyA(HKEY key);

// ---------------------------------------------------------------- Windows 95/98 map
// Text dump of the change-notification map, freed with LocalFree.
LPWSTR WINAPI MapFileContentsStringW(void);
LPSTR WINAPI MapFileContentsStringA(void);

#ifdef __cplusplus
}  // extern "C"
#endif

static_assert(sizeof(CardRecord) == 20 && sizeof(CardCompletionRecord) == 60, "card record layout");
static_assert(sizeof(CardsInProgressList) == 244 && sizeof(CardCompletionList) == 6004 &&
                  sizeof(CardPurgedList) == 2804,
              "card list layout");

#ifdef __cplusplus
#include <cstdint>
#include <string>
#include <string_view>

// For printer-side components and clients in C++: the names of the store's
// locks.
namespace qav {

// The store's lock for key operations, and for everything on Windows 95/98.
inline constexpr char16_t kAccessMutexName[] = u"QAV_ACCESS_MUTEX";

// Case folding of value names for lock names: ASCII, Latin-1, Greek and
// Cyrillic letters to upper case.
inline char16_t foldNameChar(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c < 0xE0) return c;
  if (c <= 0xFE) return c == 0xF7 ? c : static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

// The mutex that guards a value on the NT family. Names that differ only in
// case share it; the fixed prefix keeps it apart from unrelated objects, and
// the empty (default) value name gets the prefix alone. Long or unusual
// names are hashed so the mutex name stays short and portable; a collision
// only makes two values share a lock.
inline std::u16string valueLockName(std::u16string_view valueName) {
  std::u16string folded;
  folded.reserve(valueName.size());
  bool plain = valueName.size() <= 64;
  for (char16_t c : valueName) {
    const char16_t f = foldNameChar(c);
    folded.push_back(f);
    if (f < 0x20 || f > 0x7E || f == u'/' || f == u'\\') plain = false;
  }
  if (plain) return u"QAV_VALUE_" + folded;
  std::uint64_t hash = 1469598103934665603ull;
  for (char16_t c : folded) {
    hash = (hash ^ (c & 0xFF)) * 1099511628211ull;
    hash = (hash ^ (c >> 8)) * 1099511628211ull;
  }
  std::u16string name(u"QAV_VALUE#");
  for (int shift = 60; shift >= 0; shift -= 4) name.push_back(u"0123456789ABCDEF"[(hash >> shift) & 0xF]);
  return name;
}

}  // namespace qav
#endif
