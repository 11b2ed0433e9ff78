// Message catalogues from arbitrary bytes, as a driver package might ship
// them: read through FormatMessage in both widths, with inserts, into a
// bounded buffer that must never be written past.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "win32/kernel32.h"

namespace {

const std::string& catalogueFile() {
  static const std::string file = "/tmp/qv-fuzz-catalogue-" + std::to_string(::getpid()) + ".dll";
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FILE* out = std::fopen(catalogueFile().c_str(), "wb");
  if (!out) return 0;
  std::fwrite(data, 1, size, out);
  std::fclose(out);
  HMODULE module = LoadLibraryExA(catalogueFile().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!module) return 0;

  // Every insert a template can name (%1 to %99) has something to read,
  // whatever type the template gives it: "a" as a narrow string and u"a"
  // as a wide one.
  alignas(8) static const char insert[8] = {'a'};
  DWORD_PTR args[99];
  for (DWORD_PTR& a : args) a = reinterpret_cast<DWORD_PTR>(insert);
  constexpr DWORD kChars = 260;
  const DWORD ids[] = {1, 2, 10020, 0xC00002FB, 0xC00002FB + 0x800};
  for (DWORD id : ids) {
    for (DWORD language : {0u, 0x0409u, 0x0407u}) {
      for (DWORD flags :
           {FORMAT_MESSAGE_ARGUMENT_ARRAY, FORMAT_MESSAGE_IGNORE_INSERTS, FORMAT_MESSAGE_ARGUMENT_ARRAY | 40u}) {
        WCHAR wide[kChars + 1];
        wide[kChars] = u'#';
        const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | flags, module, id, language, wide, kChars,
                                       reinterpret_cast<va_list*>(args));
        if (wide[kChars] != u'#' || n >= kChars) __builtin_trap();
        CHAR narrow[kChars + 1];
        narrow[kChars] = '#';
        const DWORD m = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | flags, module, id, language, narrow, kChars,
                                       reinterpret_cast<va_list*>(args));
        if (narrow[kChars] != '#' || m >= kChars) __builtin_trap();
      }
    }
  }
  FreeLibrary(module);
  return 0;
}
