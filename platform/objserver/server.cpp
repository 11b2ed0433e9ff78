// The object server: one process that owns the registry hives and every
// named kernel object, and checks each client's calls against the
// objects' descriptors. Clients are known by their socket's credentials.
// One thread serves everything: a wait that cannot be met at once is
// parked and answered when an object changes or its time runs out, so no
// client can block the server.
#include "server.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <malloc.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <deque>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <unordered_map>

#include "qv/kobject.h"
#include "qv/objproto.h"
#include "qv/registry.h"
#include "qv/settings.h"
#include "registry/hive.h"
#include "request.h"
#include "turns.h"
#include "win32/kernel32.h"

#ifndef ERROR_NOT_ENOUGH_QUOTA
#define ERROR_NOT_ENOUGH_QUOTA 1816L
#endif
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5
#endif

namespace qv::objserver {
namespace {

namespace proto = qv::proto;
using qv::adv::Bytes;

std::uint64_t nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1000u + std::uint64_t(ts.tv_nsec) / 1000000u;
}

std::uint64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
}

// After a request the server polls this long before it sleeps: the next
// request of a busy client comes sooner than a sleeping process wakes on a
// virtual machine. An idle server sleeps.
constexpr std::uint64_t kSpinNs = 50000;
// It polls only while a quarter of its polls or more find a request (this
// share of 256, a running estimate), as when clients call one after another;
// when requests come a millisecond apart, polls would only burn the processor.
// Now and then it polls anyway, to learn whether they pay again.
constexpr std::uint32_t kSpinPaysShare = 64;
constexpr std::uint32_t kPollAgainEvery = 16;

// Ids and secrets come from the kernel: a client that sees its own tokens
// must learn nothing about anyone else's.

// What one user other than root may hold at once in the machine's server.
// Root (the spooler side) is never limited, and descriptors are kept back
// for it; a private server has one user, whom no limit would protect.
struct Limits {
  std::uint32_t connections = qv::unsignedSetting("kernel.max_connections_per_user", 64, 1);
  std::uint32_t handles = qv::unsignedSetting("kernel.max_handles_per_user", 16384, 1);
  // Each session that outlives its connections keeps its process's pidfd.
  std::uint32_t sessions = qv::unsignedSetting("kernel.max_sessions_per_user", 256, 1);
  std::uint32_t objects = qv::unsignedSetting("kernel.max_objects_per_user", 4096, 1);
  std::uint32_t watches = qv::unsignedSetting("kernel.max_watches_per_user", 4096, 1);
  std::uint32_t keys = qv::unsignedSetting("kernel.max_keys_per_user", 100000, 1);
  std::uint32_t hiveBytes = qv::unsignedSetting("kernel.max_hive_bytes_per_user", 64u << 20, 1);
  std::uint32_t sharedHiveBytes = qv::unsignedSetting("kernel.max_shared_hive_bytes_per_user", 16u << 20, 1);
  // A request sent in part must be whole within this time.
  std::uint32_t frameMs = qv::unsignedSetting("kernel.stalled_request_ms", 10000, 1);
  // New connections a second: beyond it a user's are taken in turn, as the
  // rate allows, while everyone else's are taken at once.
  std::uint32_t connectRate = qv::unsignedSetting("kernel.connection_rate_per_user", 1000, 1);
};
// Connections taken from the queue before the loop serves the others.
constexpr int kAcceptBatch = 32;
// How long an enumeration walks towards its index: a new request briefly,
// one under way as long as a part of a tree delete.
constexpr std::chrono::microseconds kListingFirstStep{500};
constexpr std::chrono::microseconds kListingStep{8000};
// Long work (tree deletes) one user may have under way at once; each holds
// a bounded amount of memory until it ends.
constexpr std::size_t kLongWorkPerUser = 4;
// Lines each user's events may put in the journal per interval.
constexpr std::uint32_t kLogLines = 10;
constexpr std::uint64_t kLogIntervalMs = 60000;
constexpr int kRootReserveFds = 64;
// Descriptors the server holds besides its connections, sessions and
// mappings: the hives and their journals, epoll, the listening socket.
constexpr int kBaseFds = 32;

// What one user holds.
struct Usage {
  std::uint32_t connections = 0;
  std::uint32_t handles = 0;
  std::uint32_t objects = 0;
  std::uint32_t sessions = 0;
};

// What epoll hands back starts with its kind.
struct Polled {
  int type;  // 1 connection, 2 process (its pidfd)
};

struct Connection;
struct Session;

// A reply page (see kReplyPage): its memfd, the server's mapping of it and
// the count of answers written there.
struct Page {
  int fd = -1;
  std::uint32_t* words = nullptr;
  std::uint32_t seq = 0;
  ~Page() {
    if (words) ::munmap(words, proto::kReplyPageBytes);
    if (fd >= 0) ::close(fd);
  }
};

// A client process: known by the descriptor the kernel gave for the peer of
// its first connection, which tells when it ends. Lives while it has a
// connection or a session.
struct Process : Polled {
  Process() : Polled{2} {}
  pid_t pid = 0;
  int pidfd = -1;  // -1 on a kernel without pidfds: it lives by its connections
  bool ending = false;
  std::set<Connection*> conns;
  std::set<Session*> sessions;
};
struct KernelObject;
using KernelObjectPtr = std::shared_ptr<KernelObject>;

struct Waiter {
  Connection* conn = nullptr;
  std::vector<KernelObjectPtr> objs;
  bool all = false;
  bool timed = false;
  bool told = false;  // told that its turn is near
  std::multimap<std::uint64_t, Waiter*>::iterator timer;
};

struct KernelObject {
  std::uint64_t id = 0;
  uid_t creator = 0;
  std::uint64_t secret = 0;
  proto::Kind kind = proto::kMutex;
  std::u16string name;
  Bytes sd;
  // mutex
  Connection* owner = nullptr;
  std::uint32_t recursion = 0;
  bool abandoned = false;
  // event
  bool manual = false;
  bool signaled = false;
  // mapping
  int fd = -1;
  std::uint64_t size = 0;
  std::vector<Waiter*> waiters;
  std::weak_ptr<KernelObject> self;
  ~KernelObject();
};

struct HandleEntry {
  proto::Kind kind = proto::kMutex;
  KernelObjectPtr obj;
  HKEY key = nullptr;
  ACCESS_MASK access = 0;
};

// A process's handles and views, which its threads' connections share. It
// ends with its process, or once it has neither a connection nor anything
// held.
struct Session {
  std::uint64_t cookie = 0;
  pid_t pid = 0;
  std::uint64_t start = 0;
  uid_t uid = 0;
  qv::adv::Token token;
  Process* proc = nullptr;
  bool ending = false;
  std::map<std::uint32_t, HandleEntry> handles;
  std::uint32_t next = 0x1000;
  std::map<std::uint64_t, KernelObjectPtr> views;
  std::uint64_t nextView = 1;
  std::uint64_t asyncDone = 0;  // replyless requests handled
  std::set<Connection*> conns;
};

struct Connection : Polled {
  Connection() : Polled{1} {}
  int fd = -1;
  // Taken when the connection is accepted, as the kernel recorded them at
  // connect: whoever later holds the socket or the pid changes nothing.
  ucred cred{};
  std::vector<gid_t> groups;
  Process* proc = nullptr;
  bool parked = false;  // accepted, to be served when its user's rate allows
  Session* session = nullptr;
  std::vector<std::uint8_t> in;
  std::vector<std::uint8_t> out;
  size_t outOff = 0;
  int outFd = -1;
  bool pollingOut = false;
  bool muted = false;            // handling a replyless request
  std::uint32_t lastStatus = 0;  // of the last reply
  Waiter* wait = nullptr;
  // The reply page, made or taken at the first ask and kept for the
  // connection's life, and whether the wait under way is answered there.
  std::unique_ptr<Page> page;
  bool answerInPage = false;
  std::optional<Request> deferred;  // waits for replyless requests of other threads
  std::optional<Request> queued;    // waits for its user's turn
  bool inTurn = false;              // served in its user's turn
  qv::hive::TreeWork work;          // a tree delete under way, answered when done
  // A request asked again until answered: an enumeration walking to its
  // index, a large value written after the log is copied in.
  std::optional<Request> again;
  KernelObjectPtr lockedFor;  // a mutex taken for the long call under way, given back when it succeeds
  std::set<KernelObject*> owned;
  bool hasParams = false;
  std::optional<qv::adv::CallContext> ctx;  // built at the first call that needs it
  std::string hive[3];
  std::string boot;
  std::uint64_t partialSince = 0;  // when the frame that is still coming began
};

// Object rights, as a generic right maps onto them.
ACCESS_MASK mapObjectRights(proto::Kind kind, ACCESS_MASK m) {
  const ACCESS_MASK all = kind == proto::kMutex   ? MUTEX_ALL_ACCESS
                          : kind == proto::kEvent ? EVENT_ALL_ACCESS
                                                  : FILE_MAP_ALL_ACCESS;
  const ACCESS_MASK state = kind == proto::kMutex   ? MUTEX_MODIFY_STATE
                            : kind == proto::kEvent ? EVENT_MODIFY_STATE
                                                    : FILE_MAP_WRITE;
  if (m & GENERIC_ALL) m |= all;
  if (m & GENERIC_READ) m |= READ_CONTROL | (kind == proto::kMapping ? FILE_MAP_READ : SYNCHRONIZE);
  if (m & GENERIC_WRITE) m |= state;
  if (m & GENERIC_EXECUTE) m |= SYNCHRONIZE;
  return m & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE);
}

ACCESS_MASK allRights(proto::Kind kind) {
  return kind == proto::kMutex ? MUTEX_ALL_ACCESS : kind == proto::kEvent ? EVENT_ALL_ACCESS : FILE_MAP_ALL_ACCESS;
}

bool isPredefinedValue(std::uint64_t v) { return v >= 0xFFFFFFFF80000000ull && v <= 0xFFFFFFFF80000006ull; }

class Server {
 public:
  explicit Server(const Options& o) : opt_(o) {}
  int run(int listenFd);

  // object bookkeeping used by KernelObject's destructor
  std::map<std::u16string, KernelObject*> names;
  std::unordered_map<std::uint64_t, KernelObject*> byId;

  void setByToken(const std::string& token);
  void objectGone(const KernelObject& o);
  void noteDamaged(uid_t uid, const std::string& file) {
    note(uid, "%s is damaged: left as it is, and its calls fail (ERROR_REGISTRY_CORRUPT)", file.c_str());
  }

 private:
  Options opt_;
  Limits limits_;
  std::unordered_map<uid_t, Usage> usage_;
  // The reply pages each limited user was given and that no connection of
  // its has now. A page handed out may be kept by its user for good (its
  // descriptor held, or left in a socket's queue), so a page is never
  // freed but given again to the user's next connection: a user holds at
  // most as many pages as it may have connections.
  struct PagePool {
    std::uint32_t made = 0;
    std::vector<std::unique_ptr<Page>> free;
  };
  std::unordered_map<uid_t, PagePool> pages_;
  std::size_t pageFds_ = 0;        // descriptors of pages, in use or kept
  std::set<Connection*> partial_;  // connections in the middle of a frame
  int spareFd_ = -1;               // given up to refuse a client when descriptors run out
  int maxFds_ = 1024;
  std::size_t mappings_ = 0;
  bool trimWanted_ = false;  // much memory was freed: give it back when idle
  int ep_ = -1;
  int listen_ = -1;
  std::map<std::uint64_t, std::unique_ptr<Session>> sessions_;
  std::unordered_map<pid_t, std::unique_ptr<Process>> procs_;
  std::uint32_t endedSinceTrim_ = 0;
  std::set<Connection*> conns_;
  std::set<const void*> live_;  // connections and processes epoll may still name
  // Each user's allowance of new connections, and those waiting for it.
  struct Rate {
    double tokens = 0;
    std::uint64_t at = 0;
    std::uint64_t noted = 0;  // when the user was last said to be held back
    std::deque<Connection*> parked;
  };
  std::unordered_map<uid_t, Rate> rates_;
  std::set<uid_t> waiting_;  // users with parked connections
  // Lines each user's events put in the journal in the current interval.
  struct LogState {
    std::uint64_t since = 0;
    std::uint32_t lines = 0;
    std::uint32_t suppressed = 0;
  };
  std::unordered_map<uid_t, LogState> logs_;
  std::multimap<std::uint64_t, Waiter*> timers_;
  std::uint64_t idleSince_ = 0;
  bool stop_ = false;
  std::string boot_;  // the machine's boot id, read once
  // This instance of the server, told to each client at hello. Key handles
  // carry its low half in their high half, so that a handle from before a
  // restart is refused instead of naming whatever got its number since.
  std::uint64_t generation_ = 0;
  std::uint64_t keyTag_ = 0;

  // Registry calls of limited users, and everyone's long work, done a part
  // at a time and a user at a time, with others' requests answered in
  // between.
  Turns turns_{kLongWorkPerUser};
  bool askedAgain_ = false;  // a request under way goes on
  void serveTurns();
  bool serveTurn(Connection* c);
  void serveRequest(Connection* c, const Request& q);
  void workBegun(Connection* c);

  void accept();
  Process* processOf(int fd, const ucred& cred, std::uint32_t& refusal);
  void processGone(Process* p);
  void releaseProcess(Process* p);
  void refill(Rate& r);
  void serveConn(Connection* c);
  int admitParked();
  void note(uid_t uid, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void noteStatus(Connection* c, const Request& q);
  void refuse(int fd, std::uint32_t status);
  bool limited(uid_t uid) const;
  bool mayConnect(uid_t uid);
  bool overHandles(Session* s, std::size_t more = 1);
  void dropHandles(Session* s, std::size_t n);
  void expirePartial();
  void readFrom(Connection* c);
  void writeOut(Connection* c);
  void closeConn(Connection* c);
  void endSession(Session* s);
  void reply(Connection* c, proto::Writer& w, int fd = -1);
  void replyStatus(Connection* c, std::uint32_t status) {
    proto::Writer w = proto::Writer::reply(status);
    reply(c, w);
  }
  void answerWait(Connection* c, std::uint32_t status, std::uint32_t error = 0);
  void replyPage(Connection* c);
  std::unique_ptr<Page> makePage();
  bool handle(Connection* c, const Request& q);
  bool hello(Connection* c, const Request& q);
  void objectCall(Connection* c, const Request& q);
  void registryCall(Connection* c, const Request& q);
  void lockedCall(Connection* c, const Request& q);
  void lockedCallDone(Connection* c, const KernelObjectPtr& mutex);
  void wait(Connection* c, const Request& q);
  bool tryWait(Waiter* w, std::uint32_t& result);
  void finishWait(Waiter* w, std::uint32_t result);
  void objectChanged(const KernelObjectPtr& o);
  void tellNext(const KernelObjectPtr& o);
  void releaseOwned(Connection* c, KernelObject* o, bool abandon);
  std::uint32_t addHandle(Session* s, HandleEntry e);
  Bytes defaultDescriptor(Session* s);
  const qv::adv::CallContext& context(Connection* c);
  bool inMachineRegistry(const std::string& file) const;
  void expireTimers();
};

Server* gServer = nullptr;

KernelObject::~KernelObject() {
  if (fd >= 0) ::close(fd);
  if (gServer) gServer->objectGone(*this);
  // Its last handle went while a thread still owned it.
  if (owner) owner->owned.erase(this);
  if (!gServer) return;
  if (!name.empty()) {
    auto it = gServer->names.find(name);
    if (it != gServer->names.end() && it->second == this) gServer->names.erase(it);
  }
  gServer->byId.erase(id);
}

void signalHook(const std::string& token) {
  if (gServer) gServer->setByToken(token);
}

// Once per hive found damaged (again), for the user whose call found it.
void damageHook(const std::string& file) {
  const qv::adv::CallContext* ctx = qv::adv::callContext();
  if (gServer) gServer->noteDamaged(ctx ? uid_t(ctx->uid) : 0, file);
}

// The supplementary groups the peer had when it connected.
std::vector<gid_t> peerGroups(int fd) {
  std::vector<gid_t> out(64);
  for (int i = 0; i < 4; ++i) {
    socklen_t len = socklen_t(out.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, out.data(), &len) == 0) {
      out.resize(len / sizeof(gid_t));
      return out;
    }
    if (errno != ERANGE) break;
    out.resize(len / sizeof(gid_t) + 1);
  }
  return {};
}

// True when the process a pidfd names has ended.
bool ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

std::string hex(std::uint64_t v) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

void Server::setByToken(const std::string& token) {
  auto colon = token.find(':');
  if (colon != 16 || token.size() != 33) return;
  std::uint64_t id = 0, secret = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    if (i == 16) continue;
    char ch = token[i];
    int d = ch >= '0' && ch <= '9' ? ch - '0' : (ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1);
    if (d < 0) return;
    std::uint64_t& v = i < 16 ? id : secret;
    v = (v << 4) | std::uint64_t(d);
  }
  auto it = byId.find(id);
  if (it == byId.end() || it->second->kind != proto::kEvent || it->second->secret != secret) return;
  KernelObject* o = it->second;
  o->signaled = true;
  // The waiters keep the object alive; a shared owner is needed to wake them.
  for (Waiter* w : std::vector<Waiter*>(o->waiters)) {
    std::uint32_t result;
    if (tryWait(w, result)) finishWait(w, result);
  }
}

std::uint32_t Server::addHandle(Session* s, HandleEntry e) {
  while (s->handles.count(s->next) || s->next < 0x1000) s->next = s->next + 4 < s->next ? 0x1000 : s->next + 4;
  std::uint32_t n = s->next;
  s->next += 4;
  s->handles.emplace(n, std::move(e));
  ++usage_[s->uid].handles;
  return n;
}

// Objects made without a descriptor: their creator, LocalSystem and the
// Administrators have every right, nobody else any.
Bytes Server::defaultDescriptor(Session* s) {
  qv::adv::Descriptor d;
  d.owner = s->token.user;
  d.daclPresent = true;
  std::vector<Bytes> sids = {s->token.user, qv::adv::makeSid(5, {SECURITY_LOCAL_SYSTEM_RID}),
                             qv::adv::makeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS})};
  Bytes acl(8, 0);
  acl[0] = ACL_REVISION;
  for (const Bytes& sid : sids) {
    const std::uint16_t size = std::uint16_t(8 + sid.size());
    // Every right of every kind: a mutex's, an event's and a mapping's.
    const std::uint32_t mask = MUTEX_ALL_ACCESS | EVENT_ALL_ACCESS | FILE_MAP_ALL_ACCESS;
    std::uint8_t head[8] = {ACCESS_ALLOWED_ACE_TYPE, 0, std::uint8_t(size & 0xFF), std::uint8_t(size >> 8)};
    std::memcpy(head + 4, &mask, 4);
    acl.insert(acl.end(), head, head + 8);
    acl.insert(acl.end(), sid.begin(), sid.end());
  }
  const std::uint16_t total = std::uint16_t(acl.size()), count = std::uint16_t(sids.size());
  std::memcpy(&acl[2], &total, 2);
  std::memcpy(&acl[4], &count, 2);
  d.dacl = acl;
  return qv::adv::toSelfRelative(d);
}

const qv::adv::CallContext& Server::context(Connection* c) {
  if (c->ctx) return *c->ctx;
  qv::adv::CallContext& ctx = c->ctx.emplace();
  Session* s = c->session;
  ctx.token = &s->token;
  ctx.root = s->uid == 0;
  ctx.pid = DWORD(s->pid);
  ctx.start = s->start;
  ctx.rootOwner = "s" + hex(s->cookie) + ":root";
  ctx.uid = s->uid;
  ctx.watchLimit = limited(s->uid) ? limits_.watches : 0;
  ctx.keyLimit = limited(s->uid) ? limits_.keys : 0;
  ctx.hiveBytesLimit = limited(s->uid) ? limits_.hiveBytes : 0;
  ctx.sharedHiveBytesLimit = limited(s->uid) ? limits_.sharedHiveBytes : 0;
  if (opt_.privateMode) {
    // Only the hives its user named: none before it named them.
    if (c->hasParams)
      for (int i = 0; i < 3; ++i) ctx.hive[i] = c->hive[i];
    ctx.boot = c->boot;
  } else {
    ctx.hive[0] = opt_.registryDir + "/machine.db";
    ctx.hive[1] = opt_.registryDir + "/config.db";
    ctx.hive[2] = opt_.registryDir + "/user-" + std::to_string(s->uid) + ".db";
    if (boot_.empty()) boot_ = qv::reg::bootId();
    ctx.boot = boot_;
  }
  return ctx;
}

bool Server::inMachineRegistry(const std::string& file) const {
  if (file.empty()) return false;
  std::error_code ec;
  const auto dir = std::filesystem::weakly_canonical(std::filesystem::path(file).parent_path(), ec);
  if (ec) return true;
  const auto machine = std::filesystem::weakly_canonical(opt_.machineRegistryDir, ec);
  return ec || dir == machine;
}

void Server::reply(Connection* c, proto::Writer& w, int fd) {
  if (c->muted) {
    if (fd >= 0) ::close(fd);
    return;
  }
  const auto& frame = w.frame();
  proto::frameU32(frame, 4, c->lastStatus);
  c->out.assign(frame.begin(), frame.end());
  c->outOff = 0;
  c->outFd = fd;
  writeOut(c);
}

void Server::writeOut(Connection* c) {
  while (c->outOff < c->out.size()) {
    iovec iov{c->out.data() + c->outOff, c->out.size() - c->outOff};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
    if (c->outFd >= 0) {
      msg.msg_control = ctl;
      msg.msg_controllen = sizeof ctl;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      cm->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(cm), &c->outFd, sizeof(int));
    }
    ssize_t n = ::sendmsg(c->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT;
      ev.data.ptr = static_cast<Polled*>(c);
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, c->fd, &ev);
      c->pollingOut = true;
      return;
    }
    if (n <= 0) {
      c->out.clear();
      break;  // the reader went away; its hang-up follows
    }
    if (c->outFd >= 0) {
      ::close(c->outFd);
      c->outFd = -1;
    }
    c->outOff += size_t(n);
  }
  c->out.clear();
  if (c->out.capacity() > (256u << 10)) std::vector<std::uint8_t>().swap(c->out);
  c->outOff = 0;
  if (!c->pollingOut) return;
  c->pollingOut = false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = static_cast<Polled*>(c);
  ::epoll_ctl(ep_, EPOLL_CTL_MOD, c->fd, &ev);
}

void Server::objectGone(const KernelObject& o) {
  if (o.kind == proto::kMapping) --mappings_;
  auto it = usage_.find(o.creator);
  if (it != usage_.end() && it->second.objects > 0) --it->second.objects;
}

// Tells a client at once why it is not served, and hangs up.
void Server::refuse(int fd, std::uint32_t status) {
  proto::Writer w = proto::Writer::reply(status);
  const auto& frame = w.frame();
  (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

bool Server::limited(uid_t uid) const { return uid != 0 && !opt_.privateMode; }

bool Server::mayConnect(uid_t uid) {
  if (!limited(uid)) return true;
  if (usage_[uid].connections >= limits_.connections) {
    note(uid, "refused a connection: the user holds %u, its limit (kernel.max_connections_per_user)",
         limits_.connections);
    return false;
  }
  // Each connection costs its socket, and its process a pidfd.
  const std::size_t inUse = kBaseFds + conns_.size() + procs_.size() + mappings_ + pageFds_;
  if (inUse + 2 + kRootReserveFds < std::size_t(maxFds_)) return true;
  note(uid, "refused a connection: the server has no descriptor to spare beyond root's reserve");
  return false;
}

// One line on stderr (the journal) for an event a user caused, at most
// kLogLines of them per user per interval, then one saying more were held
// back; the count of those comes with the user's next line after it.
void Server::note(uid_t uid, const char* format, ...) {
  const std::uint64_t now = nowMs();
  LogState& l = logs_[uid];
  if (!l.since || now - l.since >= kLogIntervalMs) {
    if (l.suppressed)
      std::fprintf(stderr, "qv-objserver: user %u: %u more lines were suppressed\n", unsigned(uid), l.suppressed);
    l = LogState{now, 0, 0};
  }
  if (l.lines >= kLogLines) {
    if (l.suppressed++ == 0)
      std::fprintf(stderr, "qv-objserver: user %u: more suppressed (at most %u lines a minute per user)\n",
                   unsigned(uid), kLogLines);
    return;
  }
  ++l.lines;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "qv-objserver: user %u: %s\n", unsigned(uid), text);
  if (logs_.size() > 4096) {
    // Users whose interval is over owe nothing: forget them.
    for (auto it = logs_.begin(); it != logs_.end();)
      it = now - it->second.since >= kLogIntervalMs && !it->second.suppressed ? logs_.erase(it) : std::next(it);
  }
}

// A line for a reply that says the user hit a limit, or that the hives
// failed: the disk is full or a hive is damaged.
void Server::noteStatus(Connection* c, const Request& q) {
  const uid_t uid = c->cred.uid;
  switch (c->lastStatus) {
    case ERROR_NOT_ENOUGH_QUOTA:
      // The hives name the limit a registry call met.
      if (const char* limit = q.op >= proto::kRegParams ? qv::hive::limitMet() : nullptr)
        note(uid, "refused a request (op %u): the user reached its limit (%s)", unsigned(q.op), limit);
      else if (q.op == proto::kRegSetValue)
        note(uid,
             "refused a request (op %u): the user's hive is as large as it may be (kernel.max_hive_bytes_per_user)",
             unsigned(q.op));
      else if (q.op == proto::kRegCreate)
        note(uid,
             "refused a request (op %u): the user holds as many handles or keys as it may "
             "(kernel.max_handles_per_user, kernel.max_keys_per_user)",
             unsigned(q.op));
      else
        note(uid,
             "refused a request (op %u): the user holds as many handles, objects or watches as it may "
             "(kernel.max_handles_per_user, kernel.max_objects_per_user, kernel.max_watches_per_user)",
             unsigned(q.op));
      break;
    case ERROR_DISK_FULL:
      note(uid, "a registry write (op %u) failed: the disk of %s is full", unsigned(q.op), opt_.registryDir.c_str());
      break;
    default:
      break;
  }
}

// The process at the other end of a new connection, or null when it is
// gone (`refusal` then says why). The kernel names the peer as it was at
// connect; on kernels without that, the pid it recorded then.
Process* Server::processOf(int fd, const ucred& cred, std::uint32_t& refusal) {
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) {
    pidfd = -1;
    if (errno == ENOPROTOOPT || errno == EINVAL) pidfd = int(::syscall(SYS_pidfd_open, cred.pid, 0));
    if (pidfd < 0 && (errno == EMFILE || errno == ENFILE)) {
      refusal = ERROR_NOT_ENOUGH_QUOTA;
      return nullptr;
    }
    if (pidfd < 0 && errno != ENOSYS) {
      refusal = ERROR_ACCESS_DENIED;
      return nullptr;
    }
  } else {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  }
  if (pidfd >= 0 && ended(pidfd)) {
    ::close(pidfd);
    refusal = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  if (auto it = procs_.find(cred.pid); it != procs_.end()) {
    Process* known = it->second.get();
    // Both alive under one pid: one process. A known one that has ended
    // but whose end is still to be read goes first.
    if (known->pidfd < 0 || !ended(known->pidfd)) {
      if (pidfd >= 0) ::close(pidfd);
      return known;
    }
    processGone(known);
  }
  auto fresh = std::make_unique<Process>();
  fresh->pid = cred.pid;
  fresh->pidfd = pidfd;
  Process* p = fresh.get();
  procs_.emplace(cred.pid, std::move(fresh));
  if (pidfd >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = static_cast<Polled*>(p);
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, pidfd, &ev);
    live_.insert(static_cast<Polled*>(p));
  }
  return p;
}

// The process ended: its connections close and its sessions end.
void Server::processGone(Process* p) {
  p->ending = true;
  for (Connection* c : std::vector<Connection*>(p->conns.begin(), p->conns.end()))
    if (p->conns.count(c)) closeConn(c);
  for (Session* s : std::vector<Session*>(p->sessions.begin(), p->sessions.end()))
    if (p->sessions.count(s)) endSession(s);
  p->ending = false;
  releaseProcess(p);
}

// A process with no connection and no session is forgotten at once.
void Server::releaseProcess(Process* p) {
  if (p->ending || !p->conns.empty() || !p->sessions.empty()) return;
  if (p->pidfd >= 0) {
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, p->pidfd, nullptr);
    ::close(p->pidfd);
    live_.erase(static_cast<Polled*>(p));
  }
  procs_.erase(p->pid);
}

void Server::refill(Rate& r) {
  const std::uint64_t now = nowMs();
  const double burst = double(limits_.connectRate);
  if (!r.at) {
    r.tokens = burst;
  } else {
    r.tokens = std::min(burst, r.tokens + double(now - r.at) * burst / 1000.0);
  }
  r.at = now;
}

void Server::serveConn(Connection* c) {
  c->parked = false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = static_cast<Polled*>(c);
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, c->fd, &ev);
}

// Serves the parked connections whose users' rate now allows them, oldest
// first; returns how long until the next may be served (-1: none waits).
int Server::admitParked() {
  int wait = -1;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    Rate& r = rates_[*it];
    refill(r);
    while (!r.parked.empty() && r.tokens >= 1) {
      r.tokens -= 1;
      Connection* c = r.parked.front();
      r.parked.pop_front();
      serveConn(c);
    }
    if (r.parked.empty()) {
      it = waiting_.erase(it);
      continue;
    }
    const int ms = int((1.0 - r.tokens) * 1000.0 / double(limits_.connectRate)) + 1;
    wait = wait < 0 ? ms : std::min(wait, ms);
    ++it;
  }
  return wait;
}

// Takes waiting connections, a batch at a time so that the clients already
// connected are served in between however fast others connect. A user's
// connections beyond its rate wait their turn unread.
void Server::accept() {
  for (int taken = 0; taken < kAcceptBatch;) {
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && spareFd_ >= 0) {
      // Out of descriptors: the waiting client is told so rather than left
      // in the queue, where it would wake the loop again at once.
      ::close(spareFd_);
      fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
          note(cred.uid, "refused a connection: the server is out of descriptors");
        refuse(fd, ERROR_NOT_ENOUGH_QUOTA);
      }
      spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd >= 0) continue;
    }
    if (fd < 0 && errno == ECONNABORTED) continue;
    if (fd < 0) return;
    ++taken;
    ucred cred{};
    socklen_t len = sizeof cred;
    // A private server serves its own user only.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (opt_.privateMode && cred.uid != ::geteuid())) {
      ::close(fd);
      continue;
    }
    if (!mayConnect(cred.uid)) {
      refuse(fd, ERROR_NOT_ENOUGH_QUOTA);
      continue;
    }
    std::uint32_t refusal = 0;
    Process* proc = processOf(fd, cred, refusal);
    if (!proc) {
      if (refusal == ERROR_ACCESS_DENIED)
        note(cred.uid, "refused a connection: process %d that made it is gone", int(cred.pid));
      else
        note(cred.uid, "refused a connection: the server is out of descriptors");
      refuse(fd, refusal);
      continue;
    }
    auto* c = new Connection;
    c->fd = fd;
    c->cred = cred;
    c->groups = peerGroups(fd);
    c->proc = proc;
    proc->conns.insert(c);
    ++usage_[cred.uid].connections;
    conns_.insert(c);
    live_.insert(static_cast<Polled*>(c));
    idleSince_ = 0;
    if (!limited(cred.uid)) {
      serveConn(c);
      continue;
    }
    Rate& r = rates_[cred.uid];
    refill(r);
    if (r.parked.empty() && r.tokens >= 1) {
      r.tokens -= 1;
      serveConn(c);
    } else {
      if (r.parked.empty() && (!r.noted || r.at - r.noted >= kLogIntervalMs)) {
        r.noted = r.at;
        note(cred.uid,
             "connects faster than %u a second (kernel.connection_rate_per_user): its connections wait "
             "their turn",
             limits_.connectRate);
      }
      c->parked = true;
      r.parked.push_back(c);
      waiting_.insert(cred.uid);
    }
  }
}

bool Server::overHandles(Session* s, std::size_t more) {
  return limited(s->uid) && usage_[s->uid].handles + more > limits_.handles;
}

void Server::dropHandles(Session* s, std::size_t n) {
  std::uint32_t& held = usage_[s->uid].handles;
  held = n > held ? 0 : held - std::uint32_t(n);
}

// A request begun and not finished within its time is dropped with its
// connection: nobody holds the server's memory by sending slowly.
void Server::expirePartial() {
  if (partial_.empty()) return;
  const std::uint64_t now = nowMs();
  for (Connection* c : std::vector<Connection*>(partial_.begin(), partial_.end())) {
    if (!live_.count(static_cast<Polled*>(c)) || now - c->partialSince < limits_.frameMs) continue;
    note(c->cred.uid, "dropped a connection of process %d: a request stalled half sent for %u ms", int(c->cred.pid),
         limits_.frameMs);
    closeConn(c);
  }
}

void Server::readFrom(Connection* c) {
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    const bool more = size_t(n) == sizeof buf;
    if (n <= 0) {
      closeConn(c);
      return;
    }
    c->in.insert(c->in.end(), buf, buf + n);
    for (;;) {
      if (c->in.size() < 4) break;
      std::uint32_t len = 0;
      proto::frameU32(c->in, 0, len);
      if (len < 4 || len > proto::kMaxFrame) {
        note(c->cred.uid, "dropped a connection of process %d: a request of %u bytes, over the largest (%u)",
             int(c->cred.pid), len, unsigned(proto::kMaxFrame));
        closeConn(c);
        return;
      }
      if (c->in.size() < 4 + size_t(len)) break;
      Request q;
      ByteReader::Span body;
      ByteReader frame(c->in);
      frame.skip(4);
      frame.bytes(len, body);
      // One request at a time: a client that sends another before its
      // answer, or anything malformed, is cut off.
      bool ok =
          c->out.empty() && !c->wait && !c->deferred && !c->queued && !c->work && !c->again && decodeRequest(body, q);
      c->in.erase(c->in.begin(), c->in.begin() + 4 + len);
      // What another thread released before this request was sent comes
      // first, even when its connection is read later.
      if (ok && c->session && q.op != proto::kReleaseAsync && !q.noReply && q.sent > c->session->asyncDone) {
        c->deferred = std::move(q);
        continue;
      }
      if (!ok)
        note(c->cred.uid,
             "dropped a connection of process %d: a malformed request, or one sent before the last "
             "was answered",
             int(c->cred.pid));
      ok = ok && handle(c, q);
      if (!ok) {
        closeConn(c);
        return;
      }
      if (!live_.count(static_cast<Polled*>(c))) return;
    }
    if (c->in.empty()) {
      if (c->in.capacity() > sizeof buf) std::vector<std::uint8_t>().swap(c->in);
      c->partialSince = 0;
      partial_.erase(c);
    } else if (!c->partialSince) {
      c->partialSince = nowMs();
      partial_.insert(c);
    }
    // What is left in the socket, epoll reports again: no read to learn it is empty.
    if (!more) return;
  }
}

bool Server::hello(Connection* c, const Request& q) {
  Session* s = nullptr;
  if (q.cookie) {
    auto it = sessions_.find(q.cookie);
    if (it != sessions_.end()) {
      // Only threads of the same process join its session.
      if (it->second->proc != c->proc || it->second->uid != c->cred.uid) {
        note(c->cred.uid, "dropped a connection of process %d: it named another process's session", int(c->cred.pid));
        return false;
      }
      s = it->second.get();
    }
  }
  if (!s && q.inherit) {
    // A child's copies of its parent's handles count as its own.
    auto it = sessions_.find(q.inherit);
    if (it != sessions_.end() && it->second->uid == c->cred.uid &&
        overHandles(it->second.get(), it->second->handles.size() + it->second->views.size())) {
      note(c->cred.uid,
           "refused a forked child's session: its parent's handles would take the user past "
           "kernel.max_handles_per_user");
      replyStatus(c, ERROR_NOT_ENOUGH_QUOTA);
      return true;
    }
  }
  if (!s && limited(c->cred.uid) && usage_[c->cred.uid].sessions >= limits_.sessions) {
    note(c->cred.uid, "refused a session: the user holds %u, its limit (kernel.max_sessions_per_user)",
         limits_.sessions);
    replyStatus(c, ERROR_NOT_ENOUGH_QUOTA);
    return true;
  }
  if (!s) {
    auto fresh = std::make_unique<Session>();
    fresh->cookie = randomId();
    fresh->pid = c->proc->pid;
    fresh->uid = c->cred.uid;
    fresh->start = qv::kobj::processStartTime(DWORD(c->proc->pid));
    // Read while the process lives, the start time is its own.
    if (c->proc->pidfd >= 0 && ended(c->proc->pidfd)) {
      note(c->cred.uid, "refused a session: process %d that connected is gone", int(c->proc->pid));
      replyStatus(c, ERROR_ACCESS_DENIED);
      return false;
    }
    fresh->token = qv::adv::tokenFor(c->cred.uid, c->cred.gid, c->groups);
    fresh->proc = c->proc;
    if (q.inherit) {
      // A forked child starts with its parent's handles, as a child of
      // fork starts with its parent's descriptors.
      auto it = sessions_.find(q.inherit);
      if (it != sessions_.end() && it->second->uid == c->cred.uid) {
        Session* parent = it->second.get();
        qv::adv::CallContext ctx;
        ctx.token = &fresh->token;
        qv::adv::ContextScope scope(&ctx);
        for (const auto& [n, e] : parent->handles) {
          HandleEntry copy = e;
          if (e.kind == proto::kKey && qv::hive::duplicateKey(e.key, &copy.key) != ERROR_SUCCESS) continue;
          fresh->handles.emplace(n, std::move(copy));
        }
        fresh->next = parent->next;
        fresh->views = parent->views;
        fresh->nextView = parent->nextView;
        usage_[fresh->uid].handles += std::uint32_t(fresh->handles.size() + fresh->views.size());
      }
    }
    s = fresh.get();
    ++usage_[s->uid].sessions;
    s->proc->sessions.insert(s);
    sessions_.emplace(s->cookie, std::move(fresh));
  }
  c->session = s;
  s->conns.insert(c);
  proto::Writer w = proto::Writer::reply(0);
  w.u64(s->cookie);
  w.u64(generation_);
  reply(c, w);
  return true;
}

bool Server::handle(Connection* c, const Request& q) {
  if (q.op == proto::kHello ? c->session != nullptr : c->session == nullptr) {
    note(c->cred.uid, "dropped a connection of process %d: a request out of order (hello)", int(c->cred.pid));
    return false;
  }
  if (q.op == proto::kHello) return hello(c, q);
  if (q.op == proto::kReleaseAsync || q.noReply) {
    Session* s = c->session;
    if (q.noReply) {
      c->muted = true;
      objectCall(c, q);
      c->muted = false;
    } else {
      auto it = s->handles.find(q.handle);
      if (it != s->handles.end() && it->second.kind == proto::kMutex) {
        KernelObjectPtr o = it->second.obj;
        if (o->owner == c && o->recursion > 0 && --o->recursion == 0) {
          releaseOwned(c, o.get(), false);
          objectChanged(o);
        }
      }
    }
    ++s->asyncDone;
    for (Connection* other : std::vector<Connection*>(s->conns.begin(), s->conns.end())) {
      if (!live_.count(static_cast<Polled*>(other)) || !other->deferred || other->deferred->sent > s->asyncDone)
        continue;
      Request next = std::move(*other->deferred);
      other->deferred.reset();
      if (!handle(other, next)) closeConn(other);
    }
    return true;
  }
  // An answer in a page the connection never asked for would never be seen.
  if (q.op == proto::kWait && q.inPage && !c->page) return false;
  // A limited user's registry calls wait for its turn: however many
  // connections it has, they share one.
  if ((q.locked || q.op > proto::kRegParams) && limited(c->cred.uid)) {
    const bool mayStartLong =
        q.op == proto::kRegDelete || q.op == proto::kRegDeleteTree || q.op == proto::kRegDeleteValue;
    c->queued = q;
    turns_.add(c->cred.uid, c, mayStartLong);
    return true;
  }
  serveRequest(c, q);
  return true;
}

void Server::serveRequest(Connection* c, const Request& q) {
  c->lastStatus = 0;
  if (q.locked)
    lockedCall(c, q);
  else if (q.op >= proto::kRegParams)
    registryCall(c, q);
  else if (q.op == proto::kWait)
    wait(c, q);
  else
    objectCall(c, q);
  if (c->fd >= 0 && c->lastStatus) noteStatus(c, q);
}

// ---- kernel objects

void Server::objectCall(Connection* c, const Request& q) {
  Session* s = c->session;
  auto entry = [&](proto::Kind kind) -> HandleEntry* {
    auto it = s->handles.find(q.handle);
    if (it == s->handles.end() || it->second.kind != kind) return nullptr;
    return &it->second;
  };
  switch (q.op) {
    case proto::kCreateMutex:
    case proto::kCreateEvent:
    case proto::kCreateMapping:
    case proto::kOpenObject: {
      const bool create = q.op != proto::kOpenObject;
      const proto::Kind kind = q.op == proto::kCreateMutex     ? proto::kMutex
                               : q.op == proto::kCreateEvent   ? proto::kEvent
                               : q.op == proto::kCreateMapping ? proto::kMapping
                                                               : proto::Kind(q.kind);
      if (overHandles(s)) return replyStatus(c, ERROR_NOT_ENOUGH_QUOTA);
      KernelObjectPtr o;
      bool existed = false;
      ACCESS_MASK granted = allRights(kind);
      auto named = q.name.empty() ? names.end() : names.find(q.name);
      if (named != names.end()) {
        KernelObject* found = named->second;
        if (found->kind != kind) return replyStatus(c, ERROR_INVALID_HANDLE);
        // Every live object is held by a handle, a view or a wait.
        o = found->self.lock();
        existed = true;
        qv::adv::ContextScope scope(&context(c));
        ACCESS_MASK want = create ? MAXIMUM_ALLOWED : mapObjectRights(kind, q.access);
        auto g = qv::adv::accessCheck(o->sd, want, allRights(kind));
        if (!g || (create && !(*g & (kind == proto::kMapping ? FILE_MAP_READ : SYNCHRONIZE))))
          return replyStatus(c, ERROR_ACCESS_DENIED);
        granted = *g;
      } else if (!create) {
        return replyStatus(c, ERROR_FILE_NOT_FOUND);
      } else {
        if (limited(s->uid) && usage_[s->uid].objects >= limits_.objects) return replyStatus(c, ERROR_NOT_ENOUGH_QUOTA);
        o = std::make_shared<KernelObject>();
        o->self = o;
        o->kind = kind;
        o->creator = s->uid;
        ++usage_[s->uid].objects;
        if (kind == proto::kMapping) ++mappings_;
        o->id = randomId();
        while (byId.count(o->id)) o->id = randomId();
        o->secret = randomId();
        o->name = q.name;
        if (q.hasSd) {
          qv::adv::Descriptor d;
          if (!qv::adv::parseSelfRelative(q.sd, d)) return replyStatus(c, ERROR_INVALID_SECURITY_DESCR);
          if (!d.owner) d.owner = s->token.user;
          o->sd = qv::adv::toSelfRelative(d);
        } else {
          o->sd = defaultDescriptor(s);
        }
        if (kind == proto::kMutex && q.flagA) {
          o->owner = c;
          o->recursion = 1;
          c->owned.insert(o.get());
        }
        if (kind == proto::kEvent) {
          o->manual = q.flagA;
          o->signaled = q.flagB;
        }
        if (kind == proto::kMapping) {
          o->fd = ::memfd_create("qv-mapping", MFD_CLOEXEC);
          if (o->fd < 0 || ::ftruncate(o->fd, off_t(q.size)) != 0) return replyStatus(c, ERROR_NOT_ENOUGH_MEMORY);
          o->size = q.size;
        }
        byId[o->id] = o.get();
        if (!o->name.empty()) names[o->name] = o.get();
      }
      int fd = -1;
      if (kind == proto::kMapping) {
        // A handle that may not write gets a descriptor that cannot.
        const bool write = granted & FILE_MAP_WRITE;
        fd = ::open(("/proc/self/fd/" + std::to_string(o->fd)).c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (fd < 0) return replyStatus(c, ERROR_NOT_ENOUGH_MEMORY);
      }
      HandleEntry e;
      e.kind = kind;
      e.obj = o;
      e.access = granted;
      const std::uint32_t n = addHandle(s, std::move(e));
      proto::Writer w = proto::Writer::reply(0);
      w.u32(n);
      if (create) w.u8(existed ? 1 : 0);
      w.u64(o->size);
      w.u64(o->id);
      w.u32(granted);
      return reply(c, w, fd);
    }
    case proto::kClose: {
      auto it = s->handles.find(q.handle);
      if (it == s->handles.end() || it->second.kind == proto::kKey) return replyStatus(c, ERROR_INVALID_HANDLE);
      s->handles.erase(it);
      dropHandles(s, 1);
      return replyStatus(c, 0);
    }
    case proto::kReleaseMutex: {
      HandleEntry* e = entry(proto::kMutex);
      if (!e) return replyStatus(c, ERROR_INVALID_HANDLE);
      KernelObjectPtr o = e->obj;
      if (o->owner != c || o->recursion == 0) return replyStatus(c, ERROR_NOT_OWNER);
      if (--o->recursion == 0) releaseOwned(c, o.get(), false);
      replyStatus(c, 0);
      if (o->recursion == 0) objectChanged(o);
      return;
    }
    case proto::kEventOp: {
      HandleEntry* e = entry(proto::kEvent);
      if (!e) return replyStatus(c, ERROR_INVALID_HANDLE);
      if (!(e->access & EVENT_MODIFY_STATE)) return replyStatus(c, ERROR_ACCESS_DENIED);
      KernelObjectPtr o = e->obj;
      replyStatus(c, 0);
      if (q.how == 0) {
        o->signaled = false;
      } else if (q.how == 1) {
        o->signaled = true;
        objectChanged(o);
      } else {
        // A pulse lets through who waits now: all of them, or one.
        for (Waiter* w : std::vector<Waiter*>(o->waiters)) {
          if (w->all) continue;
          size_t i = 0;
          while (w->objs[i] != o) ++i;
          finishWait(w, WAIT_OBJECT_0 + std::uint32_t(i));
          if (!o->manual) break;
        }
        o->signaled = false;
      }
      return;
    }
    case proto::kEventToken: {
      HandleEntry* e = entry(proto::kEvent);
      if (!e) return replyStatus(c, ERROR_INVALID_HANDLE);
      proto::Writer w = proto::Writer::reply(0);
      w.str8(hex(e->obj->id) + ":" + hex(e->obj->secret));
      return reply(c, w);
    }
    case proto::kSetByToken: {
      const std::string& t = q.text[0];
      bool known = false;
      if (t.size() == 33 && t[16] == ':') {
        std::uint64_t id = std::strtoull(t.substr(0, 16).c_str(), nullptr, 16);
        auto it = byId.find(id);
        known = it != byId.end() && it->second->kind == proto::kEvent && hex(it->second->secret) == t.substr(17) &&
                hex(id) == t.substr(0, 16);
      }
      replyStatus(c, known ? 0 : ERROR_INVALID_HANDLE);
      if (known) setByToken(t);
      return;
    }
    case proto::kViewAdd: {
      HandleEntry* e = entry(proto::kMapping);
      if (!e) return replyStatus(c, ERROR_INVALID_HANDLE);
      if (overHandles(s)) return replyStatus(c, ERROR_NOT_ENOUGH_QUOTA);
      ++usage_[s->uid].handles;
      const std::uint64_t id = s->nextView++;
      s->views[id] = e->obj;
      proto::Writer w = proto::Writer::reply(0);
      w.u64(id);
      return reply(c, w);
    }
    case proto::kViewRemove: {
      const bool removed = s->views.erase(q.view) != 0;
      if (removed) dropHandles(s, 1);
      replyStatus(c, removed ? 0 : ERROR_INVALID_ADDRESS);
      return;
    }
    case proto::kReplyPage:
      return replyPage(c);
    default:
      replyStatus(c, ERROR_INVALID_FUNCTION);
  }
}

void Server::releaseOwned(Connection* c, KernelObject* o, bool abandon) {
  o->owner = nullptr;
  o->recursion = 0;
  if (abandon) o->abandoned = true;
  c->owned.erase(o);
}

// Takes what a waiter waits for when it can be had: one object, or all.
bool Server::tryWait(Waiter* w, std::uint32_t& result) {
  auto available = [&](const KernelObjectPtr& o) {
    return o->kind == proto::kMutex ? (o->owner == nullptr || o->owner == w->conn) : o->signaled;
  };
  auto take = [&](const KernelObjectPtr& o) {
    bool abandoned = false;
    if (o->kind == proto::kMutex) {
      if (o->owner == w->conn) {
        ++o->recursion;
      } else {
        o->owner = w->conn;
        o->recursion = 1;
        abandoned = o->abandoned;
        o->abandoned = false;
        w->conn->owned.insert(o.get());
      }
    } else if (!o->manual) {
      o->signaled = false;
    }
    return abandoned;
  };
  if (w->all) {
    for (const auto& o : w->objs)
      if (!available(o)) return false;
    std::uint32_t first = WAIT_FAILED;
    for (std::uint32_t i = 0; i < w->objs.size(); ++i)
      if (take(w->objs[i]) && first == WAIT_FAILED) first = WAIT_ABANDONED_0 + i;
    result = first == WAIT_FAILED ? WAIT_OBJECT_0 : first;
    return true;
  }
  for (std::uint32_t i = 0; i < w->objs.size(); ++i) {
    if (!available(w->objs[i])) continue;
    result = (take(w->objs[i]) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
    return true;
  }
  return false;
}

void Server::finishWait(Waiter* w, std::uint32_t result) {
  for (const auto& o : w->objs) {
    auto& ws = o->waiters;
    ws.erase(std::remove(ws.begin(), ws.end(), w), ws.end());
  }
  if (w->timed) timers_.erase(w->timer);
  Connection* c = w->conn;
  c->wait = nullptr;
  std::unique_ptr<Waiter> gone(w);
  if (c->fd >= 0) answerWait(c, result);
}

void Server::answerWait(Connection* c, std::uint32_t status, std::uint32_t error) {
  if (!c->answerInPage) {
    proto::Writer r = proto::Writer::reply(status);
    if (error) r.u32(error);
    return reply(c, r);
  }
  c->answerInPage = false;
  c->lastStatus = status;
  std::uint32_t* p = c->page->words;
  __atomic_store_n(&p[proto::kPageStatus], status, __ATOMIC_RELAXED);
  __atomic_store_n(&p[proto::kPageError], error, __ATOMIC_RELAXED);
  __atomic_store_n(&p[proto::kPageSeq], ++c->page->seq, __ATOMIC_RELEASE);
  ::syscall(SYS_futex, &p[proto::kPageSeq], FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// A page that the client may map but neither resize (the seals: a client
// that truncated it would fault the server's writes) nor write: it may
// pass from one connection of a user to the next. Its memory is taken now,
// so that no later write of the server can fail.
std::unique_ptr<Page> Server::makePage() {
  auto page = std::make_unique<Page>();
  page->fd = ::memfd_create("qv-replies", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (page->fd < 0 || ::ftruncate(page->fd, off_t(proto::kReplyPageBytes)) != 0 ||
      ::fallocate(page->fd, 0, 0, off_t(proto::kReplyPageBytes)) != 0)
    return nullptr;
  void* p = ::mmap(nullptr, proto::kReplyPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, page->fd, 0);
  if (p == MAP_FAILED) return nullptr;
  page->words = static_cast<std::uint32_t*>(p);
  // Sealed after the server's own writable mapping, which the seal spares.
  if (::fcntl(page->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0)
    return nullptr;
  return page;
}

// The connection's page: made once and kept, so asking again gives the same
// page; a limited user's comes from the pages its connections had before.
void Server::replyPage(Connection* c) {
  if (!c->page) {
    const uid_t uid = c->cred.uid;
    PagePool* pool = limited(uid) ? &pages_[uid] : nullptr;
    if (pool && !pool->free.empty()) {
      c->page = std::move(pool->free.back());
      pool->free.pop_back();
    } else if (pool && pool->made >= limits_.connections) {
      return replyStatus(c, ERROR_NOT_ENOUGH_QUOTA);
    } else {
      c->page = makePage();
      if (!c->page) return replyStatus(c, ERROR_NOT_ENOUGH_MEMORY);
      ++pageFds_;
      if (pool) ++pool->made;
    }
  }
  const int fd = ::fcntl(c->page->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return replyStatus(c, ERROR_NOT_ENOUGH_MEMORY);
  proto::Writer w = proto::Writer::reply(0);
  reply(c, w, fd);
}

// Someone may now get what they wait for: first come, first served.
void Server::objectChanged(const KernelObjectPtr& o) {
  for (Waiter* w : std::vector<Waiter*>(o->waiters)) {
    std::uint32_t result;
    if (tryWait(w, result)) finishWait(w, result);
    if (o->kind == proto::kMutex && o->owner) break;
    if (o->kind == proto::kEvent && !o->signaled) break;
  }
  tellNext(o);
}

// The first waiter for a held mutex is told that it comes next, so that it
// is awake when the mutex is handed over: waking a sleeping process costs
// more than a short critical section on a virtual machine.
void Server::tellNext(const KernelObjectPtr& o) {
  if (o->kind != proto::kMutex || !o->owner || o->waiters.empty()) return;
  Waiter* w = o->waiters.front();
  Connection* c = w->conn;
  if (w->told || c->fd < 0 || !c->out.empty() || c->muted) return;
  w->told = true;
  proto::Writer soon = proto::Writer::reply(proto::kSoon);
  reply(c, soon);
}

void Server::wait(Connection* c, const Request& q) {
  Session* s = c->session;
  c->answerInPage = q.inPage && c->page;
  auto w = std::make_unique<Waiter>();
  w->conn = c;
  w->all = q.flagA;
  w->told = q.flagB;  // a quiet waiter is never told
  for (std::uint32_t h : q.handles) {
    auto it = s->handles.find(h);
    std::uint32_t err = 0;
    if (it == s->handles.end() || (it->second.kind != proto::kMutex && it->second.kind != proto::kEvent))
      err = ERROR_INVALID_HANDLE;
    else if (!(it->second.access & SYNCHRONIZE))
      err = ERROR_ACCESS_DENIED;
    else if (w->all && std::find(w->objs.begin(), w->objs.end(), it->second.obj) != w->objs.end())
      err = ERROR_INVALID_PARAMETER;
    if (err) return answerWait(c, WAIT_FAILED, err);
    w->objs.push_back(it->second.obj);
  }
  std::uint32_t result;
  if (tryWait(w.get(), result)) return answerWait(c, result);
  if (q.ms == 0) return answerWait(c, WAIT_TIMEOUT);
  Waiter* p = w.release();
  for (const auto& o : p->objs) o->waiters.push_back(p);
  if (q.ms != INFINITE) {
    p->timed = true;
    p->timer = timers_.emplace(nowMs() + q.ms, p);
  }
  c->wait = p;
  for (const auto& o : p->objs) tellNext(o);
}

void Server::expireTimers() {
  const std::uint64_t now = nowMs();
  while (!timers_.empty() && timers_.begin()->first <= now) finishWait(timers_.begin()->second, WAIT_TIMEOUT);
}

// ---- registry

void Server::registryCall(Connection* c, const Request& q) {
  Session* s = c->session;
  if (q.op == proto::kRegParams) {
    // A private server opens the hives its own user names, never the
    // machine's, which are the machine server's alone; the machine's server
    // keeps its own.
    if (opt_.privateMode)
      for (int i = 0; i < 3; ++i)
        if (inMachineRegistry(q.text[i])) return replyStatus(c, ERROR_ACCESS_DENIED);
    for (int i = 0; i < 3; ++i) c->hive[i] = q.text[i];
    c->boot = q.text[3];
    c->hasParams = true;
    c->ctx.reset();
    return replyStatus(c, 0);
  }
  HKEY key = nullptr;
  if (isPredefinedValue(q.key)) {
    key = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(q.key));
  } else {
    auto it = (q.key & ~0xFFFFFFFFull) == keyTag_ ? s->handles.find(std::uint32_t(q.key)) : s->handles.end();
    if (it == s->handles.end() || it->second.kind != proto::kKey) return replyStatus(c, ERROR_INVALID_HANDLE);
    key = it->second.key;
  }
  qv::adv::ContextScope scope(&context(c));
  qv::hive::setLimitMet(nullptr);
  const WCHAR* sub = q.hasSub ? q.name.c_str() : nullptr;
  proto::Writer w = proto::Writer::reply(0);
  auto keyReply = [&](LONG err, HKEY out, const DWORD* disposition) {
    if (err != ERROR_SUCCESS) return replyStatus(c, std::uint32_t(err));
    HandleEntry e;
    e.kind = proto::kKey;
    e.key = out;
    w.u64(keyTag_ | addHandle(s, std::move(e)));
    if (disposition) w.u32(*disposition);
    reply(c, w);
  };
  if ((q.op == proto::kRegOpen || q.op == proto::kRegCreate) && overHandles(s))
    return replyStatus(c, ERROR_NOT_ENOUGH_QUOTA);
  switch (q.op) {
    case proto::kRegOpen: {
      HKEY out = nullptr;
      LONG err = qv::hive::openKey(key, sub, q.access, &out);
      return keyReply(err, out, nullptr);
    }
    case proto::kRegCreate: {
      HKEY out = nullptr;
      DWORD disposition = 0;
      LONG err = qv::hive::createKey(key, sub, q.hasClass ? q.cls.c_str() : nullptr, q.options, q.access,
                                     q.hasSd ? &q.sd : nullptr, &out, &disposition);
      return keyReply(err, out, &disposition);
    }
    case proto::kRegClose: {
      if (isPredefinedValue(q.key)) return replyStatus(c, 0);
      if (s->handles.erase(std::uint32_t(q.key))) dropHandles(s, 1);  // known above to be of this instance
      return replyStatus(c, std::uint32_t(qv::hive::closeKey(key)));
    }
    case proto::kRegDelete:
    case proto::kRegDeleteTree: {
      // A large tree, or a key of many values, goes a part at a time,
      // others' requests answered in between.
      const bool tree = q.op == proto::kRegDeleteTree;
      LONG err = tree ? qv::hive::startDeleteTree(key, sub, c->work) : qv::hive::startDeleteKey(key, sub, c->work);
      if (err != ERROR_IO_PENDING) {
        c->work.reset();
        return replyStatus(c, std::uint32_t(err));
      }
      workBegun(c);
      return;
    }
    case proto::kRegGetValue: {
      DWORD type = 0;
      Bytes data;
      LONG err = qv::hive::getValue(key, q.name, type, data);
      if (err) return replyStatus(c, std::uint32_t(err));
      w.u32(type);
      w.bytes(data);
      return reply(c, w);
    }
    case proto::kRegSetValue: {
      // A large value goes in two parts: the log copied in, then the write.
      LONG err = qv::hive::setValuePart(key, q.name, q.type, q.data.data(), DWORD(q.data.size()), askedAgain_);
      if (err == ERROR_IO_PENDING) {
        c->again = q;
        workBegun(c);
        return;
      }
      return replyStatus(c, std::uint32_t(err));
    }
    case proto::kRegDeleteValue: {
      // What a large value took goes back to the disk a part at a time.
      LONG err = qv::hive::startDeleteValue(key, q.name, c->work);
      if (err != ERROR_IO_PENDING) {
        c->work.reset();
        return replyStatus(c, std::uint32_t(err));
      }
      workBegun(c);
      return;
    }
    case proto::kRegEnumKey:
    case proto::kRegEnumValue: {
      qv::adv::Entry e;
      // A walk to a far index goes on a part at a time, others' requests
      // answered in between; a new request walks only briefly at first.
      const auto budget = askedAgain_ ? kListingStep : kListingFirstStep;
      LONG err = q.op == proto::kRegEnumKey ? qv::hive::enumKeyPart(key, q.index, e, budget)
                                            : qv::hive::enumValuePart(key, q.index, e, budget);
      if (err == ERROR_IO_PENDING) {
        c->again = q;
        workBegun(c);
        return;
      }
      if (err) return replyStatus(c, std::uint32_t(err));
      w.str16(e.name);
      if (q.op == proto::kRegEnumKey) {
        w.bytes(e.cls);
        w.u64(std::uint64_t(e.mtime));
      } else {
        w.u32(e.type);
        w.bytes(e.data);
      }
      return reply(c, w);
    }
    case proto::kRegQueryInfo: {
      qv::adv::Info info;
      LONG err = qv::hive::queryInfo(key, info);
      if (err) return replyStatus(c, std::uint32_t(err));
      w.bytes(info.cls);
      for (DWORD v : {info.subKeys, info.maxSubKeyLen, info.maxClassLen, info.values, info.maxValueNameLen,
                      info.maxValueLen, info.sdLen})
        w.u32(v);
      w.u64(std::uint64_t(info.mtime));
      return reply(c, w);
    }
    case proto::kRegWatch: {
      auto it = s->handles.find(q.handle);
      if (it == s->handles.end() || it->second.kind != proto::kEvent) return replyStatus(c, ERROR_INVALID_HANDLE);
      const KernelObjectPtr& ev = it->second.obj;
      return replyStatus(c,
                         std::uint32_t(qv::hive::watch(key, q.flagA, q.filter, hex(ev->id) + ":" + hex(ev->secret))));
    }
    case proto::kRegSetSecurity:
      return replyStatus(c, std::uint32_t(qv::hive::setKeySecurity(key, q.info, q.sd)));
    case proto::kRegGetSecurity: {
      Bytes sd;
      LONG err = qv::hive::getKeySecurity(key, q.info, sd);
      if (err) return replyStatus(c, std::uint32_t(err));
      w.bytes(sd);
      return reply(c, w);
    }
    default:
      replyStatus(c, ERROR_INVALID_FUNCTION);
  }
}

// A registry call under a mutex, as a wait of no time, the call and a
// release would make it; a mutex that is not to be had leaves the call
// undone, for the client to take the mutex the usual way. When the call
// fails, the mutex taken for it stays the client's: the client knows so
// from the status, and retries under it.
void Server::lockedCall(Connection* c, const Request& q) {
  Session* s = c->session;
  auto it = s->handles.find(q.lock);
  if (it == s->handles.end() || it->second.kind != proto::kMutex || !(it->second.access & SYNCHRONIZE))
    return replyStatus(c, proto::kNotTaken);
  KernelObjectPtr o = it->second.obj;
  if (o->owner == c) return registryCall(c, q);
  if (o->owner || o->abandoned) return replyStatus(c, proto::kNotTaken);
  o->owner = c;
  o->recursion = 1;
  c->owned.insert(o.get());
  registryCall(c, q);
  // A long call goes a part at a time like any other, the mutex held to
  // its end.
  if (c->work || c->again) {
    c->lockedFor = std::move(o);
    return;
  }
  lockedCallDone(c, o);
}

// A call that failed keeps the mutex, for the client's retries under it.
void Server::lockedCallDone(Connection* c, const KernelObjectPtr& o) {
  if (c->lastStatus != 0 || o->owner != c) return;
  releaseOwned(c, o.get(), false);
  objectChanged(o);
}

// ---- ends

void Server::closeConn(Connection* c) {
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd, nullptr);
  ::close(c->fd);
  c->fd = -1;
  if (c->outFd >= 0) ::close(c->outFd);
  if (c->page && limited(c->cred.uid)) {
    pages_[c->cred.uid].free.push_back(std::move(c->page));
  } else if (c->page) {
    c->page.reset();
    --pageFds_;
  }
  if (c->wait) {
    Waiter* w = c->wait;
    for (const auto& o : w->objs) {
      auto& ws = o->waiters;
      ws.erase(std::remove(ws.begin(), ws.end(), w), ws.end());
    }
    if (w->timed) timers_.erase(w->timer);
    delete w;
    c->wait = nullptr;
  }
  // The thread that owned these is gone: the next waiter learns so.
  std::vector<KernelObjectPtr> freed;
  for (KernelObject* o : std::vector<KernelObject*>(c->owned.begin(), c->owned.end())) {
    freed.push_back(o->self.lock());
    releaseOwned(c, o, true);
  }
  Session* s = c->session;
  Process* p = c->proc;
  conns_.erase(c);
  partial_.erase(c);
  if (c->work || c->again || c->queued || c->inTurn) turns_.remove(c);
  // What its long work held goes back to the system once the server is idle.
  if (c->work) trimWanted_ = true;
  c->lockedFor.reset();
  if (c->parked) {
    auto& parked = rates_[c->cred.uid].parked;
    parked.erase(std::remove(parked.begin(), parked.end(), c), parked.end());
  }
  if (auto u = usage_.find(c->cred.uid); u != usage_.end() && u->second.connections > 0) --u->second.connections;
  if (c->in.capacity() + c->out.capacity() > (1u << 20)) trimWanted_ = true;
  live_.erase(static_cast<Polled*>(c));
  if (s) s->conns.erase(c);
  if (p) p->conns.erase(c);
  delete c;
  for (const auto& o : freed)
    if (o) objectChanged(o);
  // A session with no connection left ends at once when it holds nothing,
  // and with its process otherwise (or at once when its end cannot be known).
  // Ending it may free the process too, so the process is held until then.
  const bool hold = p && !p->ending;
  if (hold) p->ending = true;
  if (s && !s->ending && s->conns.empty() &&
      ((s->handles.empty() && s->views.empty()) || !s->proc || s->proc->pidfd < 0))
    endSession(s);
  if (hold) {
    p->ending = false;
    releaseProcess(p);
  }
}

void Server::endSession(Session* s) {
  s->ending = true;
  for (Connection* c : std::vector<Connection*>(s->conns.begin(), s->conns.end())) closeConn(c);
  {
    qv::adv::CallContext ctx;
    ctx.token = &s->token;
    qv::adv::ContextScope scope(&ctx);
    for (auto& [n, e] : s->handles)
      if (e.kind == proto::kKey) qv::hive::closeKey(e.key);
  }
  const std::size_t held = s->handles.size() + s->views.size();
  dropHandles(s, held);
  // Many sessions gone, or one that held much: give the memory back when idle.
  if (held > 1024 || ++endedSinceTrim_ >= 1024) {
    trimWanted_ = true;
    endedSinceTrim_ = 0;
  }
  if (auto u = usage_.find(s->uid); u != usage_.end()) {
    if (u->second.sessions > 0) --u->second.sessions;
    if (!u->second.connections && !u->second.handles && !u->second.objects && !u->second.sessions) usage_.erase(u);
  }
  Process* p = s->proc;
  if (p) p->sessions.erase(s);
  auto owned = std::move(sessions_.at(s->cookie));
  sessions_.erase(s->cookie);
  owned.reset();  // handles and views go, and with the last of them the objects
  if (p) releaseProcess(p);
}

// Long work begun outside its user's turn (root's, served at once) joins
// its user's line; within a turn, the line takes it back by itself.
void Server::workBegun(Connection* c) {
  if (!c->inTurn) turns_.addInFlight(c->cred.uid, c);
}

void Server::serveTurns() {
  turns_.round([this](void* item) { return serveTurn(static_cast<Connection*>(item)); });
}

// A request that waited for its user's turn, or the next part of long
// work; true while work remains.
bool Server::serveTurn(Connection* c) {
  c->inTurn = true;
  if (c->queued) {
    Request q = std::move(*c->queued);
    c->queued.reset();
    serveRequest(c, q);
  } else if (c->again) {
    Request q = std::move(*c->again);
    c->again.reset();
    askedAgain_ = true;
    registryCall(c, q);
    askedAgain_ = false;
  } else if (c->work) {
    LONG err;
    {
      qv::adv::ContextScope scope(&context(c));
      err = qv::hive::continueDeleteTree(c->work);
    }
    if (err != ERROR_IO_PENDING) {
      c->work.reset();
      // What the work held goes back to the system once the server is idle.
      trimWanted_ = true;
      replyStatus(c, std::uint32_t(err));
    }
  }
  if (!live_.count(static_cast<Polled*>(c))) return false;
  c->inTurn = false;
  if (c->work || c->again) return true;
  if (c->lockedFor) {
    KernelObjectPtr o = std::move(c->lockedFor);
    lockedCallDone(c, o);
  }
  return false;
}

int Server::run(int listenFd) {
  gServer = this;
  generation_ = randomId();
  // A tag of all ones would make handles look like the predefined keys.
  std::uint64_t tag = generation_ & 0x7FFFFFFFu;
  keyTag_ = (tag ? tag : 1) << 32;
  qv::hive::setSignalHook(signalHook);
  qv::hive::setDamageHook(damageHook);
  listen_ = listenFd;
  // As many descriptors as the system lets this process have.
  rlimit fds{};
  if (::getrlimit(RLIMIT_NOFILE, &fds) == 0) {
    if (fds.rlim_cur < fds.rlim_max) {
      fds.rlim_cur = fds.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &fds);
      ::getrlimit(RLIMIT_NOFILE, &fds);
    }
    maxFds_ = fds.rlim_cur > 1u << 20 ? 1 << 20 : int(fds.rlim_cur);
  }
  spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, listen_, &ev);
  idleSince_ = nowMs();
  std::uint64_t spinUntil = 0;
  std::uint32_t paidShare = 256, spells = 0;
  bool polling = false;  // in a poll that decides the estimate
  while (!stop_) {
    int timeout = -1;
    if (!timers_.empty()) {
      std::uint64_t now = nowMs(), at = timers_.begin()->first;
      timeout = at <= now ? 0 : int(std::min<std::uint64_t>(at - now, 60000));
    }
    if (opt_.privateMode) timeout = timeout < 0 ? 500 : std::min(timeout, 500);
    if (!partial_.empty()) timeout = timeout < 0 ? int(limits_.frameMs) : std::min(timeout, int(limits_.frameMs));
    if (trimWanted_) timeout = timeout < 0 ? 100 : std::min(timeout, 100);
    if (const int parked = admitParked(); parked >= 0) timeout = timeout < 0 ? parked : std::min(timeout, parked);
    if (!turns_.empty()) timeout = 0;
    if (spinUntil && nowNs() < spinUntil) {
      timeout = 0;
    } else if (spinUntil) {
      spinUntil = 0;
      if (polling) paidShare -= paidShare / 8;  // polled for nothing
      polling = false;
    }
    epoll_event events[64];
    int n = ::epoll_wait(ep_, events, 64, timeout);
    if (n < 0 && errno != EINTR) return 1;
    if (n > 0) {
      if (polling) paidShare += (256 - paidShare) / 8;
      polling = paidShare >= kSpinPaysShare || ++spells % kPollAgainEvery == 0;
      spinUntil = polling ? nowNs() + kSpinNs : 0;
    }
    for (int i = 0; i < n; ++i) {
      auto* p = static_cast<Polled*>(events[i].data.ptr);
      if (!p) {
        accept();
        continue;
      }
      if (!live_.count(p)) continue;  // ended by an earlier event of this round
      if (p->type == 2) {
        // Its address may be a newer process's, made this round.
        auto* proc = static_cast<Process*>(p);
        if (ended(proc->pidfd)) processGone(proc);
        continue;
      }
      auto* c = static_cast<Connection*>(p);
      if (events[i].events & EPOLLOUT) writeOut(c);
      if (live_.count(p) && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) readFrom(c);
    }
    expireTimers();
    expirePartial();
    serveTurns();
    if (n == 0 && trimWanted_) {
      // Idle after much was freed: the memory goes back to the system.
      trimWanted_ = false;
      ::malloc_trim(0);
    }
    if (opt_.privateMode) {
      if (!conns_.empty() || !sessions_.empty()) {
        idleSince_ = 0;
      } else if (idleSince_ == 0) {
        idleSince_ = nowMs();
      } else if (nowMs() - idleSince_ >= opt_.idleMs) {
        break;
      }
    }
  }
  return 0;
}

}  // namespace

std::uint64_t randomId() {
  std::uint64_t v = 0;
  while (v == 0) {
    ssize_t n = ::getrandom(&v, sizeof v, 0);
    if (n >= 0 || errno == EINTR) continue;
    std::fprintf(stderr, "qv-objserver: no random source: %s\n", std::strerror(errno));
    std::abort();
  }
  return v;
}

int serve(const Options& options, int listenFd) {
  Server server(options);
  return server.run(listenFd);
}

}  // namespace qv::objserver
