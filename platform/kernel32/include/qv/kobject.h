// Kernel-object services for the other layers of the platform: reaching an
// event of another process, telling whether a process is still the one that
// was seen, the shared-memory namespace, module paths and message tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "win32/types.h"

namespace qv::kobj {

// A text under which any process of the same namespace can set this event,
// named or not. It carries the event's generation: once every handle of the
// event is closed (or a named one is created anew) the token goes stale.
// "" when `event` is not an event handle. At most 224 characters.
std::string eventToken(HANDLE event);

// Sets the event that `token` names. false when the token is malformed or
// the event is gone or was recreated since.
bool setEventByToken(const std::string& token);

// The process's start time (clock ticks since boot, from /proc/<pid>/stat);
// 0 when there is no such process.
std::uint64_t processStartTime(DWORD pid);

// True while process `pid` runs (not a zombie) and, when startTime is not 0,
// is the process that started at that time.
bool processAlive(DWORD pid, std::uint64_t startTime);

// The prefix of every shared-memory object of this layer: the setting
// `kernel.namespace`, default "qv-<uid>", made safe for a file name. Read at
// each object creation, so a test may switch it between objects.
std::string objectNamespace();

// The shared-memory file name ("/<namespace>.<escaped name>") that a kernel
// object of this name lives in.
std::string sharedObjectName(std::u16string_view name);

// The file a module handle stands for ("" for a bad handle). Modules loaded
// as data files are not mapped; this is how their contents are reached.
std::string moduleFilePath(HMODULE module);

// Map a system library name (lower case, without ".dll") to one of our
// library files in the directory of this library, e.g. "mapi32" ->
// "libqv_mapi32.so". Later layers add their names here.
void registerSystemLibrary(std::string_view name, std::string_view fileName);

// FORMAT_MESSAGE_FROM_HMODULE: reads message `id` in `language` from the
// module file; returns false when it has none (FormatMessage then fails with
// ERROR_MR_MID_NOT_FOUND, or the error the reader set). Without a reader
// the file is read as a message catalogue; tests may put their own.
using MessageTableReader = bool (*)(const std::string& moduleFile, DWORD id, DWORD language, std::u16string& text);
void setMessageTableReader(MessageTableReader reader);

}  // namespace qv::kobj
