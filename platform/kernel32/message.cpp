/*
 * Implements FormatMessage for narrow and wide callers on one UTF-16 path. The template comes from
 * the caller's string, from a module through a replaceable reader (by default a text catalogue
 * beside no binary parsing), or from the built-in system texts. It is cut into pieces, arguments
 * are fetched once the type of each insert is known, and the pieces are laid out into lines,
 * wrapped and converted to the caller's character type. Failures return 0 and leave the reason in
 * the thread's last error.
 */
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unordered_set>
#include <vector>

#include "internal.h"
#include "qv/kobject.h"
#include "win32/winnls.h"

namespace qv::k32 {

namespace {
// The texts carry no line break of their own; formatMessageT appends "\r\n" when it uses one as a
// template.
struct SystemText {
  DWORD code;
  const char* text;
};

// Texts of the codes this layer and its callers report.
constexpr SystemText kSystemTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory is available to process this command."},
    {ERROR_BAD_FORMAT, "An attempt was made to load a program with an incorrect format."},
    {ERROR_INVALID_ACCESS, "The access code is invalid."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough memory is available to complete this operation."},
    {ERROR_READ_FAULT, "The system cannot read from the specified device."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_BAD_PATHNAME, "The specified path is invalid."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_BAD_EXE_FORMAT, "The file is not a valid program or library."},
    {ERROR_ENVVAR_NOT_FOUND, "The system could not find the environment option that was entered."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_NO_DATA, "The pipe is being closed."},
    {ERROR_MORE_DATA, "More data is available."},
    {WAIT_TIMEOUT, "The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller."},
    {ERROR_TOO_MANY_POSTS, "Too many posts were made to a semaphore."},
    {ERROR_MR_MID_NOT_FOUND, "The system cannot find the text of this message number in the message file."},
    {ERROR_INVALID_ADDRESS, "Attempt to access invalid address."},
    {ERROR_ARITHMETIC_OVERFLOW, "Arithmetic result exceeded 32 bits."},
    {ERROR_ABANDONED_WAIT_0, "The wait was satisfied because its mutex was abandoned by its owner."},
    {ERROR_INVALID_FLAGS, "Invalid flags."},
    {ERROR_BADDB, "The configuration registry database is corrupt."},
    {ERROR_BADKEY, "The configuration registry key is invalid."},
    {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
    {ERROR_CANTREAD, "The configuration registry key could not be read."},
    {ERROR_CANTWRITE, "The configuration registry key could not be written."},
    {ERROR_REGISTRY_CORRUPT, "One of the files holding the registry data is corrupt."},
    {ERROR_REGISTRY_IO_FAILED, "An input or output operation on a registry file failed."},
    {ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_CHILD_MUST_BE_VOLATILE, "Cannot create a stable subkey under a volatile parent key."},
    {ERROR_NOTIFY_ENUM_DIR,
     "A notify change request is being completed and the information is not being returned in the caller's buffer."},
    {ERROR_CANCELLED, "The operation was canceled by the user."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_NO_UNICODE_TRANSLATION, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client."},
    {ERROR_NONE_MAPPED, "No mapping between account names and security IDs was done."},
    {ERROR_INVALID_ACL, "The access control list (ACL) structure is invalid."},
    {ERROR_INVALID_SID, "The security ID structure is invalid."},
    {ERROR_INVALID_SECURITY_DESCR, "The security descriptor structure is invalid."},
    {ERROR_INVALID_WINDOW_HANDLE, "Invalid window handle."},
    {ERROR_INVALID_MENU_HANDLE, "Invalid menu handle."},
    {ERROR_CANNOT_FIND_WND_CLASS, "Cannot find window class."},
    {ERROR_CLASS_ALREADY_EXISTS, "Class already exists."},
    {ERROR_CLASS_DOES_NOT_EXIST, "Class does not exist."},
    {ERROR_UNKNOWN_PRINTER_DRIVER, "The printer driver is unknown."},
    {ERROR_INVALID_PRINTER_NAME, "The printer name is invalid."},
    {ERROR_INVALID_PRINTER_COMMAND, "The printer command is invalid."},
    {ERROR_INVALID_DATATYPE, "The specified datatype is invalid."},
    {ERROR_RESOURCE_DATA_NOT_FOUND, "The specified image file did not contain a resource section."},
    {ERROR_RESOURCE_TYPE_NOT_FOUND, "The specified resource type cannot be found in the image file."},
    {ERROR_RESOURCE_LANG_NOT_FOUND, "The specified resource language ID cannot be found in the image file."},
};
}  // namespace

const char* cryptSystemMessage(DWORD code);  // crypt_messages.cpp

// The local table is searched first, so its text wins over one cryptSystemMessage may have for the
// same code. The result can be null, which formatMessageT treats as an unknown message.
const char* systemMessage(DWORD code) {
  for (const auto& t : kSystemTexts)
    if (t.code == code) return t.text;
  return cryptSystemMessage(code);
}

namespace {

// The message table of a module on this platform: a text file, UTF-8, of
// lines "<id> <language> <text>" under the signature line (README: message
// catalogues).
constexpr std::string_view kCatalogueSignature = "qv-message-catalogue 1";
// 1 MiB. loadCatalogue stops reading soon after this many bytes, which bounds the memory one file
// can take.
constexpr std::size_t kMaxCatalogueBytes = 1 << 20;
constexpr DWORD kUsEnglish = 0x0409;

// The text is a view, so an entry is valid only while the byte string given to loadCatalogue lives
// and is not changed.
struct CatalogueEntry {
  DWORD id;
  DWORD language;
  std::string_view text;  // UTF-8, into the file's bytes
};

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Cuts the first word off `line` and the one blank after it.
std::string_view takeWord(std::string_view& line) {
  while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
  std::size_t end = 0;
  while (end < line.size() && !isBlank(line[end])) ++end;
  const std::string_view word = line.substr(0, end);
  // The min keeps the cut inside the line when the word is its last and no blank follows. Only one
  // blank goes: after the language in "7 0x0409  Hi" the rest is " Hi", with its leading blank
  // kept.
  line.remove_prefix(std::min(end + 1, line.size()));
  return word;
}

// A decimal number or "0x" and hex digits, at most `max`.
bool parseNumber(std::string_view word, DWORD max, DWORD& out) {
  int base = 10;
  // A bare "0x" is too short for this branch, so it is read as decimal, stops at the 'x' and is
  // refused. A leading zero does not mean octal: "010" is ten.
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    base = 16;
    word.remove_prefix(2);
  }
  if (word.empty()) return false;
  // Parsed in 64 bits so that a number just above `max` is seen as too large instead of wrapping.
  // Anything larger still is reported through `ec`, and since the type is unsigned, from_chars
  // takes no minus sign.
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  if (ec != std::errc() || end != word.data() + word.size() || value > max) return false;
  out = static_cast<DWORD>(value);
  return true;
}

// Reads the whole catalogue. A file without the signature has no message
// table; one with a line that is not an entry is refused as a whole, so a
// driver package with a slip is noticed rather than missing one text.
DWORD loadCatalogue(const std::string& file, std::string& bytes, std::vector<CatalogueEntry>& entries) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return ERROR_FILE_NOT_FOUND;
  // One byte past the limit is enough to tell a file that is too large.
  char chunk[4096];
  // The last read usually comes up short and sets the stream's fail state; the gcount test still
  // lets those bytes in. The read after that delivers nothing and ends the loop.
  while (bytes.size() <= kMaxCatalogueBytes && (in.read(chunk, sizeof chunk) || in.gcount() > 0))
    bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
  std::string_view rest(bytes);
  bool signature = false;
  std::unordered_set<std::uint64_t> seen;  // id and language of each entry
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    // Lets files with CRLF line ends load without a stray '\r' at the end of each text.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = trimBlanks(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    if (!signature) {
      // The signature is tested before the size, so a large file that is no catalogue, such as an
      // ordinary library, is reported as having no message table and not as a malformed one.
      if (trimmed != kCatalogueSignature) return ERROR_RESOURCE_TYPE_NOT_FOUND;
      if (bytes.size() > kMaxCatalogueBytes) return ERROR_BAD_FORMAT;
      signature = true;
      continue;
    }
    CatalogueEntry e{};
    // The words are taken from `line`, not from `trimmed`, so blanks at the end of the text
    // survive. The || fixes the order: the id is cut off before the language.
    if (!parseNumber(takeWord(line), 0xFFFFFFFFu, e.id) || !parseNumber(takeWord(line), 0xFFFF, e.language))
      return ERROR_BAD_FORMAT;
    // The text is all that follows the blank after the language, so an
    // insert text may begin with a blank.
    e.text = line;
    bool bad = false;
    // Converted here only to validate the UTF-8; readMessageCatalogue converts the chosen entry
    // again. Refusing a NUL as well keeps a text from ending early when it is used as a C string.
    utf8ToUtf16(e.text, &bad);
    if (e.text.empty() || bad || e.text.find('\0') != std::string_view::npos) return ERROR_BAD_FORMAT;
    // The language was limited to 16 bits above, so the shifted id cannot overlap it: id 1 with
    // 0x0409 gives 0x10409. A second entry with the same pair makes the whole file invalid.
    if (!seen.insert((std::uint64_t{e.id} << 16) | e.language).second) return ERROR_BAD_FORMAT;
    entries.push_back(e);
  }
  return signature ? ERROR_SUCCESS : ERROR_RESOURCE_TYPE_NOT_FOUND;
}

}  // namespace

// Default reader for module messages. It loads the file anew on each call and writes `text` only
// on success; on failure the last error says whether the file, the id or the language was the
// problem.
bool readMessageCatalogue(const std::string& file, DWORD id, DWORD language, std::u16string& text) {
  std::string bytes;
  std::vector<CatalogueEntry> entries;
  if (const DWORD error = loadCatalogue(file, bytes, entries)) {
    SetLastError(error);
    return false;
  }
  auto find = [&](bool anyLanguage, DWORD wanted) -> const CatalogueEntry* {
    for (const CatalogueEntry& e : entries)
      if (e.id == id && (anyLanguage || e.language == wanted)) return &e;
    return nullptr;
  };
  // Looks for the id in any language first, so that an unknown id and an id lacking the wanted
  // language give different errors.
  if (!find(true, 0)) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return false;
  }
  const CatalogueEntry* chosen = nullptr;
  if (language != 0) {
    // A language asked for by name is that language or nothing.
    chosen = find(false, language);
  } else {
    // Neutral, then the user's language, then US English, then any.
    for (DWORD wanted : {DWORD(0), DWORD(GetUserDefaultLangID()), kUsEnglish})
      if (!chosen) chosen = find(false, wanted);
    if (!chosen) chosen = find(true, 0);
  }
  if (!chosen) {
    SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
    return false;
  }
  // Must happen before `bytes` goes out of scope, because the entry's text points into it.
  text = utf8ToUtf16(chosen->text);
  return true;
}

}  // namespace qv::k32

namespace qv::kobj {
namespace {
// Null means that no reader was installed, and formatMessageT then uses readMessageCatalogue.
// Atomic, so one thread may install a reader while another formats a message.
std::atomic<MessageTableReader> gReader{nullptr};
}
void setMessageTableReader(MessageTableReader reader) { gReader.store(reader); }
MessageTableReader currentMessageTableReader() { return gReader.load(); }
}  // namespace qv::kobj

namespace {

using namespace qv::k32;

// Decides two things that must agree: which type is taken from the va_list and how formatArg reads
// the stored value.
enum class ArgType { Pointer, NarrowString, WideString, Int32, Int64, NarrowChar, WideChar };

// One "!fmt!" printf conversion of an insert.
struct Spec {
  std::string flags;  // flags, width and precision as written
  ArgType type = ArgType::Pointer;
  char conv = 's';
  bool wide64 = false;
};

// Parses the part between the exclamation marks into `spec` and returns false for anything it does
// not know. Only flag characters, digits and a dot reach spec.flags, so the format formatArg later
// hands to snprintf cannot hold a second conversion or a '*' that would consume another argument.
template <typename Ch>
bool parseSpec(std::u16string_view f, Spec& spec) {
  size_t i = 0;
  while (i < f.size() && std::u16string_view(u"-+ #0").find(f[i]) != std::u16string_view::npos)
    spec.flags += static_cast<char>(f[i++]);
  // At most four digits for the width and four for the precision. A fifth is left over, fails the
  // length test below and makes the whole insert invalid.
  size_t digits = 0;
  while (i < f.size() && f[i] >= u'0' && f[i] <= u'9' && digits < 4) spec.flags += static_cast<char>(f[i++]), ++digits;
  if (i < f.size() && f[i] == u'.') {
    spec.flags += '.';
    ++i;
    digits = 0;
    while (i < f.size() && f[i] >= u'0' && f[i] <= u'9' && digits < 4)
      spec.flags += static_cast<char>(f[i++]), ++digits;
  }
  // Length: h and hh narrow, l and w are still 32-bit numbers here, I64 and
  // ll are 64-bit; for strings l/w mean wide and h means narrow.
  int width = 0;  // -1 narrow, 1 wide
  // `i` is at most f.size() here, so substr cannot throw and simply yields an empty view at the
  // end.
  if (f.substr(i, 3) == u"I64" || f.substr(i, 2) == u"ll") {
    spec.wide64 = true;
    i += f[i] == u'I' ? 3 : 2;
  } else if (f.substr(i, 3) == u"I32") {
    i += 3;
  } else if (i < f.size() && (f[i] == u'l' || f[i] == u'w')) {
    width = 1;
    ++i;
  } else if (i < f.size() && f[i] == u'h') {
    width = -1;
    ++i;
    if (i < f.size() && f[i] == u'h') ++i;
  }
  // Exactly one character, the conversion, must remain. An empty "!!" and trailing characters both
  // fail here.
  if (i + 1 != f.size()) return false;
  char16_t c = f[i];
  constexpr bool wideDefault = sizeof(Ch) == 2;
  switch (c) {
    case u'd':
    case u'i':
    case u'u':
    case u'o':
    case u'x':
    case u'X':
      spec.conv = static_cast<char>(c);
      spec.type = spec.wide64 ? ArgType::Int64 : ArgType::Int32;
      return true;
    case u'p':
      spec.conv = 'p';
      spec.type = ArgType::Pointer;
      return true;
    case u's':
    case u'S': {
      // Without a length prefix, 's' follows the caller's character type and 'S' is its opposite:
      // FormatMessageW reads "%1!s!" as wide and "%1!S!" as narrow, FormatMessageA the other way
      // round. A prefix overrides this for both letters.
      bool wide = width == 1 || (width == 0 && ((c == u's') == wideDefault));
      spec.conv = 's';
      spec.type = wide ? ArgType::WideString : ArgType::NarrowString;
      // A 64-bit prefix makes no sense on a string, so "I64s" is refused; the same goes for
      // characters below.
      return !spec.wide64;
    }
    case u'c':
    case u'C': {
      bool wide = width == 1 || (width == 0 && ((c == u'c') == wideDefault));
      spec.conv = 'c';
      spec.type = wide ? ArgType::WideChar : ArgType::NarrowChar;
      return !spec.wide64;
    }
    default:
      return false;
  }
}

// One slot per insert number. The 64-bit value holds any of the argument types, and `type` tells
// how to read it back.
struct Arg {
  ArgType type = ArgType::Pointer;
  std::uint64_t value = 0;  // the integer, or the pointer's address
};

// Pads a string insert to its width and cuts it to its precision.
std::u16string padString(std::u16string s, const std::string& flags) {
  bool left = flags.find('-') != std::string::npos;
  size_t width = 0, prec = std::u16string::npos;
  size_t i = 0;
  while (i < flags.size() && std::string_view("-+ #0").find(flags[i]) != std::string_view::npos) ++i;
  while (i < flags.size() && flags[i] >= '0' && flags[i] <= '9')
    width = width * 10 + static_cast<size_t>(flags[i++] - '0');
  if (i < flags.size() && flags[i] == '.') {
    prec = 0;
    ++i;
    while (i < flags.size() && flags[i] >= '0' && flags[i] <= '9')
      prec = prec * 10 + static_cast<size_t>(flags[i++] - '0');
  }
  // The cut comes before the padding, as in printf: "abcdef" with "5.2" becomes "ab" and then
  // three blanks followed by "ab". Lengths are counted in UTF-16 units, and the '0' flag still
  // pads with blanks.
  if (s.size() > prec) s.resize(prec);
  if (s.size() < width) {
    std::u16string pad(width - s.size(), u' ');
    s = left ? s + pad : pad + s;
  }
  return s;
}

// Strings and characters are padded by hand because they are already UTF-16 or need widening
// first. Numbers and pointers go through snprintf with a format rebuilt from the checked parts:
// flags "08" with a 64-bit 'x' give "%08llx".
std::u16string formatArg(const Spec& spec, const Arg& a) {
  switch (spec.type) {
    case ArgType::NarrowString: {
      const char* p = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(a.value));
      return padString(latin1ToUtf16(p ? std::string_view(p) : std::string_view("(null)")), spec.flags);
    }
    case ArgType::WideString: {
      const char16_t* p = reinterpret_cast<const char16_t*>(static_cast<std::uintptr_t>(a.value));
      return padString(p ? std::u16string(p) : std::u16string(u"(null)"), spec.flags);
    }
    case ArgType::NarrowChar:
      // Through unsigned char, so that a byte such as 0xE9 becomes U+00E9 and is not sign-extended
      // to 0xFFE9.
      return padString(std::u16string(1, static_cast<char16_t>(static_cast<unsigned char>(a.value))), spec.flags);
    case ArgType::WideChar:
      return padString(std::u16string(1, static_cast<char16_t>(a.value)), spec.flags);
    default:
      break;
  }
  std::string fmt = "%" + spec.flags;
  char buf[160];
  int n;
  if (spec.type == ArgType::Pointer) {
    fmt += 'p';
    n = std::snprintf(buf, sizeof buf, fmt.c_str(), reinterpret_cast<void*>(static_cast<std::uintptr_t>(a.value)));
  } else if (spec.type == ArgType::Int64) {
    fmt += "ll";
    fmt += spec.conv;
    if (spec.conv == 'd' || spec.conv == 'i')
      n = std::snprintf(buf, sizeof buf, fmt.c_str(), static_cast<long long>(a.value));
    else
      n = std::snprintf(buf, sizeof buf, fmt.c_str(), static_cast<unsigned long long>(a.value));
  } else {
    fmt += spec.conv;
    if (spec.conv == 'd' || spec.conv == 'i')
      n = std::snprintf(buf, sizeof buf, fmt.c_str(), static_cast<int>(static_cast<std::uint32_t>(a.value)));
    else
      n = std::snprintf(buf, sizeof buf, fmt.c_str(), static_cast<unsigned>(a.value));
  }
  if (n < 0) return {};
  // snprintf returns the length it wanted, which a large width can push past the buffer. The min
  // limits the view to the 159 characters that were really written.
  return latin1ToUtf16(std::string_view(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1)));
}

// One piece of the template: literal text, a hard line break, or an insert.
struct Piece {
  enum Kind { Text, Break, Insert } kind;
  std::u16string text;
  int index = 0;
  Spec spec;
};

// Splits a template into pieces and returns false for an insert whose '!' is never closed or whose
// format parseSpec refuses. The character type matters only for whether strings default to narrow
// or wide.
template <typename Ch>
bool parseTemplate(std::u16string_view t, std::vector<Piece>& out) {
  std::u16string text;
  auto flush = [&] {
    if (!text.empty()) out.push_back({Piece::Text, std::move(text), 0, {}});
    // A moved-from string has an unspecified value, so it is cleared before more text is collected
    // in it.
    text.clear();
  };
  for (size_t i = 0; i < t.size(); ++i) {
    char16_t c = t[i];
    if (c == u'\r' || c == u'\n') {
      // A line break of the message itself is soft: it may be dropped.
      flush();
      if (c == u'\r' && i + 1 < t.size() && t[i + 1] == u'\n') ++i;
      out.push_back({Piece::Text, u"\n", -1, {}});
      continue;
    }
    // A '%' as the very last character has nothing to escape and stays as literal text.
    if (c != u'%' || i + 1 >= t.size()) {
      text += c;
      continue;
    }
    char16_t d = t[++i];
    // Text collected so far is still kept by the flush after the loop: "abc%0" followed by a line
    // break yields just "abc".
    if (d == u'0') break;  // end of message, no trailing line break
    if (d >= u'1' && d <= u'9') {
      int idx = d - u'0';
      // At most two digits belong to the number, so "%12" is insert 12 and "%123" is insert 12
      // followed by a literal "3". This also limits the argument table to 100 slots.
      if (i + 1 < t.size() && t[i + 1] >= u'0' && t[i + 1] <= u'9') idx = idx * 10 + (t[++i] - u'0');
      Spec spec;
      spec.type = sizeof(Ch) == 2 ? ArgType::WideString : ArgType::NarrowString;
      if (i + 1 < t.size() && t[i + 1] == u'!') {
        size_t end = t.find(u'!', i + 2);
        if (end == std::u16string_view::npos) return false;
        spec = Spec{};
        if (!parseSpec<Ch>(t.substr(i + 2, end - i - 2), spec)) return false;
        // Moves to the closing '!', which the loop's own increment then steps over.
        i = end;
      }
      flush();
      out.push_back({Piece::Insert, {}, idx, spec});
      continue;
    }
    switch (d) {
      case u'n':
        flush();
        out.push_back({Piece::Break, {}, 0, {}});
        break;
      case u'r':
        text += u'\r';
        break;
      case u't':
        text += u'\t';
        break;
      case u'b':
        text += u' ';
        break;
      default:
        text += d;
        break;  // %%, %., %!, %space and the like
    }
  }
  flush();
  return true;
}

// Lines of at most `width` characters, broken at blanks where possible.
std::u16string wrap(const std::u16string& line, size_t width) {
  std::u16string out;
  size_t pos = 0;
  while (line.size() - pos > width) {
    // The search starts at pos + width, one past the last character that fits, because a blank
    // there lets a full line stand. "aaa bbb ccc" at width 7 breaks after "aaa bbb". With no blank
    // after `pos`, the word itself is cut at the width.
    size_t cut = line.rfind(u' ', pos + width);
    if (cut == std::u16string::npos || cut <= pos) cut = pos + width;
    out.append(line, pos, cut - pos);
    out += u"\r\n";
    pos = cut;
    while (pos < line.size() && line[pos] == u' ') ++pos;
  }
  out.append(line, pos, std::u16string::npos);
  return out;
}

// Shared body of both entry points. It finds the template, expands it into `result` in UTF-16,
// then converts and delivers it. The return value is the length in characters without the
// terminator, or 0 on failure; the buffer is touched only once everything else has succeeded.
template <typename Ch>
DWORD formatMessageT(DWORD flags, LPCVOID source, DWORD id, DWORD lang, Ch* buffer, DWORD nSize, va_list* args) {
  const DWORD known = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_STRING |
                      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY |
                      FORMAT_MESSAGE_MAX_WIDTH_MASK;
  // An unknown flag is refused outright. The low bits of the flags are not a flag but the line
  // width, so the mask counts as known.
  if ((flags & ~known) || !buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string tmpl;
  bool found = false;
  // A template from the caller wins over the module and system flags, and neither of those is then
  // consulted.
  if (flags & FORMAT_MESSAGE_FROM_STRING) {
    if (!source) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    if constexpr (sizeof(Ch) == 2)
      tmpl = static_cast<const char16_t*>(source);
    else
      tmpl = latin1ToUtf16(static_cast<const char*>(source));
    found = true;
  } else {
    if (!(flags & (FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM))) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    DWORD error = ERROR_MR_MID_NOT_FOUND;
    if ((flags & FORMAT_MESSAGE_FROM_HMODULE) && source) {
      std::string file = qv::kobj::moduleFilePath(static_cast<HMODULE>(const_cast<void*>(source)));
      auto reader = qv::kobj::currentMessageTableReader();
      if (!reader) reader = readMessageCatalogue;
      if (file.empty()) {
        error = ERROR_INVALID_HANDLE;
      } else {
        // Set beforehand so that a reader that fails without reporting a reason leaves a sensible
        // error and not one from an earlier call.
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        found = reader(file, id, lang, tmpl);
        if (!found && GetLastError() != ERROR_SUCCESS) error = GetLastError();
      }
    }
    // The system texts are only a fallback when the module has already supplied the message. If
    // both fail, the system's "not found" replaces the module's error.
    if (!found && (flags & FORMAT_MESSAGE_FROM_SYSTEM)) {
      if (const char* t = systemMessage(id)) {
        tmpl = latin1ToUtf16(t);
        tmpl += u"\r\n";
        found = true;
      } else {
        error = ERROR_MR_MID_NOT_FOUND;
      }
    }
    if (!found) {
      SetLastError(error);
      return 0;
    }
  }

  const DWORD maxWidth = flags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
  std::u16string result;
  // With no layout to do either, the template is copied as it stands, including "%0", "%n" and its
  // own line breaks.
  if (flags & FORMAT_MESSAGE_IGNORE_INSERTS && maxWidth == 0) {
    result = tmpl;
  } else {
    std::vector<Piece> pieces;
    if (flags & FORMAT_MESSAGE_IGNORE_INSERTS) {
      // Inserts stay as written; only the line layout changes.
      std::u16string cur;
      for (size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] == u'\r' || tmpl[i] == u'\n') {
          if (!cur.empty()) pieces.push_back({Piece::Text, cur, 0, {}});
          cur.clear();
          if (tmpl[i] == u'\r' && i + 1 < tmpl.size() && tmpl[i + 1] == u'\n') ++i;
          pieces.push_back({Piece::Text, u"\n", -1, {}});
        } else {
          cur += tmpl[i];
        }
      }
      if (!cur.empty()) pieces.push_back({Piece::Text, cur, 0, {}});
    } else if (!parseTemplate<Ch>(tmpl, pieces)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }

    // Collect the arguments: by index from an array, or in order from a
    // va_list with the type of each insert's first use.
    int maxIndex = 0;
    // Line breaks and text carry an index of 0 or -1, so a template without inserts leaves this at
    // 0 and needs no argument list.
    for (const auto& p : pieces)
      if (p.kind == Piece::Insert) maxIndex = std::max(maxIndex, p.index);
    std::vector<Arg> argv(static_cast<size_t>(maxIndex) + 1);
    if (maxIndex > 0) {
      if (!args) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
      }
      std::vector<bool> typed(argv.size(), false);
      for (const auto& p : pieces)
        if (p.kind == Piece::Insert && !typed[static_cast<size_t>(p.index)]) {
          // The first use of a number fixes its type. A number skipped by the template keeps the
          // default: "%2!d!" alone still makes the va_list path read argument 1 as a pointer.
          argv[static_cast<size_t>(p.index)].type = p.spec.type;
          typed[static_cast<size_t>(p.index)] = true;
        }
      if (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) {
        const DWORD_PTR* arr = reinterpret_cast<const DWORD_PTR*>(args);
        // Reads every slot up to the highest number used, so the array must be that long even if
        // some inserts are skipped.
        for (int k = 1; k <= maxIndex; ++k) argv[static_cast<size_t>(k)].value = arr[k - 1];
      } else {
        // A va_list can only be read forwards, so arguments are taken in number order whatever
        // their order in the text: "%2 %1" still fetches argument 1 first.
        for (int k = 1; k <= maxIndex; ++k) {
          Arg& a = argv[static_cast<size_t>(k)];
          switch (a.type) {
            case ArgType::Int32:
            case ArgType::NarrowChar:
            case ArgType::WideChar:
              // Characters passed through an ellipsis are promoted to int, which is why they share
              // this case with the 32-bit numbers.
              a.value = static_cast<std::uint32_t>(va_arg(*args, unsigned int));
              break;
            case ArgType::Int64:
              a.value = va_arg(*args, unsigned long long);
              break;
            default:
              a.value = reinterpret_cast<std::uintptr_t>(va_arg(*args, void*));
              break;
          }
        }
      }
    }

    // Lay out: soft breaks kept (width 0) or turned into blanks; hard
    // breaks always; width 1..254 wraps each hard line.
    std::vector<std::u16string> lines(1);
    for (const auto& p : pieces) {
      if (p.kind == Piece::Text && p.index == -1) {
        if (maxWidth == 0)
          lines.back() += u"\r\n";
        else
          lines.back() += u' ';
      } else if (p.kind == Piece::Text) {
        lines.back() += p.text;
      } else if (p.kind == Piece::Break) {
        lines.emplace_back();
      } else {
        const Arg& a = argv[static_cast<size_t>(p.index)];
        Spec spec = p.spec;
        // For "%1!d! %1!s!" the second use prints the number with plain "%u" and does not follow
        // it as an address. The second use also loses its own width and flags.
        if (spec.type != a.type) {
          // Read as its first use said; never take a number for a pointer.
          spec = Spec{};
          spec.type = a.type;
          spec.conv = a.type == ArgType::Int32 || a.type == ArgType::Int64           ? 'u'
                      : a.type == ArgType::Pointer                                   ? 'p'
                      : a.type == ArgType::NarrowChar || a.type == ArgType::WideChar ? 'c'
                                                                                     : 's';
        }
        lines.back() += formatArg(spec, a);
      }
    }
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) result += u"\r\n";
      // The full mask is a special value, not a width: soft breaks have already become blanks
      // above, and the lines are left unwrapped.
      if (maxWidth != 0 && maxWidth != FORMAT_MESSAGE_MAX_WIDTH_MASK)
        result += wrap(lines[i], maxWidth);
      else
        result += lines[i];
    }
  }

  std::basic_string<Ch> out;
  if constexpr (sizeof(Ch) == 2) {
    out = result;
  } else {
    out.reserve(result.size());
    // Codes up to 0xFF map to the same byte, the reverse of latin1ToUtf16; anything above becomes
    // '?'.
    for (char16_t c : result) out += c <= 0xFF ? static_cast<char>(c) : '?';
  }
  // Keeps both the length and the length plus terminator within a DWORD.
  if (out.size() >= 0xFFFFFFFFu) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  const DWORD len = static_cast<DWORD>(out.size());
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // When allocating, nSize is a minimum in characters, not a limit: 0 simply gives a block that
    // fits the text and its terminator.
    size_t chars = std::max<size_t>(static_cast<size_t>(nSize), out.size() + 1);
    // The block belongs to the caller, who releases it with LocalFree. `buffer` is then really the
    // address of a pointer, which receives the block. LocalAlloc has already set the last error if
    // it fails.
    Ch* block = static_cast<Ch*>(LocalAlloc(LMEM_FIXED, chars * sizeof(Ch)));
    if (!block) return 0;
    std::memcpy(block, out.c_str(), (out.size() + 1) * sizeof(Ch));
    *reinterpret_cast<Ch**>(buffer) = block;
  } else {
    // nSize counts characters and must include the terminator: a five-character text needs 6. A
    // text that is too long is not truncated, and nothing is written.
    if (static_cast<size_t>(nSize) < out.size() + 1) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    std::memcpy(buffer, out.c_str(), (out.size() + 1) * sizeof(Ch));
  }
  return len;
}

}  // namespace

extern "C" {

// Template strings are read as Latin-1 and the output is Latin-1 too, so catalogue text beyond
// that range arrives as '?'.
DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPSTR lpBuffer,
                            DWORD nSize, va_list* Arguments) {
  return formatMessageT<char>(dwFlags, lpSource, dwMessageId, dwLanguageId, lpBuffer, nSize, Arguments);
}

// Keeps the full UTF-16 text; nSize and the returned length are in 16-bit units, not bytes.
DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                            DWORD nSize, va_list* Arguments) {
  return formatMessageT<char16_t>(dwFlags, lpSource, dwMessageId, dwLanguageId, lpBuffer, nSize, Arguments);
}

}  // extern "C"
