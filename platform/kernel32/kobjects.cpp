// Kernel objects in POSIX shared memory. Every named object is one file
// "/<namespace>.n.<escaped name>" holding a header page (kind, a robust
// process-shared lock, the open handles and views of each process, a
// generation) followed, for file mappings, by the data.
// Mutexes are robust recursive process-shared pthread mutexes; events are a
// few words under the header lock with a futex to sleep on.
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "qv/kobject.h"
#include "qv/settings.h"

namespace {

using namespace qv::k32;

constexpr std::uint32_t kSharedMagic = 0x51564b4fu;  // "QVKO"
constexpr std::uint32_t kHandleMagic = 0x51564b48u;  // "QVKH"
constexpr size_t kPage = 4096;
constexpr size_t kMaxNameChars = MAX_PATH;
constexpr size_t kCacheLimit = 256;

enum class Kind : std::uint32_t { Mutex = 1, Event = 2, Mapping = 3, Process = 4 };

struct EventState {
  std::uint32_t manual;
  std::uint32_t signaled;
  std::uint32_t waiters;
  std::uint32_t tickets;  // waiters a pulse of an auto-reset event may still release
  std::uint64_t pulseEpoch;
  std::uint32_t futex;  // bumped on every set or pulse; waiters sleep on it
};

struct UserSlot {
  std::uint32_t pid;
  std::uint32_t count;
};
constexpr size_t kUserSlots = 320;

struct SharedHeader {
  std::uint32_t magic;
  std::uint32_t kind;
  std::uint32_t ready;  // set last by the creator
  std::uint32_t pad;
  pthread_mutex_t lock;  // guards everything below
  std::uint64_t generation;
  std::uint64_t dataSize;  // file mappings
  pthread_mutex_t mutex;   // the mutex object itself
  // Who holds `mutex`, written only by its owner.
  std::uint32_t ownerPid;
  std::uint32_t ownerTid;
  std::uint32_t recursion;
  EventState event;
  // Open handles and views per process, so that those of a process that
  // ended without closing them stop counting.
  std::uint32_t overflow;  // users beyond the slots; never reclaimed
  UserSlot slots[kUserSlots];
};
static_assert(sizeof(SharedHeader) <= kPage);

std::uint32_t loadAcquire(std::uint32_t& v) {
  return std::atomic_ref<std::uint32_t>(v).load(std::memory_order_acquire);
}

long futexWait(std::uint32_t* addr, std::uint32_t val, const timespec* rel) {
  return ::syscall(SYS_futex, addr, FUTEX_WAIT, val, rel, nullptr, 0);
}
void futexWakeAll(std::uint32_t* addr) { ::syscall(SYS_futex, addr, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

void initMutex(pthread_mutex_t* m, bool recursive) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  if (recursive) pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
}

// The header lock is held only for a few instructions; a holder that died
// leaves consistent enough data behind.
class HeaderLock {
 public:
  explicit HeaderLock(SharedHeader* h) : h_(h) {
    if (pthread_mutex_lock(&h_->lock) == EOWNERDEAD) pthread_mutex_consistent(&h_->lock);
  }
  ~HeaderLock() { pthread_mutex_unlock(&h_->lock); }
  HeaderLock(const HeaderLock&) = delete;
  HeaderLock& operator=(const HeaderLock&) = delete;

 private:
  SharedHeader* h_;
};

// getpid() is a system call each time; the id changes only in a forked child.
std::atomic<pid_t> gPid{0};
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

// The user count helpers run under the header lock.
void addUser(SharedHeader* h) {
  const auto self = selfPid();
  UserSlot* free = nullptr;
  for (auto& slot : h->slots) {
    if (slot.count > 0 && slot.pid == self) {
      ++slot.count;
      return;
    }
    if (slot.count == 0 && !free) free = &slot;
  }
  if (free) {
    free->pid = self;
    free->count = 1;
  } else {
    ++h->overflow;
  }
}

void removeUser(SharedHeader* h) {
  const auto self = selfPid();
  for (auto& slot : h->slots)
    if (slot.count > 0 && slot.pid == self) {
      if (--slot.count == 0) slot.pid = 0;
      return;
    }
  // A forked child closing what its parent opened has no slot of its own.
  if (h->overflow > 0) --h->overflow;
}

// True while some live process holds the object; slots of processes that
// are gone are cleared on the way.
bool hasUsers(SharedHeader* h) {
  if (h->overflow > 0) return true;
  const auto self = selfPid();
  for (auto& slot : h->slots) {
    if (slot.count == 0) continue;
    if (slot.pid == self) return true;
    if (::kill(static_cast<pid_t>(slot.pid), 0) == 0 || errno == EPERM) return true;
    slot.count = 0;
    slot.pid = 0;
  }
  return false;
}

std::uint64_t freshGeneration() {
  static std::atomic<std::uint64_t> counter{0};
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::uint64_t g = static_cast<std::uint64_t>(ts.tv_sec) * 1000000007ull + static_cast<std::uint64_t>(ts.tv_nsec);
  g ^= static_cast<std::uint64_t>(::getpid()) << 40;
  g += counter.fetch_add(0x9E3779B97F4A7C15ull);
  return g ? g : 1;
}

// One mapping of a shared object in this process.
struct Segment {
  std::string name;  // shared-memory name, "" when private to the process
  SharedHeader* header = nullptr;
  size_t length = 0;
  bool anonymous = false;  // unnamed event: its file goes when it is closed
  int fd = -1;             // kept open to tell cheaply whether the file was removed

  unsigned char* data() const { return reinterpret_cast<unsigned char*>(header) + kPage; }
  ~Segment();
};

using SegmentPtr = std::shared_ptr<Segment>;

// A mutex that a thread of this process still holds sits on that thread's
// robust list, which the C library walks: its memory must stay mapped.
Segment::~Segment() {
  bool held = header && header->kind == static_cast<std::uint32_t>(Kind::Mutex) &&
              std::atomic_ref<std::uint32_t>(header->ownerPid).load(std::memory_order_relaxed) == selfPid() &&
              std::atomic_ref<std::uint32_t>(header->recursion).load(std::memory_order_relaxed) > 0;
  if (header && !held) ::munmap(header, length);
  if (fd >= 0) ::close(fd);
}

// Named segments stay mapped while used, and a few more besides, so that
// the open-wait-release-close of a lock costs no system call.
struct Cache {
  std::mutex lock;
  std::unordered_map<std::string, SegmentPtr> byName;
};

Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

void trimCache(Cache& c) {
  if (c.byName.size() <= kCacheLimit) return;
  for (auto it = c.byName.begin(); it != c.byName.end() && c.byName.size() > kCacheLimit / 2;) {
    if (it->second.use_count() == 1)
      it = c.byName.erase(it);
    else
      ++it;
  }
}

size_t roundPage(size_t n) { return (n + kPage - 1) / kPage * kPage; }

SegmentPtr mapFd(int fd, const std::string& name, size_t length) {
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  auto seg = std::make_shared<Segment>();
  seg->name = name;
  seg->header = static_cast<SharedHeader*>(p);
  seg->length = length;
  return seg;
}

void initHeader(SharedHeader* h, Kind kind, std::uint64_t dataSize) {
  h->magic = kSharedMagic;
  h->kind = static_cast<std::uint32_t>(kind);
  initMutex(&h->lock, false);
  h->overflow = 0;
  std::memset(h->slots, 0, sizeof h->slots);
  h->generation = freshGeneration();
  h->dataSize = dataSize;
  if (kind == Kind::Mutex) initMutex(&h->mutex, true);
  std::memset(&h->event, 0, sizeof h->event);
}

void publish(SharedHeader* h) { std::atomic_ref<std::uint32_t>(h->ready).store(1, std::memory_order_release); }

SegmentPtr privateSegment(Kind kind, std::uint64_t dataSize) {
  size_t length = kPage + roundPage(static_cast<size_t>(dataSize));
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto seg = std::make_shared<Segment>();
  seg->header = static_cast<SharedHeader*>(p);
  seg->length = length;
  initHeader(seg->header, kind, dataSize);
  publish(seg->header);
  return seg;
}

DWORD errnoToError(int e) {
  switch (e) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM:
    case ENOSPC:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
      return ERROR_OUTOFMEMORY;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// Maps the shared file `name`, creating it when `create` is set (with
// `dataSize` bytes of data). The file is sized and filled in under an
// advisory lock, by whoever comes first; a creator that died half-way is
// replaced by the next one. `err` tells why nothing came back.
SegmentPtr mapShared(const std::string& name, Kind kind, std::uint64_t dataSize, bool create, DWORD& err) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0) {
      err = errnoToError(errno);
      return nullptr;
    }
    int r;
    do {
      r = ::flock(fd, LOCK_EX);
    } while (r != 0 && errno == EINTR);
    struct stat st {};
    if (r != 0 || ::fstat(fd, &st) != 0) {
      err = ERROR_GEN_FAILURE;
      ::close(fd);
      return nullptr;
    }
    if (st.st_nlink == 0) {  // removed while we waited: take the new one
      ::close(fd);
      continue;
    }
    SegmentPtr seg;
    size_t size = static_cast<size_t>(st.st_size);
    if (size >= kPage) {
      seg = mapFd(fd, name, size);
      if (!seg) {
        err = ERROR_NOT_ENOUGH_MEMORY;
        ::close(fd);
        return nullptr;
      }
      if (loadAcquire(seg->header->ready) && seg->header->magic != kSharedMagic) {
        err = ERROR_INVALID_HANDLE;  // not one of ours
        ::close(fd);
        return nullptr;
      }
    }
    if (!seg || !loadAcquire(seg->header->ready)) {
      if (!create) {
        err = ERROR_FILE_NOT_FOUND;
        ::close(fd);
        return nullptr;
      }
      size_t length = std::max(size, kPage + roundPage(static_cast<size_t>(dataSize)));
      if (length != size) {
        seg.reset();
        if (::ftruncate(fd, static_cast<off_t>(length)) != 0 || !(seg = mapFd(fd, name, length))) {
          err = errnoToError(errno);
          ::close(fd);
          return nullptr;
        }
      }
      initHeader(seg->header, kind, dataSize);
      publish(seg->header);
    }
    ::flock(fd, LOCK_UN);
    seg->fd = fd;
    return seg;
  }
  err = ERROR_GEN_FAILURE;
  return nullptr;
}

// A kernel object as a handle points at it.
struct Object {
  std::uint32_t magic = kHandleMagic;
  Kind kind;
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() { magic = 0; }
};

// A handle on a shared segment; it counts as one user while open.
struct SharedObject : Object {
  SegmentPtr seg;
  SharedObject(Kind k, SegmentPtr s) : Object(k), seg(std::move(s)) {}
  ~SharedObject() override;
};

struct ProcessObject : Object {
  DWORD pid;
  std::uint64_t start;
  ProcessObject(DWORD p, std::uint64_t s) : Object(Kind::Process), pid(p), start(s) {}
};

void dropUser(const SegmentPtr& seg) {
  bool unlink = false;
  {
    HeaderLock g(seg->header);
    removeUser(seg->header);
    if (seg->anonymous && !hasUsers(seg->header)) {
      seg->header->generation = 0;
      unlink = true;
    }
  }
  if (unlink) {
    ::shm_unlink(seg->name.c_str());
    Cache& c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    c.byName.erase(seg->name);
  }
}

SharedObject::~SharedObject() {
  if (seg) dropUser(seg);
}

struct HandleTable {
  std::mutex lock;
  std::unordered_map<const void*, std::shared_ptr<Object>> objects;
  std::multimap<const void*, SegmentPtr> views;
};

HandleTable& table() {
  static HandleTable* t = new HandleTable;
  return *t;
}

// A child forked while another thread held one of these locks would hang.
void atforkPrepare() {
  cache().lock.lock();
  table().lock.lock();
}
void atforkRelease() {
  table().lock.unlock();
  cache().lock.unlock();
}
void atforkChild() {
  gPid.store(::getpid());
  forgetThreadId();
  atforkRelease();
}
[[maybe_unused]] const bool kAtfork = [] {
  pthread_atfork(atforkPrepare, atforkRelease, atforkChild);
  return true;
}();

HANDLE addHandle(std::shared_ptr<Object> obj) {
  HandleTable& t = table();
  const void* key = obj.get();
  std::lock_guard<std::mutex> g(t.lock);
  t.objects.emplace(key, std::move(obj));
  return const_cast<void*>(key);
}

std::shared_ptr<Object> lookup(HANDLE h) {
  if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
  HandleTable& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.objects.find(h);
  return it == t.objects.end() ? nullptr : it->second;
}

template <typename T>
std::shared_ptr<T> lookupAs(HANDLE h, Kind kind) {
  auto obj = lookup(h);
  if (!obj || obj->kind != kind) return nullptr;
  return std::static_pointer_cast<T>(obj);
}

// ---- names ----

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

std::uint64_t fnv1a(std::string_view s, std::uint64_t seed) {
  std::uint64_t h = seed;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string escapedName(std::u16string_view name) {
  std::string utf8 = utf16ToUtf8(stripPrefix(name));
  std::string out;
  for (unsigned char c : utf8) {
    if (c == '/' || c == '\\' || c == '%' || c < 0x20 || c == 0x7F) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Kind of object a call names, a nameless one, or a bad name.
enum class NameCheck { Named, Unnamed, Bad };

NameCheck checkName(std::u16string_view name) {
  if (name.empty()) return NameCheck::Unnamed;
  if (name.size() > kMaxNameChars) return NameCheck::Bad;
  return NameCheck::Named;
}

std::u16string wideName(LPCSTR s) { return latin1ToUtf16(view(s)); }
std::u16string wideName(LPCWSTR s) { return std::u16string(view(s)); }

// ---- create and open ----

struct Attached {
  SegmentPtr seg;
  bool existed = false;
};

// Whether the name still leads to the file this process has mapped; the
// file of an unused object may have been removed and made again.
bool stillNamed(const Segment& seg) {
  struct stat st {};
  return seg.fd >= 0 && ::fstat(seg.fd, &st) == 0 && st.st_nlink > 0;
}

// Attaches to the named object, counting one more user. A file whose users
// all went away stands for an object that no longer exists: opening it
// fails, creating it starts a new generation.
bool attachNamed(const std::string& shmName, Kind kind, bool create, std::uint64_t dataSize, Attached& out,
                 const std::function<void(SharedHeader*, Segment*)>& fresh) {
  Cache& c = cache();
  SegmentPtr seg;
  {
    std::lock_guard<std::mutex> g(c.lock);
    auto it = c.byName.find(shmName);
    if (it != c.byName.end()) seg = it->second;
  }
  if (!seg) {
    DWORD err = ERROR_GEN_FAILURE;
    seg = mapShared(shmName, kind, dataSize, create, err);
    if (!seg) {
      SetLastError(err);
      return false;
    }
    std::lock_guard<std::mutex> g(c.lock);
    auto [it, inserted] = c.byName.emplace(shmName, seg);
    if (!inserted) seg = it->second;  // another thread mapped it first
    trimCache(c);
  }
  for (;;) {
    SharedHeader* h = seg->header;
    if (h->kind != static_cast<std::uint32_t>(kind)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    bool stale = false;
    {
      HeaderLock g(h);
      const bool used = hasUsers(h);
      if (!used && !stillNamed(*seg)) {
        stale = true;
      } else if (!used) {
        if (!create) {
          SetLastError(ERROR_FILE_NOT_FOUND);
          return false;
        }
        // A new mapping larger than the old file: grow the file first.
        if (kind != Kind::Mapping || kPage + roundPage(static_cast<size_t>(dataSize)) <= seg->length) {
          h->generation = h->generation + 1 ? h->generation + 1 : 1;
          if (kind == Kind::Mapping) {
            h->dataSize = dataSize;
            std::memset(seg->data(), 0, seg->length - kPage);
          }
          fresh(h, seg.get());
          addUser(h);
          out.seg = seg;
          out.existed = false;
          return true;
        }
      } else {
        // Unless another process grew it, this mapping is large enough.
        if (kind != Kind::Mapping || kPage + roundPage(static_cast<size_t>(h->dataSize)) <= seg->length) {
          addUser(h);
          out.seg = seg;
          out.existed = true;
          return true;
        }
      }
    }
    if (stale) {
      {
        std::lock_guard<std::mutex> g(c.lock);
        auto it = c.byName.find(shmName);
        if (it != c.byName.end() && it->second == seg) c.byName.erase(it);
      }
      DWORD err = ERROR_GEN_FAILURE;
      SegmentPtr again = mapShared(shmName, kind, dataSize, create, err);
      if (!again) {
        SetLastError(err);
        return false;
      }
      std::lock_guard<std::mutex> g(c.lock);
      auto [it, inserted] = c.byName.emplace(shmName, again);
      seg = inserted ? again : it->second;
      continue;
    }
    // Map the file again at its (new) size; old views keep the old mapping.
    int fd = ::shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      SetLastError(errnoToError(errno));
      return false;
    }
    size_t want = kPage + roundPage(static_cast<size_t>(std::max<std::uint64_t>(dataSize, h->dataSize)));
    struct stat st {};
    if (::fstat(fd, &st) != 0 ||
        (static_cast<size_t>(st.st_size) < want && ::ftruncate(fd, static_cast<off_t>(want)) != 0)) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      ::close(fd);
      return false;
    }
    SegmentPtr bigger = mapFd(fd, shmName, std::max(want, static_cast<size_t>(st.st_size)));
    if (bigger)
      bigger->fd = fd;
    else
      ::close(fd);
    if (!bigger) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
    {
      std::lock_guard<std::mutex> g(c.lock);
      c.byName[shmName] = bigger;
    }
    seg = bigger;
  }
}

void initEvent(SharedHeader* h, BOOL manual, BOOL initial) {
  std::memset(&h->event, 0, sizeof h->event);
  h->event.manual = manual ? 1 : 0;
  h->event.signaled = initial ? 1 : 0;
}

std::atomic<std::uint64_t> gAnonCounter{0};

// Files of unnamed events whose process ended without closing them; nobody
// can reach those events any more. Looked for once per namespace.
void sweepDeadAnonymousEvents(const std::string& ns) {
  static std::mutex lock;
  static std::set<std::string> swept;
  {
    std::lock_guard<std::mutex> g(lock);
    if (!swept.insert(ns).second) return;
  }
  DIR* dir = ::opendir("/dev/shm");
  if (!dir) return;
  const std::string prefix = ns + ".a.";
  std::vector<std::string> dead;
  while (dirent* e = ::readdir(dir)) {
    std::string file = e->d_name;
    if (file.compare(0, prefix.size(), prefix) != 0) continue;
    unsigned pid = 0;
    unsigned long long start = 0, counter = 0;
    if (std::sscanf(file.c_str() + prefix.size(), "%u.%llu.%llu", &pid, &start, &counter) != 3) continue;
    if (!qv::kobj::processAlive(pid, start)) dead.push_back("/" + file);
  }
  ::closedir(dir);
  for (const auto& name : dead) ::shm_unlink(name.c_str());
}

std::string anonymousEventName() {
  const std::string ns = qv::kobj::objectNamespace();
  sweepDeadAnonymousEvents(ns);
  const std::uint64_t start = qv::kobj::processStartTime(selfPid());
  char buf[96];
  std::snprintf(buf, sizeof buf, ".a.%u.%llu.%llu", selfPid(), static_cast<unsigned long long>(start),
                static_cast<unsigned long long>(gAnonCounter.fetch_add(1)));
  return "/" + ns + buf;
}

DWORD waitMutex(SharedHeader* h, DWORD ms);

HANDLE createMutex(const std::u16string& name, BOOL initialOwner) {
  NameCheck nc = checkName(name);
  if (nc == NameCheck::Bad) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  Attached a;
  if (nc == NameCheck::Unnamed) {
    a.seg = privateSegment(Kind::Mutex, 0);
    if (!a.seg) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    addUser(a.seg->header);
  } else if (!attachNamed(qv::kobj::sharedObjectName(name), Kind::Mutex, true, 0, a, [](SharedHeader*, Segment*) {})) {
    return nullptr;
  }
  if (initialOwner && !a.existed) waitMutex(a.seg->header, INFINITE);
  HANDLE h = addHandle(std::make_shared<SharedObject>(Kind::Mutex, a.seg));
  SetLastError(a.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE openNamed(const std::u16string& name, Kind kind) {
  NameCheck nc = checkName(name);
  if (nc != NameCheck::Named) {
    SetLastError(nc == NameCheck::Bad ? ERROR_FILENAME_EXCED_RANGE : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Attached a;
  if (!attachNamed(qv::kobj::sharedObjectName(name), kind, false, 0, a, [](SharedHeader*, Segment*) {})) return nullptr;
  SetLastError(ERROR_SUCCESS);
  return addHandle(std::make_shared<SharedObject>(kind, a.seg));
}

HANDLE createEvent(const std::u16string& name, BOOL manual, BOOL initial) {
  NameCheck nc = checkName(name);
  if (nc == NameCheck::Bad) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  Attached a;
  if (nc == NameCheck::Unnamed) {
    // Unnamed events still get a file, so that a token reaches them.
    std::string shmName = anonymousEventName();
    DWORD err = ERROR_GEN_FAILURE;
    a.seg = mapShared(shmName, Kind::Event, 0, true, err);
    if (!a.seg) {
      SetLastError(err);
      return nullptr;
    }
    a.seg->anonymous = true;
    initEvent(a.seg->header, manual, initial);
    addUser(a.seg->header);
    Cache& c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    c.byName[shmName] = a.seg;
  } else if (!attachNamed(qv::kobj::sharedObjectName(name), Kind::Event, true, 0, a,
                          [&](SharedHeader* h, Segment*) { initEvent(h, manual, initial); })) {
    return nullptr;
  }
  HANDLE h = addHandle(std::make_shared<SharedObject>(Kind::Event, a.seg));
  SetLastError(a.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE createMapping(HANDLE file, DWORD protect, DWORD high, DWORD low, const std::u16string& name) {
  if (file != INVALID_HANDLE_VALUE) {
    SetLastError(file ? ERROR_NOT_SUPPORTED : ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((protect & 0xFF) != PAGE_READWRITE && (protect & 0xFF) != PAGE_READONLY) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::uint64_t size = (static_cast<std::uint64_t>(high) << 32) | low;
  // Beyond a few GiB is surely a mistake and would exhaust /dev/shm.
  if (size == 0 || size > (std::uint64_t{1} << 32)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  NameCheck nc = checkName(name);
  if (nc == NameCheck::Bad) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  Attached a;
  if (nc == NameCheck::Unnamed) {
    a.seg = privateSegment(Kind::Mapping, size);
    if (!a.seg) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    addUser(a.seg->header);
  } else if (!attachNamed(qv::kobj::sharedObjectName(name), Kind::Mapping, true, size, a,
                          [](SharedHeader*, Segment*) {})) {
    return nullptr;
  }
  HANDLE h = addHandle(std::make_shared<SharedObject>(Kind::Mapping, a.seg));
  SetLastError(a.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

// ---- waiting ----

timespec absoluteMonotonic(std::uint64_t deadlineMs) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(deadlineMs / 1000);
  ts.tv_nsec = static_cast<long>(deadlineMs % 1000) * 1000000L;
  return ts;
}

bool releaseMutex(SharedHeader* h) {
  const bool mine = h->recursion > 0 && h->ownerTid == GetCurrentThreadId() && h->ownerPid == selfPid();
  if (!mine) return false;
  if (h->recursion == 1) {
    h->ownerTid = 0;
    std::atomic_ref<std::uint32_t>(h->ownerPid).store(0, std::memory_order_relaxed);
  }
  std::atomic_ref<std::uint32_t>(h->recursion).store(h->recursion - 1, std::memory_order_relaxed);
  return pthread_mutex_unlock(&h->mutex) == 0;
}

DWORD waitMutex(SharedHeader* h, DWORD ms) {
  int r;
  if (ms == 0) {
    r = pthread_mutex_trylock(&h->mutex);
  } else if (ms == INFINITE) {
    r = pthread_mutex_lock(&h->mutex);
  } else {
    timespec ts = absoluteMonotonic(monotonicMs() + ms);
    r = pthread_mutex_clocklock(&h->mutex, CLOCK_MONOTONIC, &ts);
  }
  auto own = [h](bool fresh) {
    const std::uint32_t tid = GetCurrentThreadId();
    if (!fresh && h->recursion > 0 && h->ownerTid == tid && h->ownerPid == selfPid()) {
      ++h->recursion;
      return;
    }
    h->ownerTid = tid;
    std::atomic_ref<std::uint32_t>(h->ownerPid).store(selfPid(), std::memory_order_relaxed);
    std::atomic_ref<std::uint32_t>(h->recursion).store(1, std::memory_order_relaxed);
  };
  switch (r) {
    case 0:
      own(false);
      return WAIT_OBJECT_0;
    case EOWNERDEAD:
      pthread_mutex_consistent(&h->mutex);
      own(true);
      return WAIT_ABANDONED;
    case EBUSY:
    case ETIMEDOUT:
      return WAIT_TIMEOUT;
    default:
      SetLastError(r == EAGAIN ? ERROR_TOO_MANY_POSTS : ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
  }
}

DWORD waitEvent(SharedHeader* h, DWORD ms) {
  const std::uint64_t deadline = ms == INFINITE ? 0 : monotonicMs() + ms;
  EventState& e = h->event;
  pthread_mutex_t* lock = &h->lock;
  auto lockIt = [&] {
    if (pthread_mutex_lock(lock) == EOWNERDEAD) pthread_mutex_consistent(lock);
  };
  lockIt();
  ++e.waiters;
  std::uint64_t epoch = e.pulseEpoch;
  for (;;) {
    if (e.signaled) {
      if (!e.manual) e.signaled = 0;
      --e.waiters;
      pthread_mutex_unlock(lock);
      return WAIT_OBJECT_0;
    }
    if (e.pulseEpoch != epoch) {
      if (e.manual || e.tickets > 0) {
        if (!e.manual) --e.tickets;
        --e.waiters;
        pthread_mutex_unlock(lock);
        return WAIT_OBJECT_0;
      }
      epoch = e.pulseEpoch;
    }
    std::uint32_t seen = e.futex;
    std::uint64_t now = monotonicMs();
    if (ms != INFINITE && now >= deadline) {
      --e.waiters;
      pthread_mutex_unlock(lock);
      return WAIT_TIMEOUT;
    }
    pthread_mutex_unlock(lock);
    if (ms == INFINITE) {
      futexWait(&e.futex, seen, nullptr);
    } else {
      std::uint64_t left = deadline - now;
      timespec rel{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
      futexWait(&e.futex, seen, &rel);
    }
    lockIt();
  }
}

DWORD waitProcess(const ProcessObject& p, DWORD ms) {
  const std::uint64_t deadline = ms == INFINITE ? 0 : monotonicMs() + ms;
  for (;;) {
    if (!qv::kobj::processAlive(p.pid, p.start)) return WAIT_OBJECT_0;
    if (ms != INFINITE && monotonicMs() >= deadline) return WAIT_TIMEOUT;
    Sleep(2);
  }
}

DWORD waitObject(const std::shared_ptr<Object>& obj, DWORD ms) {
  switch (obj->kind) {
    case Kind::Mutex:
      return waitMutex(static_cast<SharedObject&>(*obj).seg->header, ms);
    case Kind::Event:
      return waitEvent(static_cast<SharedObject&>(*obj).seg->header, ms);
    case Kind::Process:
      return waitProcess(static_cast<ProcessObject&>(*obj), ms);
    default:
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
  }
}

// Gives back what a zero-time wait took, when a wait for all fails.
void undoWait(const std::shared_ptr<Object>& obj) {
  auto& so = static_cast<SharedObject&>(*obj);
  if (obj->kind == Kind::Mutex) {
    releaseMutex(so.seg->header);
  } else if (obj->kind == Kind::Event && !so.seg->header->event.manual) {
    SetEvent(reinterpret_cast<HANDLE>(obj.get()));
  }
}

bool setEventState(SharedHeader* h, int how) {  // 0 reset, 1 set, 2 pulse
  EventState& e = h->event;
  {
    HeaderLock g(h);
    if (how == 0) {
      e.signaled = 0;
      return true;
    }
    if (how == 1) {
      e.signaled = 1;
    } else {
      e.signaled = 0;
      if (e.waiters > 0) {
        ++e.pulseEpoch;
        e.tickets = e.manual ? 0 : 1;
      }
    }
    ++e.futex;
  }
  futexWakeAll(&e.futex);
  return true;
}

BOOL eventOp(HANDLE h, int how) {
  auto obj = lookupAs<SharedObject>(h, Kind::Event);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return setEventState(obj->seg->header, how) ? TRUE : FALSE;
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

std::string sharedObjectName(std::u16string_view name) {
  std::string prefix = "/" + objectNamespace();
  std::string esc = escapedName(name);
  // A file name holds at most 255 bytes, and a token adds 17 to it: long
  // names go by their hash, which keeps every name within 200 bytes.
  if (prefix.size() + 3 + esc.size() > 200) {
    char buf[40];
    std::snprintf(buf, sizeof buf, ".%016llx%016llx",
                  static_cast<unsigned long long>(fnv1a(esc, 0xcbf29ce484222325ull)),
                  static_cast<unsigned long long>(fnv1a(esc, 0x84222325cbf29ce4ull)));
    return prefix + ".h." + esc.substr(0, 80) + buf;
  }
  return prefix + ".n." + esc;
}

std::string eventToken(HANDLE event) {
  auto obj = lookupAs<SharedObject>(event, Kind::Event);
  if (!obj || obj->seg->name.empty()) return {};
  std::uint64_t gen;
  {
    HeaderLock g(obj->seg->header);
    gen = obj->seg->header->generation;
  }
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(gen));
  return obj->seg->name.substr(1) + ":" + buf;
}

bool setEventByToken(const std::string& token) {
  auto colon = token.rfind(':');
  if (colon == std::string::npos || colon == 0 || token.size() - colon - 1 != 16 || colon > 250) return false;
  std::string name = "/" + token.substr(0, colon);
  if (name.find('/', 1) != std::string::npos || name.find('\0') != std::string::npos) return false;
  std::uint64_t gen = 0;
  for (size_t i = colon + 1; i < token.size(); ++i) {
    char c = token[i];
    int d = c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1);
    if (d < 0) return false;
    gen = (gen << 4) | static_cast<std::uint64_t>(d);
  }
  if (gen == 0) return false;
  // Mapped just for this call: a token may name an event that is about to go.
  int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < kPage) {
    ::close(fd);
    return false;
  }
  SegmentPtr seg = mapFd(fd, name, kPage);
  ::close(fd);
  if (!seg) return false;
  SharedHeader* h = seg->header;
  if (h->magic != kSharedMagic || !loadAcquire(h->ready) || h->kind != static_cast<std::uint32_t>(Kind::Event))
    return false;
  {
    HeaderLock g(h);
    if (!hasUsers(h) || h->generation != gen) return false;
  }
  return setEventState(h, 1);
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
    auto it = t.objects.find(hObject);
    if (it == t.objects.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    obj = std::move(it->second);
    t.objects.erase(it);
  }
  obj.reset();  // a wait still running in another thread keeps its own reference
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
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return waitObject(obj, dwMilliseconds);
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<Object>> objs;
  for (DWORD i = 0; i < nCount; ++i) {
    auto obj = lookup(lpHandles[i]);
    if (!obj || obj->kind == Kind::Mapping) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    objs.push_back(std::move(obj));
  }
  if (nCount == 1) return waitObject(objs[0], dwMilliseconds);
  // Objects of different processes share no wait queue: poll them.
  const std::uint64_t deadline = dwMilliseconds == INFINITE ? 0 : monotonicMs() + dwMilliseconds;
  for (;;) {
    if (!bWaitAll) {
      for (DWORD i = 0; i < nCount; ++i) {
        DWORD r = waitObject(objs[i], 0);
        if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) return r + i;
        if (r == WAIT_FAILED) return r;
      }
    } else {
      DWORD got = 0;
      DWORD abandoned = WAIT_FAILED;
      for (; got < nCount; ++got) {
        DWORD r = waitObject(objs[got], 0);
        if (r == WAIT_FAILED) {
          for (DWORD k = 0; k < got; ++k) undoWait(objs[k]);
          return r;
        }
        if (r == WAIT_TIMEOUT) break;
        if (r == WAIT_ABANDONED && abandoned == WAIT_FAILED) abandoned = WAIT_ABANDONED_0 + got;
      }
      if (got == nCount) return abandoned != WAIT_FAILED ? abandoned : WAIT_OBJECT_0;
      for (DWORD k = 0; k < got; ++k) undoWait(objs[k]);
    }
    if (dwMilliseconds != INFINITE && monotonicMs() >= deadline) return WAIT_TIMEOUT;
    Sleep(1);
  }
}

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCSTR lpName) {
  return createMutex(wideName(lpName), bInitialOwner);
}

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
  return createMutex(wideName(lpName), bInitialOwner);
}

HANDLE WINAPI OpenMutexA(DWORD, BOOL, LPCSTR lpName) { return openNamed(wideName(lpName), Kind::Mutex); }

HANDLE WINAPI OpenMutexW(DWORD, BOOL, LPCWSTR lpName) { return openNamed(wideName(lpName), Kind::Mutex); }

BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
  auto obj = lookupAs<SharedObject>(hMutex, Kind::Mutex);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!releaseMutex(obj->seg->header)) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
  return createEvent(wideName(lpName), bManualReset, bInitialState);
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  return createEvent(wideName(lpName), bManualReset, bInitialState);
}

HANDLE WINAPI OpenEventA(DWORD, BOOL, LPCSTR lpName) { return openNamed(wideName(lpName), Kind::Event); }

HANDLE WINAPI OpenEventW(DWORD, BOOL, LPCWSTR lpName) { return openNamed(wideName(lpName), Kind::Event); }

BOOL WINAPI SetEvent(HANDLE hEvent) { return eventOp(hEvent, 1); }

BOOL WINAPI ResetEvent(HANDLE hEvent) { return eventOp(hEvent, 0); }

BOOL WINAPI PulseEvent(HANDLE hEvent) { return eventOp(hEvent, 2); }

HANDLE WINAPI CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES, DWORD flProtect, DWORD dwMaximumSizeHigh,
                                 DWORD dwMaximumSizeLow, LPCSTR lpName) {
  return createMapping(hFile, flProtect, dwMaximumSizeHigh, dwMaximumSizeLow, wideName(lpName));
}

HANDLE WINAPI CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES, DWORD flProtect, DWORD dwMaximumSizeHigh,
                                 DWORD dwMaximumSizeLow, LPCWSTR lpName) {
  return createMapping(hFile, flProtect, dwMaximumSizeHigh, dwMaximumSizeLow, wideName(lpName));
}

HANDLE WINAPI OpenFileMappingA(DWORD, BOOL, LPCSTR lpName) { return openNamed(wideName(lpName), Kind::Mapping); }

HANDLE WINAPI OpenFileMappingW(DWORD, BOOL, LPCWSTR lpName) { return openNamed(wideName(lpName), Kind::Mapping); }

LPVOID WINAPI MapViewOfFile(HANDLE hFileMappingObject, DWORD, DWORD dwFileOffsetHigh, DWORD dwFileOffsetLow,
                            SIZE_T dwNumberOfBytesToMap) {
  auto obj = lookupAs<SharedObject>(hFileMappingObject, Kind::Mapping);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  SegmentPtr seg = obj->seg;
  std::uint64_t offset = (static_cast<std::uint64_t>(dwFileOffsetHigh) << 32) | dwFileOffsetLow;
  {
    HeaderLock g(seg->header);
    std::uint64_t size = std::min<std::uint64_t>(seg->header->dataSize, seg->length - kPage);
    if (offset >= size || dwNumberOfBytesToMap > size - offset) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    addUser(seg->header);
  }
  void* p = seg->data() + offset;
  HandleTable& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  t.views.emplace(p, seg);
  return p;
}

BOOL WINAPI UnmapViewOfFile(LPCVOID lpBaseAddress) {
  SegmentPtr seg;
  {
    HandleTable& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.views.find(lpBaseAddress);
    if (it == t.views.end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    seg = std::move(it->second);
    t.views.erase(it);
  }
  dropUser(seg);
  return TRUE;
}

HANDLE WINAPI OpenProcess(DWORD, BOOL, DWORD dwProcessId) {
  std::uint64_t start = qv::kobj::processStartTime(dwProcessId);
  if (start == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return addHandle(std::make_shared<ProcessObject>(dwProcessId, start));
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
  auto obj = lookupAs<ProcessObject>(hProcess, Kind::Process);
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
