// Requests: a client posts a volatile subkey below a requests key and waits
// until the serving component marks it processed; the server finds the
// pending subkeys and answers them.
#include "internal.h"

#include <qv/latin1.h>
#include <qv/settings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

namespace qav {
namespace {

constexpr char16_t kRequestData[] = u"RequestData";
constexpr char16_t kRequestProcessed[] = u"RequestProcessed";
constexpr char16_t kRequestName[] = u"RequestName";
constexpr char16_t kReturnValues[] = u"ReturnValues";
constexpr char16_t kDefaultRequestName[] = u"Test";
// Bytes into which a server reads "RequestName" to see a request as pending.
constexpr DWORD kNameReadBytes = 260;
// Later tick counts tried when a stale subkey of a dead thread holds the
// name this thread would use.
constexpr DWORD kNameTries = 64;

DWORD recheckMs() {
  static const DWORD ms = qv::unsignedSetting("qav.request_recheck_ms", 10000, 1);
  return ms;
}

DWORD overallWaitMs() {
  static const DWORD ms = qv::unsignedSetting("qav.request_wait_ms", 300000);
  return ms;
}

std::u16string subkeyName(DWORD thread, DWORD tick) {
  char text[32];
  const int n =
      std::snprintf(text, sizeof text, "%lu %lu", static_cast<unsigned long>(thread), static_cast<unsigned long>(tick));
  std::u16string name;
  for (int i = 0; i < n; ++i) name.push_back(static_cast<char16_t>(text[i]));
  return name;
}

// A name of this thread that no subkey holds yet, so that a request never
// inherits the values of a stale one (thread ids are reused).
std::u16string freshSubkeyName(HKEY requests) {
  const DWORD thread = GetCurrentThreadId();
  const DWORD tick = GetTickCount();
  for (DWORD i = 0; i < kNameTries; ++i) {
    const std::u16string name = subkeyName(thread, tick + i);
    HKEY probe = nullptr;
    const LONG rc = RegOpenKeyExW(requests, name.c_str(), 0, KEY_READ, &probe);
    if (rc != ERROR_SUCCESS) return name;
    RegCloseKey(probe);
  }
  return std::u16string();
}

std::size_t length(const WCHAR* text) { return std::char_traits<char16_t>::length(text); }

bool nameReadable(HKEY request, bool narrow) {
  BYTE buffer[kNameReadBytes];
  DWORD size = sizeof buffer;
  const LONG rc =
      narrow ? qav_readA(request, "RequestName", buffer, &size) : qav_readW(request, kRequestName, buffer, &size);
  return rc == ERROR_SUCCESS;
}

bool isPending(HKEY requests, const WCHAR* name, bool narrow) {
  HKEY request = OpenQAVSubkeyW(requests, FALSE, name);
  if (!request) return false;
  const bool pending = nameReadable(request, narrow) && !qav_requestProcessedW(request);
  CloseQAVKeyW(request);
  return pending;
}

LONG createRequest(HKEY requests, std::u16string* subkeyOut, const WCHAR* requestName, LPCVOID data, DWORD dataLength,
                   PHKEY request) {
  if (!request || (!data && dataLength)) return ERROR_INVALID_PARAMETER;
  *request = nullptr;
  const std::u16string name = requests ? freshSubkeyName(requests) : std::u16string();
  if (name.empty()) return ERROR_GEN_FAILURE;
  HKEY key = OpenQAVSubkeyW(requests, TRUE, name.c_str());
  if (!key) return ERROR_GEN_FAILURE;
  LONG rc = qav_writeW(key, kRequestData, dataLength ? data : "", dataLength);
  if (rc == ERROR_SUCCESS) {
    qav_writeDWORDW(key, kRequestProcessed, 0);
    rc = qav_writeStringW(key, kRequestName, requestName ? requestName : kDefaultRequestName);
  }
  if (rc != ERROR_SUCCESS) {
    CloseQAVKeyW(key);
    qav_RegDeleteKeyW(requests, name.c_str());
    return rc;
  }
  *request = key;
  if (subkeyOut) *subkeyOut = name;
  return ERROR_SUCCESS;
}

LONG waitForResult(HKEY request) {
  if (!request) return ERROR_INVALID_HANDLE;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) return ERROR_NOT_ENOUGH_MEMORY;
  const ULONGLONG start = GetTickCount64();
  const DWORD limit = overallWaitMs();
  LONG rc = ERROR_SUCCESS;
  for (;;) {
    // Armed before the test, so a change in between is not lost.
    const LONG armed = qav_notifyW(request, TRUE, event);
    // A handle that is closed or was never one will not change: say so now.
    if (armed == ERROR_KEY_DELETED || armed == ERROR_INVALID_HANDLE) {
      rc = armed;
      break;
    }
    if (qav_requestProcessedW(request)) break;
    const ULONGLONG elapsed = GetTickCount64() - start;
    if (limit != INFINITE && elapsed >= limit) {
      rc = ERROR_TIMEOUT;
      break;
    }
    DWORD slice = recheckMs();
    if (limit != INFINITE) slice = static_cast<DWORD>(std::min<ULONGLONG>(slice, limit - elapsed));
    if (WaitForSingleObject(event, slice) == WAIT_FAILED) Sleep(slice);
    ResetEvent(event);
  }
  CloseHandle(event);
  return rc;
}

LONG applicationRequest(HKEY requests, const WCHAR* requestName, LPCVOID data, DWORD dataLength, LPVOID returnBuffer,
                        LPDWORD returnLength, bool narrow) {
  if (returnBuffer && !returnLength) return ERROR_INVALID_PARAMETER;
  std::u16string name;
  HKEY request = nullptr;
  LONG rc = createRequest(requests, &name, requestName, data, dataLength, &request);
  if (rc != ERROR_SUCCESS) {
    if (returnLength) *returnLength = 0;
    return rc;
  }
  rc = waitForResult(request);
  if (rc == ERROR_SUCCESS && returnBuffer) {
    DWORD size = *returnLength;
    const LONG read = narrow ? qav_readA(request, "ReturnValues", returnBuffer, &size)
                             : qav_readW(request, kReturnValues, returnBuffer, &size);
    if (read == ERROR_SUCCESS || read == ERROR_MORE_DATA) {
      // On ERROR_MORE_DATA the caller learns the size the answer needed.
      *returnLength = size;
      rc = read;
    } else {
      // No answer was given (or it could not be read): nothing came back.
      *returnLength = 0;
      if (read != ERROR_FILE_NOT_FOUND) rc = read;
    }
  } else if (returnLength) {
    *returnLength = 0;
  }
  const DWORD lastError = GetLastError();
  CloseQAVKeyW(request);
  qav_RegDeleteKeyW(requests, name.c_str());
  SetLastError(lastError);
  return rc;
}

// The scan event of this thread. Watches are kept per key and event until
// they fire or the key is closed, so a server that scans an idle key with a
// new event each time would pile them up (and use up the Windows 95/98
// map's watcher entries); with one event the same watch is renewed.
class ScanEvent {
 public:
  ~ScanEvent() {
    if (event_ && owner_ == GetCurrentProcessId()) CloseHandle(event_);
  }
  HANDLE get() {
    // A child after fork makes its own; the parent's stays the parent's.
    if (!event_ || owner_ != GetCurrentProcessId()) {
      event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      owner_ = GetCurrentProcessId();
    }
    return event_;
  }

 private:
  HANDLE event_ = nullptr;
  DWORD owner_ = 0;
};

thread_local ScanEvent tScanEvent;

// Returns 0 with the name of a subkey that `accept` took during a scan in
// which the key did not change; 31 otherwise, with an empty name.
LONG findSubkey(HKEY key, WCHAR* name, DWORD nameChars, const std::function<bool(const WCHAR*)>& accept) {
  if (!key) return ERROR_GEN_FAILURE;
  HANDLE event = tScanEvent.get();
  if (!event) return ERROR_GEN_FAILURE;
  for (;;) {
    ResetEvent(event);
    qav_notifyW(key, TRUE, event);
    bool changed = false;
    for (DWORD index = 0;; ++index) {
      DWORD chars = nameChars;
      const LONG rc = RegEnumKeyExW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_MORE_DATA) continue;  // longer than any name we could be looking for
      if (rc != ERROR_SUCCESS) break;
      if (!accept(name)) continue;
      if (WaitForSingleObject(event, 0) != WAIT_OBJECT_0) return ERROR_SUCCESS;
      changed = true;
      break;
    }
    if (changed || WaitForSingleObject(event, 0) == WAIT_OBJECT_0) continue;
    break;
  }
  name[0] = 0;
  return ERROR_GEN_FAILURE;
}

// Each subkey is handed over at most once per call, so a callback that
// fails to mark its request cannot keep the server spinning.
DWORD serveRequests(HKEY key, const std::function<bool(const WCHAR*)>& accept,
                    const std::function<bool(const WCHAR*)>& serve) {
  std::set<std::u16string> offered;
  DWORD count = 0;
  WCHAR name[QAV_REQUEST_NAME_CHARS];
  const auto fresh = [&](const WCHAR* n) { return !offered.count(n) && accept(n); };
  while (findSubkey(key, name, QAV_REQUEST_NAME_CHARS, fresh) == ERROR_SUCCESS) {
    offered.insert(name);
    if (serve(name)) ++count;
  }
  return count;
}

DWORD processAll(HKEY key, QAV_REQUEST_CALLBACK callback, LPVOID user, bool narrow) {
  if (!key || !callback) return 0;
  return serveRequests(
      key, [&](const WCHAR* n) { return isPending(key, n, narrow); },
      [&](const WCHAR* n) {
        HKEY request = OpenQAVSubkeyW(key, FALSE, n);
        if (!request) return false;
        const bool served = nameReadable(request, narrow);
        if (served) callback(request, user);
        CloseQAVKeyW(request);
        return served;
      });
}

// Latin-1 form of a wide name; false when a character does not fit.
bool latin1Name(const WCHAR* wide, std::string& out) {
  bool lossy = false;
  out = qv::narrow(wide, &lossy);
  return !lossy;
}

}  // namespace
}  // namespace qav

using namespace qav;

extern "C" {

// ---------------------------------------------------------------- client

LONG WINAPI qav_createRequestW(HKEY requests, LPWSTR subkeyName, LPCWSTR requestName, LPCVOID data, DWORD dataLength,
                               PHKEY request) {
  if (request) *request = nullptr;
  if (subkeyName) subkeyName[0] = 0;
  if (requestName && length(requestName) > QAV_MAX_REQUEST_NAME_W) return ERROR_INVALID_PARAMETER;
  std::u16string name;
  const LONG rc = createRequest(requests, &name, requestName, data, dataLength, request);
  if (rc == ERROR_SUCCESS && subkeyName) std::memcpy(subkeyName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  return rc;
}

LONG WINAPI qav_createRequestA(HKEY requests, LPSTR subkeyName, LPCSTR requestName, LPCVOID data, DWORD dataLength,
                               PHKEY request) {
  if (request) *request = nullptr;
  if (subkeyName) subkeyName[0] = 0;
  if (requestName && std::strlen(requestName) > QAV_MAX_REQUEST_NAME_A) return ERROR_INVALID_PARAMETER;
  std::u16string name;
  const LONG rc = createRequest(requests, &name, widenArg(requestName).get(), data, dataLength, request);
  if (rc == ERROR_SUCCESS && subkeyName) {
    // Digits and a blank only.
    for (std::size_t i = 0; i < name.size(); ++i) subkeyName[i] = static_cast<char>(name[i]);
    subkeyName[name.size()] = 0;
  }
  return rc;
}

LONG WINAPI qav_waitForRequestResultW(HKEY request) { return waitForResult(request); }
LONG WINAPI qav_waitForRequestResultA(HKEY request) { return waitForResult(request); }

LONG WINAPI qav_applicationRequestW(HKEY requests, LPCWSTR requestName, LPCVOID data, DWORD dataLength,
                                    LPVOID returnBuffer, LPDWORD returnLength) {
  if (requestName && length(requestName) > QAV_MAX_REQUEST_NAME_W) {
    if (returnLength) *returnLength = 0;
    return ERROR_INVALID_PARAMETER;
  }
  return applicationRequest(requests, requestName, data, dataLength, returnBuffer, returnLength, false);
}

LONG WINAPI qav_applicationRequestA(HKEY requests, LPCSTR requestName, LPCVOID data, DWORD dataLength,
                                    LPVOID returnBuffer, LPDWORD returnLength) {
  if (requestName && std::strlen(requestName) > QAV_MAX_REQUEST_NAME_A) {
    if (returnLength) *returnLength = 0;
    return ERROR_INVALID_PARAMETER;
  }
  return applicationRequest(requests, widenArg(requestName).get(), data, dataLength, returnBuffer, returnLength, true);
}

BOOL WINAPI qav_requestProcessedW(HKEY request) {
  DWORD processed = 0;
  return qav_readDWORDW(request, kRequestProcessed, &processed) == ERROR_SUCCESS && processed != 0;
}

BOOL WINAPI qav_requestProcessedA(HKEY request) { return qav_requestProcessedW(request); }

// ---------------------------------------------------------------- server

LONG WINAPI qav_findSubkeyW(HKEY key, LPWSTR name, DWORD nameChars, QAV_SUBKEY_PREDICATEW predicate, LPVOID user) {
  if (!name || nameChars == 0) return ERROR_INVALID_PARAMETER;
  name[0] = 0;
  if (!predicate) return ERROR_GEN_FAILURE;
  return findSubkey(key, name, nameChars, [&](const WCHAR* n) { return predicate(key, n, user) != FALSE; });
}

LONG WINAPI qav_findSubkeyA(HKEY key, LPSTR name, DWORD nameChars, QAV_SUBKEY_PREDICATEA predicate, LPVOID user) {
  if (!name || nameChars == 0) return ERROR_INVALID_PARAMETER;
  name[0] = 0;
  if (!predicate) return ERROR_GEN_FAILURE;
  std::vector<WCHAR> wide(nameChars);
  std::string narrow;
  const LONG rc = findSubkey(key, wide.data(), nameChars, [&](const WCHAR* n) {
    return latin1Name(n, narrow) && predicate(key, narrow.c_str(), user) != FALSE;
  });
  if (rc != ERROR_SUCCESS) return rc;
  // The wide name fitted in nameChars characters, so its narrow form does too.
  std::memcpy(name, narrow.c_str(), narrow.size() + 1);
  return ERROR_SUCCESS;
}

DWORD WINAPI qav_processAllRequestsW(HKEY requests, QAV_REQUEST_CALLBACK callback, LPVOID user) {
  return processAll(requests, callback, user, false);
}

DWORD WINAPI qav_processAllRequestsA(HKEY requests, QAV_REQUEST_CALLBACK callback, LPVOID user) {
  return processAll(requests, callback, user, true);
}

DWORD WINAPI qav_findAndProcessRequestsW(HKEY key, QAV_SUBKEY_CALLBACKW callback, QAV_SUBKEY_PREDICATEW predicate,
                                         LPVOID user) {
  if (!key || !callback || !predicate) return 0;
  return serveRequests(
      key, [&](const WCHAR* n) { return predicate(key, n, user) != FALSE; },
      [&](const WCHAR* n) {
        callback(key, n, user);
        return true;
      });
}

DWORD WINAPI qav_findAndProcessRequestsA(HKEY key, QAV_SUBKEY_CALLBACKA callback, QAV_SUBKEY_PREDICATEA predicate,
                                         LPVOID user) {
  if (!key || !callback || !predicate) return 0;
  std::string narrow;
  return serveRequests(
      key, [&](const WCHAR* n) { return latin1Name(n, narrow) && predicate(key, narrow.c_str(), user) != FALSE; },
      [&](const WCHAR* n) {
        if (!latin1Name(n, narrow)) return false;
        callback(key, narrow.c_str(), user);
        return true;
      });
}

LONG WINAPI qav_setAppReqReturnW(HKEY request, LPCVOID data, DWORD length) {
  if (!data && length) return ERROR_INVALID_PARAMETER;
  return qav_writeW(request, kReturnValues, length ? data : "", length);
}

LONG WINAPI qav_setAppReqReturnA(HKEY request, LPCVOID data, DWORD length) {
  return qav_setAppReqReturnW(request, data, length);
}

LONG WINAPI qav_setAppReqReturnDWORDW(HKEY request, DWORD value) {
  return qav_writeDWORDW(request, kReturnValues, value);
}

LONG WINAPI qav_setAppReqReturnDWORDA(HKEY request, DWORD value) { return qav_setAppReqReturnDWORDW(request, value); }

LONG WINAPI qav_setAppReqProcessedW(HKEY request) { return qav_writeDWORDW(request, kRequestProcessed, 1); }

LONG WINAPI qav_setAppReqProcessedA(HKEY request) { return qav_setAppReqProcessedW(request); }

}  // extern "C"
