// Shared pieces of the kernel32 sources; not for other libraries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qv/kobject.h"
#include "qv/utf8.h"
#include "win32/kernel32.h"

namespace qv::k32 {

using qv::utf16ToUtf8;
using qv::utf8ToUtf16;
std::u16string latin1ToUtf16(std::string_view s);

// Null-safe views of C strings.
std::string_view view(LPCSTR s);
std::u16string_view view(LPCWSTR s);

// The process id, kept up to date across fork without a system call.
DWORD currentProcessId();

// Called in a forked child: its thread has a new id.
void forgetThreadId();

// Milliseconds of CLOCK_MONOTONIC.
std::uint64_t monotonicMs();

// The exit code of a child this process started (STILL_ACTIVE while it
// runs); false when `pid` started at `start` is not such a child.
bool childExitCode(DWORD pid, std::uint64_t start, DWORD* code);

// Text of a system error code, or nullptr when it has none.
const char* systemMessage(DWORD code);

// Message `id` of a message catalogue file in `language` (0: the usual
// order of languages); false with the last error set when it has none.
bool readMessageCatalogue(const std::string& file, DWORD id, DWORD language, std::u16string& text);

}  // namespace qv::k32

namespace qv::kobj {
MessageTableReader currentMessageTableReader();
// The descriptor behind a file handle of CreateFileA; -1 for any other.
int fileDescriptor(HANDLE h);
}  // namespace qv::kobj
