// The spooler wrappers, written once for both character widths.
#include <diff/VLTDiff.h>
#include <ident/printer_ident.h>

#include <cstring>
#include <optional>
#include <vector>

namespace {

// Drives a card printer through a spooler handle, with each operation a template and Api<Ch>
// choosing the narrow or wide calls and records. On NT, direct printing is switched through the
// queue's level 5 attributes, and reads of named printer data carry messages to the printer side
// and its answers back. On Windows 95/98 the calls go nearly straight to the spooler. A direct job
// starts with startDoc, which switches the queue first, and ends with endDoc, which can switch it
// back. The mode calls change the queue itself, so the change outlasts the handle.
constexpr DWORD kFirstReadBytes = 522;
// A printer-data answer larger than this is refused rather than followed.
constexpr DWORD kMaxAnswerBytes = 16u << 20;
// Time limits for setAttributesWithin. Going back to spooled printing is given five times as long
// as going direct.
constexpr DWORD kDirectRetryMs = 1000;
constexpr DWORD kSpoolRetryMs = 5000;

template <class Ch>
struct Api;

template <>
struct Api<WCHAR> {
  using DocInfo1 = DOC_INFO_1W;
  using DocInfo2 = DOC_INFO_2W;
  using Info5 = PRINTER_INFO_5W;
  static constexpr const WCHAR* kDirectMode = u"DirectMode";
  static constexpr const WCHAR* kSpoolMode = u"SpoolMode";
  static constexpr const WCHAR* kReadPort = u"ReadPort";
  static BOOL open(const WCHAR* name, HANDLE* h, ACCESS_MASK* access) {
    // A null access means no defaults at all, which is not the same as a structure asking for zero
    // rights.
    if (!access) return OpenPrinterW(const_cast<LPWSTR>(name), h, nullptr);
    PRINTER_DEFAULTSW d{nullptr, nullptr, *access};
    return OpenPrinterW(const_cast<LPWSTR>(name), h, &d);
  }
  static DWORD get(HANDLE h, const WCHAR* name, LPDWORD type, LPBYTE buf, DWORD size, LPDWORD needed) {
    return GetPrinterDataW(h, const_cast<LPWSTR>(name), type, buf, size, needed);
  }
  static DWORD set(HANDLE h, const WCHAR* name, DWORD type, LPBYTE buf, DWORD size) {
    return SetPrinterDataW(h, const_cast<LPWSTR>(name), type, buf, size);
  }
  static BOOL getPrinter(HANDLE h, LPBYTE buf, DWORD size, LPDWORD needed) {
    // Level 5 is the record that Info5 describes; it carries the attributes along with the names
    // SetPrinter expects back.
    return GetPrinterW(h, 5, buf, size, needed);
  }
  static BOOL setPrinter(HANDLE h, LPBYTE info) { return SetPrinterW(h, 5, info, 0); }
  static DWORD startDoc(HANDLE h, DWORD level, LPBYTE info) { return StartDocPrinterW(h, level, info); }
};

template <>
struct Api<CHAR> {
  using DocInfo1 = DOC_INFO_1A;
  using DocInfo2 = DOC_INFO_2A;
  using Info5 = PRINTER_INFO_5A;
  static constexpr const CHAR* kDirectMode = "DirectMode";
  static constexpr const CHAR* kSpoolMode = "SpoolMode";
  static constexpr const CHAR* kReadPort = "ReadPort";
  static BOOL open(const CHAR* name, HANDLE* h, ACCESS_MASK* access) {
    if (!access) return OpenPrinterA(const_cast<LPSTR>(name), h, nullptr);
    PRINTER_DEFAULTSA d{nullptr, nullptr, *access};
    return OpenPrinterA(const_cast<LPSTR>(name), h, &d);
  }
  static DWORD get(HANDLE h, const CHAR* name, LPDWORD type, LPBYTE buf, DWORD size, LPDWORD needed) {
    return GetPrinterDataA(h, const_cast<LPSTR>(name), type, buf, size, needed);
  }
  static DWORD set(HANDLE h, const CHAR* name, DWORD type, LPBYTE buf, DWORD size) {
    return SetPrinterDataA(h, const_cast<LPSTR>(name), type, buf, size);
  }
  static BOOL getPrinter(HANDLE h, LPBYTE buf, DWORD size, LPDWORD needed) {
    return GetPrinterA(h, 5, buf, size, needed);
  }
  static BOOL setPrinter(HANDLE h, LPBYTE info) { return SetPrinterA(h, 5, info, 0); }
  static DWORD startDoc(HANDLE h, DWORD level, LPBYTE info) { return StartDocPrinterA(h, level, info); }
};

// GetPrinterData that creates a missing value empty, so that the printer
// side sees the read even for a name the printer never stored.
template <class Ch>
DWORD GetOrCreatePrinterData(HANDLE h, const Ch* name, LPDWORD type, LPBYTE buf, DWORD size, LPDWORD needed) {
  // A null buffer is fine with size 0, which asks for the size alone.
  if (!needed || (size && !buf)) return ERROR_INVALID_PARAMETER;
  if (buf && size) std::memset(buf, 0, size);
  *needed = 0;
  DWORD r = Api<Ch>::get(h, name, type, buf, size, needed);
  // A name not yet stored is written empty and read again, now as an existing value. If the
  // printer side still gives nothing, needed stays 0 and the caller gets ERROR_FILE_NOT_FOUND
  // after all. Storing needs a handle with administer rights.
  if (r == ERROR_FILE_NOT_FOUND) {
    if (Api<Ch>::set(h, name, REG_BINARY, nullptr, 0) != ERROR_SUCCESS) return ERROR_FILE_NOT_FOUND;
    *needed = 0;
    r = Api<Ch>::get(h, name, type, buf, size, needed);
  }
  // Other failures keep their own code: a bad handle is no missing value.
  if ((r == ERROR_SUCCESS || r == ERROR_MORE_DATA || r == ERROR_INSUFFICIENT_BUFFER) && *needed == 0)
    return ERROR_FILE_NOT_FOUND;
  return r;
}

// The whole value in a buffer that grows until it holds it; nullopt when it
// cannot be read.
template <class Ch>
std::optional<std::vector<BYTE>> ReadPrinterDataAlloc(HANDLE h, const Ch* name, DWORD* length) {
  *length = 0;
  DWORD size = kFirstReadBytes;
  for (;;) {
    std::vector<BYTE> buf(size, 0);
    DWORD type = 0, needed = 0;
    // Every round is a complete new read, so the printer side may see the name more than once. A
    // 600-byte value fails with 522 bytes of room and is read again with 600; a source that
    // refuses yet reports no more than 522 gets 524, then 526.
    DWORD r = GetOrCreatePrinterData(h, name, &type, buf.data(), size, &needed);
    if (r == ERROR_SUCCESS) {
      *length = needed <= size ? needed : size;
      buf.resize(*length);
      return buf;
    }
    if (r != ERROR_INSUFFICIENT_BUFFER && r != ERROR_MORE_DATA) return std::nullopt;
    // Always grow, so a source that misreports its size cannot hold us here.
    DWORD next = needed > size ? needed : size + 2;
    if (next > kMaxAnswerBytes) return std::nullopt;
    size = next;
  }
}

// Reads the named value as a message to the printer side; its data is not used.
template <class Ch>
void tellPrinterSide(HANDLE h, const Ch* name) {
  // The outcome is dropped on purpose: the read itself is the message, and an empty or failed
  // answer does not stop a mode change.
  DWORD length = 0;
  ReadPrinterDataAlloc(h, name, &length);
}

template <class Ch>
bool setAttributesWithin(HANDLE h, typename Api<Ch>::Info5* info, DWORD attributes, DWORD limitMs) {
  // info must still be the record from getPrinter, as its strings go back to the spooler with the
  // new attributes. SetPrinter is tried before the clock is checked, so there is at least one
  // attempt even with no time left.
  info->Attributes = attributes;
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    if (Api<Ch>::setPrinter(h, reinterpret_cast<LPBYTE>(info))) return true;
    if (GetTickCount64() - start >= limitMs) return false;
    Sleep(1);
  }
}

template <class Ch>
BOOL setInteractiveMode(HANDLE h, BOOL direct, const Ch* name) {
  if (!IsWinNT()) {
    tellPrinterSide(h, name);
    return TRUE;
  }
  DWORD needed = 0;
  // Asking with no buffer has to fail with ERROR_INSUFFICIENT_BUFFER and a size. Any other
  // outcome, such as a bad handle, ends here with the mode unchanged.
  if (Api<Ch>::getPrinter(h, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0)
    return FALSE;
  BOOL result = FALSE;
  DWORD error = 0;
  {
    std::vector<BYTE> buf(needed, 0);
    if (!Api<Ch>::getPrinter(h, buf.data(), needed, &needed)) return FALSE;
    auto* info = reinterpret_cast<typename Api<Ch>::Info5*>(buf.data());
    // Kept apart because setAttributesWithin overwrites the field in the record.
    const DWORD attributes = info->Attributes;
    // Going direct, the queue is switched first and the printer side told afterwards, so a failed
    // switch sends no message. Attributes of 0x41, queued and local, become 0x842: queued off,
    // direct and bidirectional on.
    if (direct) {
      if (attributes & PRINTER_ATTRIBUTE_DIRECT) {
        tellPrinterSide(h, name);
        result = TRUE;
      } else if (setAttributesWithin<Ch>(h, info,
                                         (attributes & ~DWORD(PRINTER_ATTRIBUTE_QUEUED)) | PRINTER_ATTRIBUTE_DIRECT |
                                             PRINTER_ATTRIBUTE_ENABLE_BIDI,
                                         kDirectRetryMs)) {
        tellPrinterSide(h, name);
        result = TRUE;
      }
    } else {
      // Going back, the message comes first, while the queue is still direct, and is sent even
      // when the queue already spools. In that case there is nothing to switch and the result is
      // TRUE.
      tellPrinterSide(h, name);
      result =
          !(attributes & PRINTER_ATTRIBUTE_DIRECT) ||
          setAttributesWithin<Ch>(
              h, info, (attributes & ~DWORD(PRINTER_ATTRIBUTE_DIRECT)) | PRINTER_ATTRIBUTE_ENABLE_BIDI, kSpoolRetryMs);
    }
    error = GetLastError();
  }
  // Freeing may touch the last error; the caller sees the one of the work.
  SetLastError(error);
  return result;
}

template <class Ch>
BOOL openPrinter(const Ch* name, LPHANDLE printer) {
  if (!IsWinNT()) return Api<Ch>::open(name, printer, nullptr);
  // Full access is needed later: SetPrinter changes the attributes, and a missing value is created
  // through SetPrinterData.
  ACCESS_MASK all = PRINTER_ALL_ACCESS;
  return Api<Ch>::open(name, printer, &all);
}

template <class Ch>
DWORD startDoc(HANDLE h, DWORD level, typename Api<Ch>::DocInfo1* info, BOOL direct, LPDWORD directSet) {
  using DocInfo1 = typename Api<Ch>::DocInfo1;
  using DocInfo2 = typename Api<Ch>::DocInfo2;
  if (IsWinNT()) {
    if (direct) {
      // The switch comes before the document, and without it no job is started. *directSet is set
      // even if the start then fails, so the caller knows the queue has to be switched back.
      if (!setInteractiveMode<Ch>(h, TRUE, Api<Ch>::kDirectMode)) return 0;
      if (directSet) *directSet = 1;
    }
    return Api<Ch>::startDoc(h, level, reinterpret_cast<LPBYTE>(info));
  }
  if (!info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (direct) {
    // The job is started at level 2 whatever level was passed, since the DI_CHANNEL mode has no
    // place in the level 1 record.
    DocInfo2 d2{info->pDocName, info->pOutputFile, info->pDatatype, DI_CHANNEL, 0};
    return Api<Ch>::startDoc(h, 2, reinterpret_cast<LPBYTE>(&d2));
  }
  DocInfo1 d1 = *info;
  return Api<Ch>::startDoc(h, 1, reinterpret_cast<LPBYTE>(&d1));
}

template <class Ch>
BOOL endDoc(HANDLE h, BOOL restore) {
  // The document ends before the queue is switched. If ending fails the queue is left direct;
  // FALSE can also mean that the document ended but the switch back did not work.
  if (!EndDocPrinter(h)) return FALSE;
  if (IsWinNT() && restore && !setInteractiveMode<Ch>(h, FALSE, Api<Ch>::kSpoolMode)) return FALSE;
  return TRUE;
}

template <class Ch>
BOOL readPrinter(HANDLE h, LPVOID buffer, DWORD size, LPDWORD bytesRead) {
  if (!IsWinNT()) return ReadPrinter(h, buffer, size, bytesRead);
  // Checked before the read, so that bad arguments use no answer up.
  if (!bytesRead || (size && !buffer)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *bytesRead = 0;
  DWORD type = 0, needed = 0;
  // Read straight into the caller's buffer: an answer too large for it
  // stays with the spooler for the next read instead of being lost.
  DWORD r = GetOrCreatePrinterData(h, Api<Ch>::kReadPort, &type, static_cast<LPBYTE>(buffer), size, &needed);
  // With 64 bytes of room, a 10-byte answer gives TRUE and 10 in *bytesRead. The last error is
  // cleared, so a caller can test it after success.
  if (r == ERROR_SUCCESS && size != 0 && needed <= size) {
    *bytesRead = needed;
    SetLastError(0);
    return TRUE;
  }
  if (r == ERROR_FILE_NOT_FOUND && size != 0) {  // an empty answer
    SetLastError(0);
    return TRUE;
  }
  // Covers an answer that does not fit, and every read with size 0, which cannot succeed whatever
  // is waiting. The buffer is cleared so that no part of an answer is taken for data.
  if (r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND || r == ERROR_MORE_DATA || r == ERROR_INSUFFICIENT_BUFFER) {
    if (buffer && size) std::memset(buffer, 0, size);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  SetLastError(r);
  return FALSE;
}

template <class Ch>
DWORD getPrinterData(HANDLE h, const Ch* name, LPDWORD type, LPBYTE buffer, DWORD size, LPDWORD needed) {
  // On Windows 95/98 the value is read as it stands: a missing one is not created, and the
  // spooler's own code is returned.
  if (IsWinNT()) return GetOrCreatePrinterData(h, name, type, buffer, size, needed);
  return Api<Ch>::get(h, name, type, buffer, size, needed);
}

}  // namespace

extern "C" {

// The exports only fix the character type, and with it the spooler calls, record layouts and value
// names used below them.
BOOL WINAPI QLCOpenPrinterW(LPCWSTR name, LPHANDLE printer) { return openPrinter<WCHAR>(name, printer); }
BOOL WINAPI QLCOpenPrinter(LPCSTR name, LPHANDLE printer) { return openPrinter<CHAR>(name, printer); }

BOOL WINAPI QLCSetInteractiveModeW(HANDLE printer, BOOL direct, LPCWSTR valueName) {
  return setInteractiveMode<WCHAR>(printer, direct, valueName);
}
BOOL WINAPI QLCSetInteractiveMode(HANDLE printer, BOOL direct, LPCSTR valueName) {
  return setInteractiveMode<CHAR>(printer, direct, valueName);
}

DWORD WINAPI QLCStartDocPrinterW(HANDLE printer, DWORD level, LPDOC_INFO_1W docInfo, BOOL direct, LPDWORD directSet) {
  return startDoc<WCHAR>(printer, level, docInfo, direct, directSet);
}
DWORD WINAPI QLCStartDocPrinter(HANDLE printer, DWORD level, LPDOC_INFO_1A docInfo, BOOL direct, LPDWORD directSet) {
  return startDoc<CHAR>(printer, level, docInfo, direct, directSet);
}

BOOL WINAPI QLCEndDocPrinterW(HANDLE printer, BOOL restore) { return endDoc<WCHAR>(printer, restore); }
BOOL WINAPI QLCEndDocPrinter(HANDLE printer, BOOL restore) { return endDoc<CHAR>(printer, restore); }

BOOL WINAPI QLCReadPrinterW(HANDLE printer, LPVOID buffer, DWORD size, LPDWORD bytesRead) {
  return readPrinter<WCHAR>(printer, buffer, size, bytesRead);
}
BOOL WINAPI QLCReadPrinter(HANDLE printer, LPVOID buffer, DWORD size, LPDWORD bytesRead) {
  return readPrinter<CHAR>(printer, buffer, size, bytesRead);
}

DWORD WINAPI QLCGetPrinterDataW(HANDLE printer, LPCWSTR valueName, LPDWORD type, LPBYTE buffer, DWORD size,
                                LPDWORD needed) {
  return getPrinterData<WCHAR>(printer, valueName, type, buffer, size, needed);
}
DWORD WINAPI QLCGetPrinterData(HANDLE printer, LPCSTR valueName, LPDWORD type, LPBYTE buffer, DWORD size,
                               LPDWORD needed) {
  return getPrinterData<CHAR>(printer, valueName, type, buffer, size, needed);
}

}  // extern "C"
