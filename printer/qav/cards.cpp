// Card lists and print-processor state: fixed-size values read and written
// whole, each under the lock named after its value.
#include "internal.h"

#include <algorithm>
#include <cstring>

namespace qav {
namespace {

// Gives typed access to registry values below a key the caller has opened. The exported functions
// pair a value name with a structure size and hand both to a few shared helpers, and the narrow
// forms forward to the wide ones. Searches run over a local copy of a whole list, so a found
// record is a snapshot. No lock is held between calls, so reading a list, changing it and writing
// it back is not one atomic step.
constexpr char16_t kCardsInProgress[] = u"CardsInProgress";
constexpr char16_t kCardCompletion[] = u"CardCompletion";
constexpr char16_t kCardPurged[] = u"CardPurged";
constexpr char16_t kCurrentCard[] = u"PrintProcessorCurrentCard";
constexpr char16_t kReadyForCard[] = u"PrinterReadyForCard";
constexpr char16_t kHalt[] = u"Halt";
constexpr char16_t kMainActive[] = u"PPMainActive";
constexpr char16_t kPrintProcessorStatus[] = u"PrintProcessorStatus";

// Reads a fixed-size value; on success `stored` is the number of bytes the
// value held (at most `size`).
LONG readFixed(HKEY key, const WCHAR* value, void* buffer, DWORD size, DWORD* stored = nullptr) {
  // The wrappers pass their pointer unchecked, since `sizeof *list` does not evaluate it; this
  // test covers them.
  if (!buffer) return ERROR_INVALID_PARAMETER;
  DWORD length = size;
  const LONG rc = qav_readW(key, value, buffer, &length);
  // The clamp keeps `stored` within the buffer, which `lookup` relies on when it derives a record
  // count from it.
  if (rc == ERROR_SUCCESS && stored) *stored = std::min(length, size);
  return rc;
}

LONG writeFixed(HKEY key, const WCHAR* value, const void* data, DWORD size) {
  if (!data) return ERROR_INVALID_PARAMETER;
  return qav_writeW(key, value, data, size);
}

// A failed read gives FALSE just as a stored zero does, so callers cannot tell a missing value
// from a cleared one.
BOOL dwordSet(HKEY key, const WCHAR* value) {
  DWORD data = 0;
  return qav_readDWORDW(key, value, &data) == ERROR_SUCCESS && data != 0;
}

// Copies the first valid record that `matches` into `out`: valid means
// within the stored count, the bytes the value held and the capacity.
template <class List, class Record, class Match>
LONG lookup(HKEY key, const WCHAR* value, Record* out, Match matches) {
  if (!out) return ERROR_INVALID_PARAMETER;
  // Cleared before the read, so every later failure leaves a zero record.
  std::memset(out, 0, sizeof(Record));
  List list{};
  DWORD stored = 0;
  const LONG rc = readFixed(key, value, &list, sizeof list, &stored);
  if (rc != ERROR_SUCCESS) return rc;
  // Both tests must come before the arithmetic below: a value shorter than the count would make
  // the unsigned subtraction wrap, and a negative count would turn huge when cast.
  if (stored < sizeof list.count || list.count <= 0) return ERROR_NO_DATA;
  const std::size_t capacity = sizeof list.cards / sizeof list.cards[0];
  // The division drops a trailing partial record. With 20-byte records, a 70-byte value holds (70
  // - 4) / 20 = 3; if its count says 5 and the capacity is 12, three are searched.
  const std::size_t held = (stored - sizeof list.count) / sizeof(Record);
  const std::size_t valid = std::min({static_cast<std::size_t>(list.count), held, capacity});
  for (std::size_t i = 0; i < valid; ++i) {
    // With duplicates, the lowest index wins.
    if (matches(list.cards[i])) {
      std::memcpy(out, &list.cards[i], sizeof(Record));
      return ERROR_SUCCESS;
    }
  }
  return ERROR_NO_DATA;
}

}  // namespace
}  // namespace qav

using namespace qav;

extern "C" {

// The count comes back as stored, not checked against the 12 slots as `lookup` does, so callers
// must bound it before indexing.
LONG WINAPI GetCardsInProgressListW(HKEY key, CardsInProgressList* list) {
  return readFixed(key, kCardsInProgress, list, sizeof *list);
}
LONG WINAPI GetCardsInProgressListA(HKEY key, CardsInProgressList* list) { return GetCardsInProgressListW(key, list); }

// Writes all 244 bytes whatever the count, so unused slots should be initialised too.
LONG WINAPI SetCardsInProgressListW(HKEY key, const CardsInProgressList* list) {
  return writeFixed(key, kCardsInProgress, list, sizeof *list);
}
LONG WINAPI SetCardsInProgressListA(HKEY key, const CardsInProgressList* list) {
  return SetCardsInProgressListW(key, list);
}

LONG WINAPI GetCardCompletionListW(HKEY key, CardCompletionList* list) {
  return readFixed(key, kCardCompletion, list, sizeof *list);
}
LONG WINAPI GetCardCompletionListA(HKEY key, CardCompletionList* list) { return GetCardCompletionListW(key, list); }

LONG WINAPI SetCardCompletionListW(HKEY key, const CardCompletionList* list) {
  return writeFixed(key, kCardCompletion, list, sizeof *list);
}
LONG WINAPI SetCardCompletionListA(HKEY key, const CardCompletionList* list) {
  return SetCardCompletionListW(key, list);
}

LONG WINAPI GetCardPurgedListW(HKEY key, CardPurgedList* list) {
  return readFixed(key, kCardPurged, list, sizeof *list);
}
LONG WINAPI GetCardPurgedListA(HKEY key, CardPurgedList* list) { return GetCardPurgedListW(key, list); }

// The records are plain bytes with no layout here, so this list has no search function.
LONG WINAPI SetCardPurgedListW(HKEY key, const CardPurgedList* list) {
  return writeFixed(key, kCardPurged, list, sizeof *list);
}
LONG WINAPI SetCardPurgedListA(HKEY key, const CardPurgedList* list) { return SetCardPurgedListW(key, list); }

LONG WINAPI GetCardInProgressW(HKEY key, DWORD firstKey, DWORD secondKey, DWORD thirdKey, CardRecord* card) {
  return lookup<CardsInProgressList>(key, kCardsInProgress, card, [&](const CardRecord& r) {
    return r.firstKey == firstKey && r.secondKey == secondKey && r.thirdKey == thirdKey;
  });
}
LONG WINAPI GetCardInProgressA(HKEY key, DWORD firstKey, DWORD secondKey, DWORD thirdKey, CardRecord* card) {
  return GetCardInProgressW(key, firstKey, secondKey, thirdKey, card);
}

// Searches the same list as GetCardInProgressW, by job instead of by the three keys; if several
// cards share a job, only the first is returned.
LONG WINAPI GetByPrinterJobIDW(HKEY key, DWORD printerJobId, CardRecord* card) {
  return lookup<CardsInProgressList>(key, kCardsInProgress, card,
                                     [&](const CardRecord& r) { return r.printerJobId == printerJobId; });
}
LONG WINAPI GetByPrinterJobIDA(HKEY key, DWORD printerJobId, CardRecord* card) {
  return GetByPrinterJobIDW(key, printerJobId, card);
}

LONG WINAPI GetCardCompletionW(HKEY key, DWORD firstKey, DWORD secondKey, CardCompletionRecord* card) {
  return lookup<CardCompletionList>(key, kCardCompletion, card, [&](const CardCompletionRecord& r) {
    return r.firstKey == firstKey && r.secondKey == secondKey;
  });
}
LONG WINAPI GetCardCompletionA(HKEY key, DWORD firstKey, DWORD secondKey, CardCompletionRecord* card) {
  return GetCardCompletionW(key, firstKey, secondKey, card);
}

LONG WINAPI GetPrintProcessorCurrentCardW(HKEY key, CardRecord* card) {
  // Needed besides the test in `readFixed`, because the clearing below already writes through the
  // pointer.
  if (!card) return ERROR_INVALID_PARAMETER;
  std::memset(card, 0, sizeof *card);
  return readFixed(key, kCurrentCard, card, sizeof *card);
}
LONG WINAPI GetPrintProcessorCurrentCardA(HKEY key, CardRecord* card) {
  return GetPrintProcessorCurrentCardW(key, card);
}

// Storing any record, even a zero one, makes PrintProcessorBusyW return TRUE, since that function
// looks only at whether the value can be read.
LONG WINAPI SetPrintProcessorCurrentCardW(HKEY key, const CardRecord* card) {
  return writeFixed(key, kCurrentCard, card, sizeof *card);
}
LONG WINAPI SetPrintProcessorCurrentCardA(HKEY key, const CardRecord* card) {
  return SetPrintProcessorCurrentCardW(key, card);
}

BOOL WINAPI PrinterReadyForCardW(HKEY key) { return dwordSet(key, kReadyForCard); }
BOOL WINAPI PrinterReadyForCardA(HKEY key) { return PrinterReadyForCardW(key); }

LONG WINAPI SetPrinterReadyForCardW(HKEY key, DWORD ready) { return qav_writeDWORDW(key, kReadyForCard, ready); }
LONG WINAPI SetPrinterReadyForCardA(HKEY key, DWORD ready) { return SetPrinterReadyForCardW(key, ready); }

// FALSE also covers a failed read, so it does not prove that the flag was read as zero.
BOOL WINAPI PrintProcessorHaltedW(HKEY key) { return dwordSet(key, kHalt); }
BOOL WINAPI PrintProcessorHaltedA(HKEY key) { return PrintProcessorHaltedW(key); }

LONG WINAPI SetPrintProcessorHaltW(HKEY key, DWORD halt) { return qav_writeDWORDW(key, kHalt, halt); }
LONG WINAPI SetPrintProcessorHaltA(HKEY key, DWORD halt) { return SetPrintProcessorHaltW(key, halt); }

LONG WINAPI HaltPrintProcessorW(LPCWSTR printerName) {
  HKEY key = OpenQAVKeyW(printerName, kPrintProcessorStatus);
  if (!key) {
    const DWORD error = GetLastError();
    // A last error of 0 would read as ERROR_SUCCESS, so it is replaced to keep a failed open from
    // looking like a halt.
    return error ? static_cast<LONG>(error) : ERROR_GEN_FAILURE;
  }
  const LONG rc = qav_writeDWORDW(key, kHalt, 1);
  // The key was opened here, so it is closed whether or not the write worked; the write's code is
  // already saved in `rc`.
  CloseQAVKeyW(key);
  return rc;
}
// The widened temporary lives until the end of the full expression, so its pointer stays valid
// throughout the call.
LONG WINAPI HaltPrintProcessorA(LPCSTR printerName) { return HaltPrintProcessorW(widenArg(printerName).get()); }

BOOL WINAPI PrintProcessorBusyW(HKEY key) {
  CardRecord card;
  DWORD length = sizeof card;
  // The record's content is ignored; a successful read alone means busy. Otherwise the answer
  // rests on the active flag, where a failed read counts as idle.
  if (qav_readW(key, kCurrentCard, &card, &length) == ERROR_SUCCESS) return TRUE;
  return dwordSet(key, kMainActive);
}
BOOL WINAPI PrintProcessorBusyA(HKEY key) { return PrintProcessorBusyW(key); }

}  // extern "C"
