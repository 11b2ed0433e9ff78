// Kernel objects through the object server. Mutexes, events and file
// mappings live in the server, which checks every open against the
// object's descriptor and knows each client by its socket's credentials;
// a handle here names the server's object. Each thread talks to the server
// on a connection of its own, so a blocking wait holds up no other thread,
// and the server ties mutex ownership to that connection: a thread or a
// process that ends leaves its mutexes abandoned.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "qv/kobject.h"
#include "qv/objproto.h"
#include "qv/settings.h"

#ifndef ERROR_SERVICE_NOT_ACTIVE
#define ERROR_SERVICE_NOT_ACTIVE 1062L
#endif
#ifndef ERROR_NOT_ENOUGH_QUOTA
#define ERROR_NOT_ENOUGH_QUOTA 1816L
#endif

extern char** environ;

namespace {

using namespace qv::k32;
namespace proto = qv::proto;

constexpr size_t kMaxNameChars = MAX_PATH;
constexpr const char* kMachineSocket = "/run/quorvelan/objserver.sock";
// Made by the administrator once the machine's server is installed.
constexpr const char* kMachineMarker = "/etc/quorvelan/machine-server";

// getpid() is a system call each time; the id changes only in a forked child.
std::atomic<pid_t> gPid{0};
std::atomic<std::uint64_t> gForks{0};

std::uint32_t selfPid() {
  pid_t p = gPid.load(std::memory_order_relaxed);
  if (p == 0) {
    p = ::getpid();
    gPid.store(p, std::memory_order_relaxed);
  }
  return static_cast<std::uint32_t>(p);
}

}  // namespace

DWORD qv::k32::currentProcessId() { return selfPid(); }

namespace {

// ---- where the server is

bool ownedPrivateDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (::lstat(dir.c_str(), &st) != 0) return false;
  }
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// A folder of this user's own for private server sockets.
std::string runtimeDir() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/') {
    std::string dir = std::string(x) + "/quorvelan";
    if (ownedPrivateDir(dir)) return dir;
  }
  std::string dir = "/tmp/quorvelan-" + std::to_string(::geteuid());
  return ownedPrivateDir(dir) ? dir : std::string();
}

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

struct Endpoint {
  std::string path;
  bool autostart = false;
};

Endpoint findEndpoint(const std::string& configured, const std::string& ns);

// Settings are read at every call, as a test may switch them between two;
// where they lead is looked up when a connection is made (`fresh`) and
// kept while it lasts: a lookup costs system calls, a call only a message.
struct EndpointCache {
  std::string server, ns;
  Endpoint found;
  bool known = false;
};
thread_local EndpointCache tEndpoint;

const Endpoint& endpoint(bool fresh = false) {
  EndpointCache& e = tEndpoint;
  std::string configured = qv::setting("kernel.server", "");
  std::string ns = qv::setting("kernel.namespace", "");
  if (fresh || !e.known || configured != e.server || ns != e.ns) {
    e.found = findEndpoint(configured, ns);
    e.server = std::move(configured);
    e.ns = std::move(ns);
    e.known = !e.found.path.empty();
  }
  return e.found;
}

Endpoint findEndpoint(const std::string& configured, const std::string& ns) {
  if (!configured.empty()) return {configured, false};
  struct stat st {};
  if (ns.empty() && ::stat(kMachineSocket, &st) == 0 && S_ISSOCK(st.st_mode)) return {kMachineSocket, false};
  // A machine that has its server never falls back to a private one, even
  // while that server is down: the caller learns it is down instead.
  if (ns.empty() && ::access(qv::setting("kernel.machine_marker", kMachineMarker).c_str(), F_OK) == 0)
    return {kMachineSocket, false};
  std::string dir = runtimeDir();
  if (dir.empty()) return {};
  // A private server of an older build may still be running: each wire
  // version has a socket of its own.
  std::string file = qv::kobj::objectNamespace() + ".v" + std::to_string(proto::kVersion) + ".sock";
  // A socket path holds at most 107 bytes.
  if (dir.size() + 1 + file.size() > 100) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016llx.sock", static_cast<unsigned long long>(fnv1a(file)));
    file = buf;
  }
  return {dir + "/" + file, true};
}

int connectTo(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A server that stops reading fails a large request in time as well.
  const std::uint32_t ms = qv::unsignedSetting("kernel.reply_timeout_ms", 30000, 1);
  timeval tv{time_t(ms / 1000), suseconds_t(ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// The server program: the setting `kernel.server_program`, else beside
// this library's folder in bin/, else in the same folder.
std::string serverProgram() {
  std::string configured = qv::setting("kernel.server_program", "");
  if (!configured.empty()) return configured;
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&runtimeDir), &info) == 0 || !info.dli_fname) return "qv-objserver";
  std::string lib = info.dli_fname;
  std::string dir = lib.substr(0, lib.rfind('/'));
  for (std::string candidate : {dir + "/../bin/qv-objserver", dir + "/qv-objserver"})
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  return "qv-objserver";
}

// Starts a private server for `path` and waits until it listens. The
// server detaches itself, so it is never a child that a wait of ours reaps.
int startPrivateServer(const std::string& path) {
  std::string program = serverProgram();
  std::vector<std::string> args = {program, "--private", "--detach", "--socket", path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  for (int i = 0; i < 1000; ++i) {
    int fd = connectTo(path);
    if (fd >= 0) return fd;
    ::usleep(5000);
  }
  return -1;
}

void reportNoServer(const std::string& path) {
  static std::atomic<bool> told{false};
  if (told.exchange(true)) return;
  std::fprintf(stderr,
               "quorvelan: no object server at %s; start it with 'systemctl start quorvelan-objserver.socket' "
               "or 'qv-objserver --socket %s'\n",
               path.c_str(), path.c_str());
}

void reportTimeout(const std::string& path) {
  static std::atomic<bool> told{false};
  if (told.exchange(true)) return;
  std::fprintf(stderr, "quorvelan: the object server at %s did not answer within %u ms (kernel.reply_timeout_ms)\n",
               path.c_str(), qv::unsignedSetting("kernel.reply_timeout_ms", 30000, 1));
}

// True when the peer closed the socket: nothing is ever left unread between
// two calls, so whatever is readable now is the end.
bool hungUp(int sock) {
  pollfd p{sock, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) != 0;
}

constexpr std::uint64_t kReconnectNs = 2000000000u;

// ---- sessions and connections

// The process's session with each server: every thread's connection joins
// it, and a forked child's first connection copies its parent's handles.
struct SessionInfo {
  std::uint64_t cookie = 0;
  std::uint64_t inherit = 0;
  // The server instance the session is with: a handle of another one is stale.
  std::uint64_t generation = 0;
  // The server did not come back within the wait for a restart.
  bool away = false;
  // Replyless requests sent on any connection; each request says how many,
  // so that the server handles them first.
  std::atomic<std::uint64_t> sent{0};
  // The socket of a request the server did not answer in time, kept to
  // learn when it answers again; -1 while it answers. Until then every
  // call fails at once instead of waiting a whole reply timeout of its own.
  int stalled = -1;
};

struct Sessions {
  std::mutex lock;
  std::map<std::string, SessionInfo> byPath;
};

Sessions& sessions() {
  static Sessions* s = new Sessions;
  return *s;
}

std::atomic<std::uint64_t> gConnSerial{0};

// Servers that did not answer in time: a call checks only while there are any.
std::atomic<int> gStalled{0};

// Keeps `sock`, whose request the server at `path` did not answer in time.
void noteStalled(const std::string& path, int sock) {
  std::lock_guard<std::mutex> g(sessions().lock);
  SessionInfo& info = sessions().byPath[path];
  if (info.stalled >= 0)
    ::close(info.stalled);
  else
    ++gStalled;
  info.stalled = sock;
}

// True while the server at `path` has not answered the request it let time
// out: no answer and no hang-up has come on that socket since.
bool stalledNow(const std::string& path) {
  if (gStalled.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard<std::mutex> g(sessions().lock);
  auto it = sessions().byPath.find(path);
  if (it == sessions().byPath.end() || it->second.stalled < 0) return false;
  pollfd p{it->second.stalled, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) == 0) return true;
  ::close(it->second.stalled);
  it->second.stalled = -1;
  --gStalled;
  return false;
}

std::uint64_t monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
}

// Most answers come within tens of microseconds. Sleeping for one and being
// woken costs more than that on a virtual machine, so a caller polls its
// socket this long before it blocks, giving way to any other thread that
// is ready to run; the server polls as well.
constexpr std::uint64_t kSpinNs = 50000;
// A waiter that the server says is next in line for a mutex polls at most
// this long, a process that polls taking the mutex at once where waking a
// sleeping one costs the server's thread and the waiter both. How long it
// polls is learned from the waits for that mutex before (see serverWait).
constexpr std::uint64_t kNextInLineSpinNs = 1000000;

// How long to poll for what came after `usualUs` in the waits before: a
// little longer than that when it is short, nothing when it is long. Polling
// for longer than a sleep and a wake-up cost would burn more than it saves.
constexpr std::uint32_t kSpinPaysUs = 250;
std::uint64_t spinFor(std::uint32_t usualUs) {
  if (usualUs > kSpinPaysUs) return 0;
  return std::clamp<std::uint64_t>(2 * std::uint64_t(usualUs) * 1000u, kSpinNs, kNextInLineSpinNs);
}

// A waiter that sleeps through its turn still asks to be told it comes next
// once in this many waits.
constexpr std::uint32_t kAskAgainEvery = 16;

// A running estimate: each new time counts a quarter.
void learn(std::atomic<std::uint32_t>& usual, std::uint64_t ns) {
  const std::uint64_t us = std::min<std::uint64_t>(ns / 1000u, 1u << 24);
  const std::uint32_t old = usual.load(std::memory_order_relaxed);
  usual.store(std::uint32_t((3 * std::uint64_t(old) + us) / 4), std::memory_order_relaxed);
}

// How long an exchange polls before it sleeps: for the first answer, and
// once the server said the caller is next in line for a mutex (`toldAtNs`
// is then when it said so).
struct Spin {
  std::uint64_t firstNs = kSpinNs;
  std::uint64_t nextInLineNs = kNextInLineSpinNs;
  std::uint64_t toldAtNs = 0;
};

// Waits until the socket has something to read or `deadlineNs` (0: none)
// passes; false with ETIMEDOUT then. A caller sleeps here rather than in
// recvmsg: a reader asleep in recvmsg is also woken each time the server
// takes in what it sent, and each such wake-up costs a process switch.
bool readable(int sock, std::uint64_t deadlineNs) {
  for (;;) {
    int ms = -1;
    if (deadlineNs) {
      const std::uint64_t now = monotonicNs();
      if (now >= deadlineNs) {
        errno = ETIMEDOUT;
        return false;
      }
      ms = int(std::min<std::uint64_t>((deadlineNs - now + 999999) / 1000000, 60000));
    }
    pollfd p{sock, POLLIN, 0};
    const int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Reads exactly n bytes; a descriptor that comes along lands in *fd. Polls
// for the first bytes `spinNs` before blocking, and gives up at `deadlineNs`.
bool recvAll(int sock, void* p, size_t n, int* fd, std::uint64_t spinNs = 0, std::uint64_t deadlineNs = 0) {
  auto* c = static_cast<std::uint8_t*>(p);
  size_t off = 0;
  std::uint64_t spinUntil = spinNs ? monotonicNs() + spinNs : 0;
  while (off < n) {
    iovec iov{c + off, n - off};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    ssize_t r = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (spinUntil && monotonicNs() >= spinUntil) spinUntil = 0;
      if (spinUntil)
        ::sched_yield();
      else if (!readable(sock, deadlineNs))
        return false;
      continue;
    }
    if (r <= 0) return false;
    spinUntil = 0;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) {
        int got = -1;
        std::memcpy(&got, CMSG_DATA(cm), sizeof got);
        if (fd && *fd < 0)
          *fd = got;
        else
          ::close(got);
      }
    }
    off += static_cast<size_t>(r);
  }
  return true;
}

// Set when the last send of this thread found its connection closed by the
// server before any of the request went out.
thread_local bool tClosedBefore = false;

// Sends a request with the count of replyless requests sent before it.
bool sendFrame(int sock, const std::vector<std::uint8_t>& frame, std::uint64_t sent) {
  tClosedBefore = false;
  constexpr size_t kAt = 8;  // after length, version and op
  if (frame.size() < kAt + 8) return false;
  iovec iov[3] = {{const_cast<std::uint8_t*>(frame.data()), kAt},
                  {&sent, 8},
                  {const_cast<std::uint8_t*>(frame.data()) + kAt + 8, frame.size() - kAt - 8}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 3;
  size_t total = frame.size();
  while (total > 0) {
    ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) errno = ETIMEDOUT;
    if (n < 0 && total == frame.size()) tClosedBefore = errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN;
    if (n <= 0) return false;
    total -= static_cast<size_t>(n);
    // Skip what went out.
    size_t done = static_cast<size_t>(n);
    while (msg.msg_iovlen > 0 && done >= msg.msg_iov[0].iov_len) {
      done -= msg.msg_iov[0].iov_len;
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    if (msg.msg_iovlen > 0) {
      msg.msg_iov[0].iov_base = static_cast<std::uint8_t*>(msg.msg_iov[0].iov_base) + done;
      msg.msg_iov[0].iov_len -= done;
    }
  }
  return true;
}

// How long an answer may take, beyond what a wait itself asks for: a
// server that stopped answering fails the call instead of hanging it.
std::uint64_t answerDeadlineNs(const std::vector<std::uint8_t>& frame) {
  std::uint64_t waitMs = 0;
  std::uint32_t ms = 0;  // the wait's own time is its last field
  if (proto::requestOp(frame) == proto::kWait && proto::frameU32(frame, frame.size() - 4, ms)) {
    if (ms == INFINITE) return 0;
    waitMs = ms;
  }
  const std::uint64_t limit = std::uint64_t(qv::unsignedSetting("kernel.reply_timeout_ms", 30000, 1)) * 1000000u;
  return monotonicNs() + limit + waitMs * 1000000u;
}

// Set when the last exchange of this thread ended for lack of an answer.
thread_local bool tTimedOut = false;

bool exchange(int sock, const std::vector<std::uint8_t>& frame, qv::kobj::ServerReply& out, std::uint64_t sent = 0,
              Spin* plan = nullptr) {
  Spin usual;
  if (!plan) plan = &usual;
  tTimedOut = false;
  if (!sendFrame(sock, frame, sent)) {
    tTimedOut = errno == ETIMEDOUT;
    return false;
  }
  out.fd = -1;
  const std::uint64_t deadline = answerDeadlineNs(frame);
  auto fail = [&] {
    tTimedOut = errno == ETIMEDOUT;
    if (out.fd >= 0) ::close(out.fd);
    out.fd = -1;
    return false;
  };
  for (std::uint64_t spin = plan->firstNs;;) {
    // Every answer has its length and a status: one read takes both, and
    // most answers are no more than that.
    std::uint32_t head[2] = {0, 0};
    if (!recvAll(sock, head, sizeof head, &out.fd, spin, deadline)) return fail();
    const std::uint32_t len = head[0];
    if (len < 4 || len > proto::kMaxFrame) return false;
    out.status = head[1];
    if (out.status == proto::kSoon && len == 4) {
      plan->toldAtNs = monotonicNs();
      spin = plan->nextInLineNs;
      continue;
    }
    out.body.resize(len - 4);
    if (len > 4 && !recvAll(sock, out.body.data(), len - 4, &out.fd, 0, deadline)) return fail();
    return true;
  }
}

struct ServerConnection {
  int fd = -1;
  SessionInfo* info = nullptr;
  std::uint64_t generation = 0;
  std::uint32_t pid = 0;
  std::uint64_t id = 0;
  std::string path;
  // Where the server answers the waits this thread sleeps through (see
  // kReplyPage); `noPage` once the server would not give one.
  std::uint32_t* page = nullptr;
  bool noPage = false;
  // Done with: the socket closed and the page given back.
  void drop() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (page) ::munmap(page, proto::kReplyPageBytes);
    page = nullptr;
  }
  // A forked child closes its copies and leaves the parent's to the parent.
  ~ServerConnection() { drop(); }
};

struct ThreadConns {
  std::uint64_t forks = 0;
  std::vector<std::unique_ptr<ServerConnection>> conns;
};
thread_local ThreadConns tConns;

// A refusal the server sent before it hung up, which a failed send leaves
// unread; 0 when there is none.
std::uint32_t refusalLeft(int sock) {
  std::uint32_t frame[2] = {0, 0};
  if (::recv(sock, frame, sizeof frame, MSG_DONTWAIT) != ssize_t(sizeof frame) || frame[0] != 4) return 0;
  return frame[1];
}

void reportRefused(const std::string& path) {
  static std::atomic<bool> told{false};
  if (told.exchange(true)) return;
  std::fprintf(stderr,
               "quorvelan: the object server at %s refused a connection: this user holds as many connections, "
               "sessions or handles as it may (settings kernel.max_connections_per_user, "
               "kernel.max_sessions_per_user, kernel.max_handles_per_user)\n",
               path.c_str());
}

// Says hello on a fresh socket: joins the process's session, or starts one.
// `refused` is the server's reason when it will not serve this process.
bool hello(int sock, const std::string& path, std::uint32_t& refused) {
  Sessions& s = sessions();
  std::lock_guard<std::mutex> g(s.lock);
  SessionInfo& info = s.byPath[path];
  proto::Writer w = proto::Writer::request(proto::kHello);
  w.u64(info.cookie);
  w.u64(info.cookie ? 0 : info.inherit);
  qv::kobj::ServerReply r;
  if (!exchange(sock, w.frame(), r)) {
    refused = refusalLeft(sock);
    return false;
  }
  if (r.fd >= 0) ::close(r.fd);
  if (r.status != 0) {
    refused = r.status;
    return false;
  }
  proto::Reader rd(r.body);
  std::uint64_t cookie = 0, generation = 0;
  if (!rd.u64(cookie) || !rd.u64(generation)) return false;
  if (cookie != info.cookie) info.sent = 0;  // a new session counts from the start
  info.cookie = cookie;
  info.generation = generation;
  info.inherit = 0;
  info.away = false;
  return true;
}

ThreadConns& threadConns() {
  ThreadConns& tc = tConns;
  const std::uint64_t forks = gForks.load(std::memory_order_relaxed);
  if (tc.forks != forks) {
    // Our parent's connections: close our copies, never speak on them.
    tc.conns.clear();
    tc.forks = forks;
  }
  return tc;
}

// `probe`: first make sure the server is still there (a call is to follow).
// `path`: the server the caller means, when it knows (a handle names the
// server that holds its object); else the one the settings lead to.
ServerConnection* connection(DWORD& err, bool probe = true, const std::string* path = nullptr) {
  ThreadConns& tc = threadConns();
  // A server that let a request time out fails the calls after it at once
  // until it answers again: a call waits one reply timeout at most.
  if (gStalled.load(std::memory_order_relaxed) != 0 && stalledNow(path ? *path : endpoint().path)) {
    err = ERROR_TIMEOUT;
    return nullptr;
  }
  bool known = false;  // this process had a session with the server there
  auto live = [&](const std::string& at) -> ServerConnection* {
    for (auto& c : tc.conns) {
      if (c->fd < 0 || c->path != at) continue;
      if (!probe || !hungUp(c->fd)) return c.get();
      // The server ended (or restarted) since the last call: a new connection.
      c->drop();
      known = true;
    }
    return nullptr;
  };
  if (ServerConnection* c = live(path ? *path : endpoint().path)) return c;
  // A new connection: where the server is may have changed since the last.
  const Endpoint ep = endpoint(true);
  if (ep.path.empty()) {
    err = ERROR_SERVICE_NOT_ACTIVE;
    return nullptr;
  }
  if (ServerConnection* c = live(ep.path)) return c;
  bool away = false;
  {
    std::lock_guard<std::mutex> g(sessions().lock);
    auto it = sessions().byPath.find(ep.path);
    known = known || (it != sessions().byPath.end() && it->second.generation != 0);
    away = it != sessions().byPath.end() && it->second.away;
  }
  // A machine server restarting under its unit is back within this; once it
  // was not, calls fail at once until it is.
  const std::uint64_t reconnectUntil = known && !away && !ep.autostart ? monotonicNs() + kReconnectNs : 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = connectTo(ep.path);
    if (fd < 0 && ep.autostart && (errno == ENOENT || errno == ECONNREFUSED)) fd = startPrivateServer(ep.path);
    while (fd < 0 && (errno == ENOENT || errno == ECONNREFUSED) && monotonicNs() < reconnectUntil) {
      ::usleep(10000);
      fd = connectTo(ep.path);
    }
    if (fd < 0) {
      if (reconnectUntil) {
        std::lock_guard<std::mutex> g(sessions().lock);
        sessions().byPath[ep.path].away = true;
      }
      if (!ep.autostart) reportNoServer(ep.path);
      err = ERROR_SERVICE_NOT_ACTIVE;
      return nullptr;
    }
    // A server that was just ending closes at once: try another.
    std::uint32_t refused = 0;
    if (!hello(fd, ep.path, refused)) {
      if (tTimedOut) {
        noteStalled(ep.path, fd);
        reportTimeout(ep.path);
        err = ERROR_TIMEOUT;
        return nullptr;
      }
      ::close(fd);
      if (refused == ERROR_NOT_ENOUGH_QUOTA) {
        reportRefused(ep.path);
        err = refused;
        return nullptr;
      }
      continue;
    }
    auto c = std::make_unique<ServerConnection>();
    c->fd = fd;
    {
      std::lock_guard<std::mutex> g(sessions().lock);
      c->info = &sessions().byPath[ep.path];
    }
    c->pid = selfPid();
    c->generation = c->info->generation;
    c->id = ++gConnSerial;
    c->path = ep.path;
    tc.conns.push_back(std::move(c));
    return tc.conns.back().get();
  }
  err = ERROR_SERVICE_NOT_ACTIVE;
  return nullptr;
}

// ---- handles

enum class Kind : std::uint8_t { Mutex = 1, Event = 2, Mapping = 3, Process = 4, File = 5 };

// A small number for a server's socket path, the same for the life of the
// process: what a thread owns is looked up on every wait and release.
std::uint32_t serverKey(const std::string& path) {
  static std::mutex lock;
  static auto* keys = new std::map<std::string, std::uint32_t>;
  std::lock_guard<std::mutex> g(lock);
  return keys->emplace(path, std::uint32_t(keys->size() + 1)).first->second;
}

struct Object {
  Kind kind;
  std::string server;            // socket path of the server that holds it
  std::uint32_t serverKey = 0;   // and a number for that path in this process
  std::uint64_t generation = 0;  // and the instance of it
  std::uint32_t number = 0;
  std::uint64_t id = 0;  // the server's object, the same through every handle
  std::uint32_t access = 0;
  int fd = -1;  // a mapping's memory, or a file
  std::uint64_t size = 0;
  DWORD pid = 0;  // a process
  std::uint64_t start = 0;
  // A mutex's waits through this handle: the usual time from the request to
  // the mutex, and from being told it comes next to the mutex (µs).
  std::atomic<std::uint32_t> grantUs{0};
  std::atomic<std::uint32_t> nextInLineUs{0};
  std::atomic<std::uint32_t> quietWaits{0};  // waits that asked not to be told
  ~Object() {
    if (fd >= 0) ::close(fd);
  }
};

struct View {
  void* base;
  size_t length;
  std::string server;
  std::uint64_t generation;
  std::uint64_t id;
};

struct HandleTable {
  std::mutex lock;
  std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> objects;
  std::map<const void*, View> views;
  std::uintptr_t next = 0x1000;
};

HandleTable& table() {
  static HandleTable* t = new HandleTable;
  return *t;
}

// A child forked while another thread held one of these locks would hang.
void atforkPrepare() {
  sessions().lock.lock();
  table().lock.lock();
}
void atforkParent() {
  table().lock.unlock();
  sessions().lock.unlock();
}
void atforkChild() {
  gPid.store(::getpid());
  gForks.fetch_add(1);
  forgetThreadId();
  for (auto& [path, info] : sessions().byPath) {
    if (info.cookie) info.inherit = info.cookie;
    info.cookie = 0;
    info.sent = 0;
  }
  atforkParent();
}
[[maybe_unused]] const bool kAtfork = [] {
  pthread_atfork(atforkPrepare, atforkParent, atforkChild);
  return true;
}();

HANDLE addHandle(std::shared_ptr<Object> obj) {
  HandleTable& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  std::uintptr_t key = t.next;
  t.next += 4;
  t.objects.emplace(key, std::move(obj));
  return reinterpret_cast<HANDLE>(key);
}

std::shared_ptr<Object> lookup(HANDLE h) {
  if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
  HandleTable& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(h));
  return it == t.objects.end() ? nullptr : it->second;
}

std::shared_ptr<Object> lookupAs(HANDLE h, Kind kind) {
  auto obj = lookup(h);
  return obj && obj->kind == kind ? obj : nullptr;
}

// One request on this thread's connection to the current server.
// The server instance the last call of this thread went to.
thread_local std::uint64_t tGeneration = 0;

// This thread's connection, when it is with the server instance that made
// a handle of generation `expect` (0: any).
ServerConnection* connectionFor(std::uint64_t expect, bool probe, const std::string* known = nullptr) {
  DWORD err = ERROR_SERVICE_NOT_ACTIVE;
  ServerConnection* c = connection(err, probe, known);
  if (!c) {
    SetLastError(err);
    return nullptr;
  }
  if (expect && c->generation != expect) {
    // A handle of a server that has since restarted names nothing here.
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  tGeneration = c->generation;
  return c;
}

// A request goes on the thread's connection without first asking whether
// the server is still there (a system call each time): a connection the
// server closed since (it ended or restarted) takes nothing, and `send` goes
// again on a new one. `send` sets `timedOut` when it fails for want of an
// answer in time.
template <class Send>
bool onConnection(std::uint64_t expect, const std::string* known, Send send) {
  for (bool probe = false;; probe = true) {
    ServerConnection* c = connectionFor(expect, probe, probe ? nullptr : known);
    if (!c) return false;
    bool timedOut = false;
    if (send(*c, timedOut)) return true;
    // The server went away: this connection is done, the next call makes another.
    if (timedOut) {
      noteStalled(c->path, c->fd);
      c->fd = -1;
    }
    c->drop();
    if (tClosedBefore && !probe) continue;
    if (timedOut) reportTimeout(c->path);
    SetLastError(timedOut ? ERROR_TIMEOUT : ERROR_SERVICE_NOT_ACTIVE);
    return false;
  }
}

bool call(const std::vector<std::uint8_t>& frame, qv::kobj::ServerReply& out, std::uint64_t expect = 0,
          Spin* spin = nullptr, const std::string* known = nullptr) {
  return onConnection(expect, known, [&](ServerConnection& c, bool& timedOut) {
    if (exchange(c.fd, frame, out, c.info->sent.load(), spin)) return true;
    timedOut = tTimedOut;
    return false;
  });
}

// A request that gets no reply.
bool sendNoReply(const std::vector<std::uint8_t>& frame, std::uint64_t expect = 0, const std::string* known = nullptr) {
  return onConnection(expect, known, [&](ServerConnection& c, bool& timedOut) {
    if (!sendFrame(c.fd, frame, c.info->sent.load())) {
      timedOut = errno == ETIMEDOUT;
      return false;
    }
    ++c.info->sent;
    return true;
  });
}

// How often a waiter asleep on its reply page looks whether the server is
// still there: a server that ended writes no answer.
constexpr std::uint64_t kPageCheckNs = 100000000u;

// Gets the connection's reply page; false when the connection failed.
bool fetchPage(ServerConnection& c) {
  proto::Writer w = proto::Writer::request(proto::kReplyPage);
  qv::kobj::ServerReply r;
  if (!exchange(c.fd, w.frame(), r, c.info->sent.load())) return false;
  void* p = MAP_FAILED;
  if (r.status == 0 && r.fd >= 0) p = ::mmap(nullptr, proto::kReplyPageBytes, PROT_READ, MAP_SHARED, r.fd, 0);
  if (r.fd >= 0) ::close(r.fd);
  if (p == MAP_FAILED)
    c.noPage = true;  // answers come on the socket instead
  else
    c.page = static_cast<std::uint32_t*>(p);
  return true;
}

// Sleeps until the server answers in the page what it counted past
// `before`, the server hangs up, or `deadlineNs` (0: none) passes.
bool awaitPage(const ServerConnection& c, std::uint32_t before, std::uint64_t deadlineNs, qv::kobj::ServerReply& out) {
  tTimedOut = false;
  std::uint32_t* seq = &c.page[proto::kPageSeq];
  for (;;) {
    if (__atomic_load_n(seq, __ATOMIC_ACQUIRE) != before) {
      out.status = __atomic_load_n(&c.page[proto::kPageStatus], __ATOMIC_RELAXED);
      const std::uint32_t err = __atomic_load_n(&c.page[proto::kPageError], __ATOMIC_RELAXED);
      out.body.clear();
      if (err) {
        out.body.resize(4);
        std::memcpy(out.body.data(), &err, 4);
      }
      out.fd = -1;
      return true;
    }
    std::uint64_t sleepNs = kPageCheckNs;
    if (deadlineNs) {
      const std::uint64_t now = monotonicNs();
      if (now >= deadlineNs) {
        errno = ETIMEDOUT;
        tTimedOut = true;
        return false;
      }
      sleepNs = std::min(sleepNs, deadlineNs - now);
    }
    const timespec ts{time_t(sleepNs / 1000000000u), long(sleepNs % 1000000000u)};
    if (::syscall(SYS_futex, seq, FUTEX_WAIT, before, &ts, nullptr, 0) != 0 && errno == ETIMEDOUT && hungUp(c.fd)) {
      errno = EPIPE;
      return false;
    }
  }
}

// A wait for the objects, all of them or any one.
std::vector<std::uint8_t> waitFrame(std::span<const std::shared_ptr<Object>> objs, std::uint8_t flags, DWORD ms) {
  proto::Writer w = proto::Writer::request(proto::kWait);
  w.u32(static_cast<std::uint32_t>(objs.size()));
  for (const auto& o : objs) w.u32(o->number);
  w.u8(flags);
  w.u32(ms);
  return w.frame();
}

// A quiet wait the caller sleeps through for one object: answered in the
// connection's reply page when it has one, else on the socket.
bool waitInPage(const std::shared_ptr<Object>& obj, DWORD ms, qv::kobj::ServerReply& out) {
  constexpr std::uint8_t kFlags = proto::kWaitQuiet | proto::kWaitInPage;
  return onConnection(obj->generation, &obj->server, [&](ServerConnection& c, bool& timedOut) {
    if (!c.page && !c.noPage && !fetchPage(c)) {
      timedOut = tTimedOut;
      return false;
    }
    bool sent = false;
    if (!c.page) {
      sent = exchange(c.fd, waitFrame({&obj, 1}, proto::kWaitQuiet, ms), out, c.info->sent.load());
    } else {
      const std::vector<std::uint8_t> frame = waitFrame({&obj, 1}, kFlags, ms);
      tTimedOut = false;
      const std::uint32_t before = __atomic_load_n(&c.page[proto::kPageSeq], __ATOMIC_ACQUIRE);
      if (!sendFrame(c.fd, frame, c.info->sent.load()))
        tTimedOut = errno == ETIMEDOUT;
      else
        sent = awaitPage(c, before, answerDeadlineNs(frame), out);
    }
    timedOut = tTimedOut;
    return sent;
  });
}

// The mutexes this thread owns, with their recursion, by server and object:
// a release needs no answer from the server when the thread knows it owns.
// A thread owns few at a time.
struct OwnedMutex {
  std::uint32_t server = 0;
  std::uint64_t id = 0;
  std::uint32_t count = 0;
};
struct Owned {
  std::uint64_t forks = 0;
  std::vector<OwnedMutex> list;
};
thread_local Owned tOwned;

std::vector<OwnedMutex>& owned() {
  Owned& o = tOwned;
  const std::uint64_t forks = gForks.load(std::memory_order_relaxed);
  if (o.forks != forks) {
    o.list.clear();  // the parent's thread owned them, not this one
    o.forks = forks;
  }
  return o.list;
}

// This thread's count for the object's mutex; null when it owns it not.
std::uint32_t* ownedCount(const Object& obj) {
  for (OwnedMutex& m : owned())
    if (m.id == obj.id && m.server == obj.serverKey) return &m.count;
  return nullptr;
}

// One more acquisition; the count before it.
std::uint32_t addOwned(const Object& obj) {
  if (std::uint32_t* n = ownedCount(obj)) return (*n)++;
  owned().push_back({obj.serverKey, obj.id, 1});
  return 0;
}

void dropOwned(const Object& obj) {
  auto& list = owned();
  std::erase_if(list, [&](const OwnedMutex& m) { return m.id == obj.id && m.server == obj.serverKey; });
}

// A call about an object goes to the server that holds it, on this
// thread's connection to that server.
bool callFor(const Object& obj, const std::vector<std::uint8_t>& frame, qv::kobj::ServerReply& out,
             Spin* spin = nullptr) {
  return call(frame, out, obj.generation, spin, &obj.server);
}

// Whether the object's server instance is the one this thread talks to.
bool current(const Object& obj) {
  DWORD err = 0;
  ServerConnection* c = connection(err, false, &obj.server);  // a call that follows finds out whether it is gone
  return c && c->path == obj.server && c->generation == obj.generation;
}

std::atomic<qv::kobj::DescriptorWriter> gDescriptorWriter{nullptr};

// ---- names

std::u16string stripPrefix(std::u16string_view name) {
  auto starts = [&](std::u16string_view p) {
    if (name.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      char16_t a = name[i], b = p[i];
      if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a + 32);
      if (a != b) return false;
    }
    return true;
  };
  if (starts(u"global\\")) return std::u16string(name.substr(7));
  if (starts(u"local\\")) return std::u16string(name.substr(6));
  return std::u16string(name);
}

std::u16string wideName(LPCSTR s) { return latin1ToUtf16(view(s)); }
std::u16string wideName(LPCWSTR s) { return std::u16string(view(s)); }

bool nameTooLong(const std::u16string& name) {
  if (name.size() <= kMaxNameChars) return false;
  SetLastError(ERROR_FILENAME_EXCED_RANGE);
  return true;
}

// The caller's descriptor, when it gave one.
bool writeSd(proto::Writer& w, LPSECURITY_ATTRIBUTES sa) {
  std::vector<std::uint8_t> sd;
  const bool has = sa && sa->lpSecurityDescriptor;
  if (has) {
    auto writer = gDescriptorWriter.load();
    if (writer && !writer(sa->lpSecurityDescriptor, sd)) {
      SetLastError(ERROR_INVALID_SECURITY_DESCR);
      return false;
    }
  }
  w.u8(has && !sd.empty() ? 1 : 0);
  w.bytes(has ? sd : std::vector<std::uint8_t>{});
  return true;
}

// The reply of a create or open: a handle of ours for the server's object.
HANDLE objectFromReply(Kind kind, qv::kobj::ServerReply& r, bool create) {
  if (r.status != 0) {
    if (r.fd >= 0) ::close(r.fd);
    SetLastError(r.status);
    return nullptr;
  }
  proto::Reader rd(r.body);
  auto obj = std::make_shared<Object>();
  obj->kind = kind;
  obj->server = endpoint().path;
  obj->serverKey = serverKey(obj->server);
  obj->generation = tGeneration;
  obj->fd = r.fd;
  std::uint8_t existed = 0;
  if (!rd.u32(obj->number) || (create && !rd.u8(existed)) || !rd.u64(obj->size) || !rd.u64(obj->id) ||
      !rd.u32(obj->access) || (kind == Kind::Mapping && obj->fd < 0)) {
    SetLastError(ERROR_GEN_FAILURE);
    return nullptr;
  }
  HANDLE h = addHandle(std::move(obj));
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE createMutex(LPSECURITY_ATTRIBUTES sa, const std::u16string& name, BOOL initialOwner) {
  if (nameTooLong(name)) return nullptr;
  proto::Writer w = proto::Writer::request(proto::kCreateMutex);
  w.str16(stripPrefix(name));
  w.u8(initialOwner ? 1 : 0);
  if (!writeSd(w, sa)) return nullptr;
  qv::kobj::ServerReply r;
  if (!call(w.frame(), r)) return nullptr;
  HANDLE h = objectFromReply(Kind::Mutex, r, true);
  if (h && initialOwner && GetLastError() == ERROR_SUCCESS) addOwned(*lookup(h));
  return h;
}

HANDLE createEvent(LPSECURITY_ATTRIBUTES sa, const std::u16string& name, BOOL manual, BOOL initial) {
  if (nameTooLong(name)) return nullptr;
  proto::Writer w = proto::Writer::request(proto::kCreateEvent);
  w.str16(stripPrefix(name));
  w.u8(manual ? 1 : 0);
  w.u8(initial ? 1 : 0);
  if (!writeSd(w, sa)) return nullptr;
  qv::kobj::ServerReply r;
  if (!call(w.frame(), r)) return nullptr;
  return objectFromReply(Kind::Event, r, true);
}

HANDLE openNamed(const std::u16string& name, Kind kind, DWORD access) {
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (nameTooLong(name)) return nullptr;
  proto::Writer w = proto::Writer::request(proto::kOpenObject);
  w.u8(static_cast<std::uint8_t>(kind));
  w.str16(stripPrefix(name));
  w.u32(access);
  qv::kobj::ServerReply r;
  if (!call(w.frame(), r)) return nullptr;
  return objectFromReply(kind, r, false);
}

HANDLE createMapping(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD high, DWORD low,
                     const std::u16string& name) {
  if (file != INVALID_HANDLE_VALUE) {
    SetLastError(file ? ERROR_NOT_SUPPORTED : ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((protect & 0xFF) != PAGE_READWRITE && (protect & 0xFF) != PAGE_READONLY) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::uint64_t size = (static_cast<std::uint64_t>(high) << 32) | low;
  // Beyond a few GiB is surely a mistake.
  if (size == 0 || size > (std::uint64_t{1} << 32)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (nameTooLong(name)) return nullptr;
  proto::Writer w = proto::Writer::request(proto::kCreateMapping);
  w.str16(stripPrefix(name));
  w.u64(size);
  if (!writeSd(w, sa)) return nullptr;
  qv::kobj::ServerReply r;
  if (!call(w.frame(), r)) return nullptr;
  return objectFromReply(Kind::Mapping, r, true);
}

// ---- waiting

DWORD waitProcess(const Object& p, DWORD ms) {
  const std::uint64_t deadline = ms == INFINITE ? 0 : monotonicMs() + ms;
  for (;;) {
    if (!qv::kobj::processAlive(p.pid, p.start)) return WAIT_OBJECT_0;
    if (ms != INFINITE && monotonicMs() >= deadline) return WAIT_TIMEOUT;
    Sleep(2);
  }
}

// A wait in the server for objects of one server.
DWORD serverWait(std::span<const std::shared_ptr<Object>> objs, bool all, DWORD ms) {
  // A waiter for one mutex polls only while that has paid in its waits
  // before: mutexes held briefly are mostly handed over within the poll,
  // while for one held longer a poll would only burn the processor.
  Object& first = *objs[0];
  const bool learning = objs.size() == 1 && first.kind == Kind::Mutex && ms != 0;
  Spin spin;
  bool quiet = false;
  if (learning) {
    spin.firstNs = spinFor(first.grantUs.load(std::memory_order_relaxed));
    spin.nextInLineNs = spinFor(first.nextInLineUs.load(std::memory_order_relaxed));
    // A waiter that would sleep on through the notice that it comes next
    // asks for none: it would only wake it once more. Now and then it asks
    // anyway, to learn whether the turns have become short.
    quiet = spin.nextInLineNs == 0 && ++first.quietWaits % kAskAgainEvery != 0;
  }
  const std::uint64_t began = learning ? monotonicNs() : 0;
  qv::kobj::ServerReply r;
  // A waiter that sleeps through to its answer takes it from its reply page.
  const bool called =
      quiet && spin.firstNs == 0
          ? waitInPage(objs[0], ms, r)
          : callFor(first,
                    waitFrame(objs, std::uint8_t((all ? proto::kWaitAll : 0) | (quiet ? proto::kWaitQuiet : 0)), ms), r,
                    &spin);
  if (!called) return WAIT_FAILED;
  if (learning && r.status != WAIT_FAILED) {
    const std::uint64_t now = monotonicNs();
    learn(first.grantUs, now - began);
    if (spin.toldAtNs) learn(first.nextInLineUs, now - spin.toldAtNs);
  }
  // The server counts one acquisition per owner; deeper ones are counted
  // here, and what the server counted twice is given back at once.
  const std::uint32_t base = r.status >= WAIT_ABANDONED_0 ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
  if (r.status < WAIT_ABANDONED_0 + objs.size() && r.status - base < objs.size()) {
    for (size_t i = 0; i < objs.size(); ++i) {
      if (objs[i]->kind != Kind::Mutex || !(all || i == r.status - base)) continue;
      if (addOwned(*objs[i]) > 0) {
        proto::Writer undo = proto::Writer::request(proto::kReleaseAsync);
        undo.u32(objs[i]->number);
        sendNoReply(undo.frame(), objs[i]->generation);
      }
    }
  }
  if (r.status == WAIT_FAILED) {
    std::uint32_t err = ERROR_INVALID_HANDLE;
    proto::Reader rd(r.body);
    rd.u32(err);
    SetLastError(err);
  }
  return r.status;
}

BOOL simpleOp(HANDLE h, Kind kind, std::uint16_t op, int how = -1) {
  auto obj = lookupAs(h, kind);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  proto::Writer w = proto::Writer::request(op);
  w.u32(obj->number);
  if (how >= 0) w.u8(static_cast<std::uint8_t>(how));
  qv::kobj::ServerReply r;
  if (!callFor(*obj, w.frame(), r)) return FALSE;
  if (r.status != 0) {
    SetLastError(r.status);
    return FALSE;
  }
  return TRUE;
}

// Setting an event needs no answer when the handle may do it.
BOOL eventOp(HANDLE h, int how) {
  auto obj = lookupAs(h, Kind::Event);
  if (!obj || !(obj->access & EVENT_MODIFY_STATE) || !current(*obj))
    return simpleOp(h, Kind::Event, proto::kEventOp, how);
  proto::Writer w = proto::Writer::request(proto::kEventOp | proto::kNoReply);
  w.u32(obj->number);
  w.u8(static_cast<std::uint8_t>(how));
  return sendNoReply(w.frame(), obj->generation) ? TRUE : FALSE;
}

}  // namespace

namespace qv::kobj {

std::string objectNamespace() {
  static const std::string fallback = "qv-" + std::to_string(::getuid());
  std::string ns = qv::setting("kernel.namespace", fallback);
  std::string out;
  for (char c : ns) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out += ok ? c : '_';
    if (out.size() >= 64) break;
  }
  if (out.empty()) out = fallback;
  return out;
}

std::string serverSocketPath() { return endpoint().path; }

bool serverCall(const std::vector<std::uint8_t>& frame, ServerReply& out) { return call(frame, out); }

bool serverCallAbout(HANDLE object, const std::vector<std::uint8_t>& frame, ServerReply& out) {
  auto obj = lookup(object);
  if (!obj || obj->kind == Kind::Process) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return callFor(*obj, frame, out);
}

bool serverSend(const std::vector<std::uint8_t>& frame) { return sendNoReply(frame); }

std::uint64_t serverConnectionId() {
  DWORD err = 0;
  ServerConnection* c = connection(err);
  return c ? c->id : 0;
}

std::uint32_t serverHandle(HANDLE h) {
  auto obj = lookup(h);
  return obj && obj->kind != Kind::Process && obj->kind != Kind::File && current(*obj) ? obj->number : 0;
}

int fileDescriptor(HANDLE h) {
  auto obj = lookupAs(h, Kind::File);
  return obj ? obj->fd : -1;
}

std::uint32_t serverMutex(HANDLE h) {
  auto obj = lookupAs(h, Kind::Mutex);
  return obj && current(*obj) ? obj->number : 0;
}

bool threadOwnsMutex(HANDLE h) {
  auto obj = lookupAs(h, Kind::Mutex);
  if (!obj) return false;
  const std::uint32_t* n = ownedCount(*obj);
  return n && *n > 0;
}

void adoptMutex(HANDLE h) {
  if (auto obj = lookupAs(h, Kind::Mutex)) addOwned(*obj);
}

void takeWaitsAsLong(HANDLE h) {
  if (auto obj = lookupAs(h, Kind::Mutex)) {
    constexpr std::uint32_t kLongUs = 1000000;
    obj->grantUs = kLongUs;
    obj->nextInLineUs = kLongUs;
  }
}

void setDescriptorWriter(DescriptorWriter writer) { gDescriptorWriter.store(writer); }

std::string eventToken(HANDLE event) {
  auto obj = lookupAs(event, Kind::Event);
  if (!obj) return {};
  proto::Writer w = proto::Writer::request(proto::kEventToken);
  w.u32(obj->number);
  ServerReply r;
  if (!callFor(*obj, w.frame(), r) || r.status != 0) return {};
  proto::Reader rd(r.body);
  std::string token;
  if (!rd.str8(token, 256)) return {};
  return token;
}

bool setEventByToken(const std::string& token) {
  if (token.empty() || token.size() > 256) return false;
  proto::Writer w = proto::Writer::request(proto::kSetByToken);
  w.str8(token);
  ServerReply r;
  return call(w.frame(), r) && r.status == 0;
}

}  // namespace qv::kobj

extern "C" {

HANDLE WINAPI GetCurrentProcess(void) { return INVALID_HANDLE_VALUE; }

BOOL WINAPI CloseHandle(HANDLE hObject) {
  if (hObject == INVALID_HANDLE_VALUE) return TRUE;  // the current-process pseudo handle
  std::shared_ptr<Object> obj;
  {
    HandleTable& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = hObject ? t.objects.find(reinterpret_cast<std::uintptr_t>(hObject)) : t.objects.end();
    if (it == t.objects.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    obj = std::move(it->second);
    t.objects.erase(it);
  }
  // Gone with the server, or closed there: gone either way.
  if (obj->kind != Kind::Process && obj->kind != Kind::File && current(*obj)) {
    proto::Writer w = proto::Writer::request(proto::kClose | proto::kNoReply);
    w.u32(obj->number);
    sendNoReply(w.frame(), obj->generation);
  }
  return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  if (hHandle == INVALID_HANDLE_VALUE) {
    // Waiting for the own process never ends.
    if (dwMilliseconds == INFINITE) Sleep(INFINITE);
    Sleep(dwMilliseconds);
    return WAIT_TIMEOUT;
  }
  auto obj = lookup(hHandle);
  if (!obj || obj->kind == Kind::Mapping || obj->kind == Kind::File) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  if (obj->kind == Kind::Process) return waitProcess(*obj, dwMilliseconds);
  if (obj->kind == Kind::Mutex) {
    // A mutex this thread owns is taken again without asking.
    std::uint32_t* n = ownedCount(*obj);
    if (n && (obj->access & SYNCHRONIZE) && current(*obj)) {
      ++*n;
      return WAIT_OBJECT_0;
    }
  }
  return serverWait({&obj, 1}, false, dwMilliseconds);
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<Object>> objs;
  bool processes = false;
  for (DWORD i = 0; i < nCount; ++i) {
    auto obj = lookup(lpHandles[i]);
    if (!obj || obj->kind == Kind::Mapping || obj->kind == Kind::File ||
        (!objs.empty() && obj->kind != Kind::Process && objs[0]->kind != Kind::Process &&
         obj->server != objs[0]->server)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    processes |= obj->kind == Kind::Process;
    objs.push_back(std::move(obj));
  }
  if (!processes) return serverWait(objs, bWaitAll, dwMilliseconds);
  // Processes are watched here, the rest in the server: poll both.
  std::vector<std::shared_ptr<Object>> inServer;
  std::vector<DWORD> index;
  for (DWORD i = 0; i < nCount; ++i)
    if (objs[i]->kind != Kind::Process) {
      inServer.push_back(objs[i]);
      index.push_back(i);
    }
  const std::uint64_t deadline = dwMilliseconds == INFINITE ? 0 : monotonicMs() + dwMilliseconds;
  for (;;) {
    bool allEnded = true;
    for (DWORD i = 0; i < nCount; ++i) {
      if (objs[i]->kind != Kind::Process) continue;
      const bool ended = !qv::kobj::processAlive(objs[i]->pid, objs[i]->start);
      if (ended && !bWaitAll) return WAIT_OBJECT_0 + i;
      allEnded &= ended;
    }
    if (!inServer.empty() && (!bWaitAll || allEnded)) {
      DWORD r = serverWait(inServer, bWaitAll, 0);
      if (r == WAIT_FAILED) return r;
      if (r != WAIT_TIMEOUT) {
        if (bWaitAll) return r >= WAIT_ABANDONED_0 ? WAIT_ABANDONED_0 + index[r - WAIT_ABANDONED_0] : WAIT_OBJECT_0;
        return r >= WAIT_ABANDONED_0 ? WAIT_ABANDONED_0 + index[r - WAIT_ABANDONED_0] : WAIT_OBJECT_0 + index[r];
      }
    } else if (inServer.empty() && bWaitAll && allEnded) {
      return WAIT_OBJECT_0;
    }
    if (dwMilliseconds != INFINITE && monotonicMs() >= deadline) return WAIT_TIMEOUT;
    Sleep(2);
  }
}

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL bInitialOwner, LPCSTR lpName) {
  return createMutex(sa, wideName(lpName), bInitialOwner);
}

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL bInitialOwner, LPCWSTR lpName) {
  return createMutex(sa, wideName(lpName), bInitialOwner);
}

HANDLE WINAPI OpenMutexA(DWORD access, BOOL, LPCSTR lpName) { return openNamed(wideName(lpName), Kind::Mutex, access); }

HANDLE WINAPI OpenMutexW(DWORD access, BOOL, LPCWSTR lpName) {
  return openNamed(wideName(lpName), Kind::Mutex, access);
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
  auto obj = lookupAs(hMutex, Kind::Mutex);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::uint32_t* n = ownedCount(*obj);
  if (!n) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  if (!current(*obj)) {
    // Held in a server instance that is gone, and with it the ownership.
    dropOwned(*obj);
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (--*n > 0) return TRUE;  // still held: the server counts one
  dropOwned(*obj);
  proto::Writer w = proto::Writer::request(proto::kReleaseAsync);
  w.u32(obj->number);
  return sendNoReply(w.frame(), obj->generation, &obj->server) ? TRUE : FALSE;
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
  return createEvent(sa, wideName(lpName), bManualReset, bInitialState);
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  return createEvent(sa, wideName(lpName), bManualReset, bInitialState);
}

HANDLE WINAPI OpenEventA(DWORD access, BOOL, LPCSTR lpName) { return openNamed(wideName(lpName), Kind::Event, access); }

HANDLE WINAPI OpenEventW(DWORD access, BOOL, LPCWSTR lpName) {
  return openNamed(wideName(lpName), Kind::Event, access);
}

BOOL WINAPI SetEvent(HANDLE hEvent) { return eventOp(hEvent, 1); }

BOOL WINAPI ResetEvent(HANDLE hEvent) { return eventOp(hEvent, 0); }

BOOL WINAPI PulseEvent(HANDLE hEvent) { return eventOp(hEvent, 2); }

HANDLE WINAPI CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES sa, DWORD flProtect, DWORD dwMaximumSizeHigh,
                                 DWORD dwMaximumSizeLow, LPCSTR lpName) {
  return createMapping(hFile, sa, flProtect, dwMaximumSizeHigh, dwMaximumSizeLow, wideName(lpName));
}

HANDLE WINAPI CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES sa, DWORD flProtect, DWORD dwMaximumSizeHigh,
                                 DWORD dwMaximumSizeLow, LPCWSTR lpName) {
  return createMapping(hFile, sa, flProtect, dwMaximumSizeHigh, dwMaximumSizeLow, wideName(lpName));
}

HANDLE WINAPI OpenFileMappingA(DWORD access, BOOL, LPCSTR lpName) {
  return openNamed(wideName(lpName), Kind::Mapping, access);
}

HANDLE WINAPI OpenFileMappingW(DWORD access, BOOL, LPCWSTR lpName) {
  return openNamed(wideName(lpName), Kind::Mapping, access);
}

LPVOID WINAPI MapViewOfFile(HANDLE hFileMappingObject, DWORD access, DWORD dwFileOffsetHigh, DWORD dwFileOffsetLow,
                            SIZE_T dwNumberOfBytesToMap) {
  auto obj = lookupAs(hFileMappingObject, Kind::Mapping);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  std::uint64_t offset = (static_cast<std::uint64_t>(dwFileOffsetHigh) << 32) | dwFileOffsetLow;
  const std::uint64_t size = obj->size;
  if (offset >= size || dwNumberOfBytesToMap > size - offset) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const std::uint64_t count = dwNumberOfBytesToMap ? dwNumberOfBytesToMap : size - offset;
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t start = offset / page * page;
  const size_t length = static_cast<size_t>(offset - start + count);
  // The descriptor the server gave is read-only unless the handle may write.
  const int prot =
      (access & (FILE_MAP_WRITE | FILE_MAP_COPY)) || access == FILE_MAP_ALL_ACCESS ? PROT_READ | PROT_WRITE : PROT_READ;
  void* base = ::mmap(nullptr, length, prot, MAP_SHARED, obj->fd, static_cast<off_t>(start));
  if (base == MAP_FAILED) {
    SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The server keeps the mapping alive while a view of it exists.
  proto::Writer w = proto::Writer::request(proto::kViewAdd);
  w.u32(obj->number);
  qv::kobj::ServerReply r;
  std::uint64_t id = 0;
  if (!callFor(*obj, w.frame(), r) || r.status != 0 || !proto::Reader(r.body).u64(id)) {
    ::munmap(base, length);
    SetLastError(r.status ? r.status : ERROR_GEN_FAILURE);
    return nullptr;
  }
  void* p = static_cast<unsigned char*>(base) + (offset - start);
  HandleTable& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  t.views[p] = View{base, length, obj->server, obj->generation, id};
  return p;
}

BOOL WINAPI UnmapViewOfFile(LPCVOID lpBaseAddress) {
  View v{};
  {
    HandleTable& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.views.find(lpBaseAddress);
    if (it == t.views.end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    v = it->second;
    t.views.erase(it);
  }
  ::munmap(v.base, v.length);
  proto::Writer w = proto::Writer::request(proto::kViewRemove);
  w.u64(v.id);
  qv::kobj::ServerReply r;
  call(w.frame(), r, v.generation, nullptr, &v.server);
  return TRUE;
}

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD, HANDLE) {
  if (!lpFileName || !*lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const bool read = dwDesiredAccess & GENERIC_READ;
  const bool write = dwDesiredAccess & GENERIC_WRITE;
  int flags = O_CLOEXEC | O_NOFOLLOW | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
  switch (dwCreationDisposition) {
    case CREATE_NEW:
      flags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
      flags |= O_CREAT | O_TRUNC;
      break;
    case OPEN_EXISTING:
      break;
    case OPEN_ALWAYS:
      flags |= O_CREAT;
      break;
    case TRUNCATE_EXISTING:
      flags |= O_TRUNC;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  const int fd = ::open(lpFileName, flags, 0600);
  if (fd < 0) {
    const int e = errno;
    SetLastError(e == ENOENT                                                ? ERROR_FILE_NOT_FOUND
                 : e == EEXIST                                              ? ERROR_FILE_EXISTS
                 : (e == EACCES || e == EPERM || e == EISDIR || e == ELOOP) ? ERROR_ACCESS_DENIED
                 : e == ENOTDIR                                             ? ERROR_PATH_NOT_FOUND
                                                                            : ERROR_GEN_FAILURE);
    return INVALID_HANDLE_VALUE;
  }
  auto obj = std::make_shared<Object>();
  obj->kind = Kind::File;
  obj->fd = fd;
  obj->access = dwDesiredAccess;
  return addHandle(std::move(obj));
}

HANDLE WINAPI OpenProcess(DWORD, BOOL, DWORD dwProcessId) {
  std::uint64_t start = qv::kobj::processStartTime(dwProcessId);
  if (start == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto obj = std::make_shared<Object>();
  obj->kind = Kind::Process;
  obj->pid = dwProcessId;
  obj->start = start;
  return addHandle(std::move(obj));
}

BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  if (!lpExitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (hProcess == INVALID_HANDLE_VALUE) {
    *lpExitCode = STILL_ACTIVE;
    return TRUE;
  }
  auto obj = lookupAs(hProcess, Kind::Process);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (qv::k32::childExitCode(obj->pid, obj->start, lpExitCode)) return TRUE;
  // Only a parent learns a child's status; others see 0 once it ended.
  *lpExitCode = qv::kobj::processAlive(obj->pid, obj->start) ? STILL_ACTIVE : 0;
  return TRUE;
}

}  // extern "C"
