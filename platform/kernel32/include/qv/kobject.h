// Kernel-object services for the other layers of the platform: the object
// server that holds every named object and the registry, reaching an event
// of another process, telling whether a process is still the one that was
// seen, module paths and message tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "win32/types.h"

namespace qv::kobj {

// A text under which any process of the same server can set this event,
// named or not. Once every handle of the event is closed the token goes
// stale. "" when `event` is not an event handle.
std::string eventToken(HANDLE event);

// Sets the event that `token` names. false when the token is malformed or
// the event is gone.
bool setEventByToken(const std::string& token);

// The process's start time (clock ticks since boot, from /proc/<pid>/stat);
// 0 when there is no such process.
std::uint64_t processStartTime(DWORD pid);

// True while process `pid` runs (not a zombie) and, when startTime is not 0,
// is the process that started at that time.
bool processAlive(DWORD pid, std::uint64_t startTime);

// The namespace of the private object server: the setting
// `kernel.namespace`, default "qv-<uid>", made safe for a file name.
std::string objectNamespace();

// The socket of the object server this process talks to: the setting
// `kernel.server`; else the machine's server when its socket exists; else
// a private server of this user's namespace, started on first use.
std::string serverSocketPath();

// One reply of the object server.
struct ServerReply {
  std::uint32_t status = 0;
  std::vector<std::uint8_t> body;  // the fields after the status
  int fd = -1;                     // a descriptor that came with it, owned by the caller
};

// Sends a request frame (built with qv::proto::Writer) on this thread's
// connection and waits for the reply. false when the server cannot be
// reached; the last error then says why.
bool serverCall(const std::vector<std::uint8_t>& frame, ServerReply& out);

// The same for a request that names the server's number of `object` (a
// handle of this process): it goes out only to the server instance that
// made the handle. false with ERROR_INVALID_HANDLE when that instance is
// gone (the server restarted), so that the number never reaches another
// object.
bool serverCallAbout(HANDLE object, const std::vector<std::uint8_t>& frame, ServerReply& out);

// Sends a request that wants no reply (its op carries qv::proto::kNoReply).
// The server handles it before any later request of this process.
bool serverSend(const std::vector<std::uint8_t>& frame);

// Identifies this thread's current connection; it changes when a new one
// is made (after fork, a lost server or a change of server).
std::uint64_t serverConnectionId();

// The server's number of a kernel-object handle of this process; 0 when
// the handle is none of the server's.
std::uint32_t serverHandle(HANDLE h);

// The server's number of a mutex handle of this process, when the server
// that holds the mutex is the one this thread talks to now; else 0.
std::uint32_t serverMutex(HANDLE h);

// Whether this thread owns the mutex; and taking note that the server made
// it the thread's (once), so that ReleaseMutex gives it back.
bool threadOwnsMutex(HANDLE h);
void adoptMutex(HANDLE h);

// For tests: the waits for the mutex `h` through this handle are taken as
// long ones so far, so that the next waits sleep through their turns as a
// waiter does once it has learned that (this process only).
void takeWaitsAsLong(HANDLE h);

// Turns a caller's security descriptor (absolute or self-relative) into its
// self-relative bytes; the registry library installs it. false when malformed.
using DescriptorWriter = bool (*)(const void* sd, std::vector<std::uint8_t>& out);
void setDescriptorWriter(DescriptorWriter writer);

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
