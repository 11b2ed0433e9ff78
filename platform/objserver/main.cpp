// qv-objserver: the registry and object server.
//   qv-objserver [--socket PATH] [--registry-dir DIR] [--settings FILE] [--private] [--detach]
// Under systemd the listening socket comes from socket activation. The
// machine's server takes its settings from the machine's file, not from a
// user's: a service has no home.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qv/settings.h"
#include "server.h"

namespace {

constexpr const char* kMachineSocket = "/run/quorvelan/objserver.sock";
constexpr const char* kMachineSettings = "/etc/quorvelan/settings.ini";

int usage() {
  std::fprintf(stderr,
               "usage: qv-objserver [--socket PATH] [--registry-dir DIR] [--settings FILE] [--private] [--detach]\n");
  return 2;
}

// Why a root server may not trust folder `dir`: anyone but root may change
// what is in it. An ancestor (`holder` false) may be writable by others
// when it is sticky (as /tmp): they cannot move root's entries in it.
std::string untrustedFolder(const std::string& dir, bool holder) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return "its folder " + dir + " cannot be read";
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (st.st_uid != 0 || (othersWrite && (holder || !(st.st_mode & S_ISVTX))))
    return "its folder " + dir + " is not root's alone";
  return "";
}

// Why the settings file at `path` (no links in it) may not be read; "" when
// it may. Only a plain file on a disk is: not a pseudo file of the kernel's
// (as /proc/self/environ). A root server also wants the file and every
// folder above it to be root's alone.
std::string untrustedSettings(const std::string& path, bool root) {
  struct stat st {};
  struct statfs fs {};
  if (::stat(path.c_str(), &st) != 0 || ::statfs(path.c_str(), &fs) != 0) return std::strerror(errno);
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
      return "it is a file of the kernel's, not a settings file";
    default:
      break;
  }
  if (!S_ISREG(st.st_mode)) return "it is not a plain file";
  if (!root) return "";
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "it must be a file of root's that only root may write";
  std::string dir = path.substr(0, path.rfind('/'));
  for (bool holder = true;; holder = false) {
    if (std::string why = untrustedFolder(dir.empty() ? "/" : dir, holder); !why.empty()) return why;
    if (dir.empty()) return "";
    dir.resize(dir.rfind('/'));
  }
}

// The machine's settings file, when it may be trusted: it sets every user's
// limits. A name that leads nowhere (a dangling or looping link) is said,
// not passed over; no file at all leaves the defaults without a word.
void useMachineSettings(const std::string& path) {
  struct stat st {};
  std::string why;
  std::string real;
  const std::size_t slash = path.rfind('/');
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    // Nobody else may put one there before it is read.
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    if (::geteuid() == 0 && slash != std::string::npos && ::stat(dir.c_str(), &st) == 0)
      why = untrustedFolder(dir, true);
    if (why.empty()) {
      qv::useSettingsFile(path);
      return;
    }
  } else if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    real = resolved;
    std::free(resolved);
    why = untrustedSettings(real, ::geteuid() == 0);
    // A link may be turned elsewhere by whoever may write its folder.
    if (why.empty() && ::geteuid() == 0 && real != path && slash != std::string::npos)
      why = untrustedFolder(slash == 0 ? "/" : path.substr(0, slash), true);
  } else {
    why = std::string("it leads to no file (") + std::strerror(errno) + ")";
  }
  if (!why.empty()) {
    std::fprintf(stderr, "qv-objserver: not reading %s: %s; the defaults hold\n", path.c_str(), why.c_str());
    qv::useSettingsFile("");
    return;
  }
  qv::useSettingsFile(real);
}

// The socket systemd passed, or -1. It may come blocking: the loop must
// never block in accept, so it is made non-blocking here whatever the unit says.
int activatedSocket() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (!pid || !fds || std::strtol(pid, nullptr, 10) != ::getpid() || std::strtol(fds, nullptr, 10) < 1) return -1;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  const int count = int(std::strtol(fds, nullptr, 10));
  for (int fd = 3; fd < 3 + count; ++fd) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  }
  return 3;
}

// A detached server keeps nothing of its starter's: its output would hold
// the starter's pipes open long after the starter ended. Stdio goes to
// /dev/null and every other inherited descriptor is closed.
// Returns `keep` as it is now numbered.
int detachStdio(int keep) {
  if (keep < 3) {
    // A starter with stdio closed: the pipe took a number stdio needs.
    const int moved = ::fcntl(keep, F_DUPFD_CLOEXEC, 3);
    ::close(keep);
    keep = moved;
  }
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (null > 2 && null != keep) ::close(null);
  }
  if (keep > 3) ::close_range(3, unsigned(keep) - 1, 0);
  ::close_range(unsigned(keep) + 1, ~0u, 0);
  return keep;
}

int listenOn(const std::string& path, bool privateMode) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  std::string dir = path.substr(0, path.rfind('/'));
  if (!dir.empty()) ::mkdir(dir.c_str(), privateMode ? 0700 : 0755);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  ::unlink(path.c_str());  // whoever holds the lock owns the name
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  // Anyone may connect to the machine's server: each call is checked there.
  ::chmod(path.c_str(), privateMode ? 0600 : 0666);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  qv::objserver::Options opt;
  std::string socketPath;
  bool detach = false;
  std::string settingsFile = kMachineSettings;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--private") {
      opt.privateMode = true;
    } else if (a == "--detach") {
      detach = true;
    } else if (a == "--socket" && i + 1 < argc) {
      socketPath = argv[++i];
    } else if (a == "--registry-dir" && i + 1 < argc) {
      opt.registryDir = argv[++i];
    } else if (a == "--settings" && i + 1 < argc) {
      settingsFile = argv[++i];
    } else {
      return usage();
    }
  }
  // A private server is its user's, and reads the user's own settings.
  if (!opt.privateMode) useMachineSettings(settingsFile);
  if (opt.registryDir.empty()) opt.registryDir = qv::setting("registry.dir", "/var/lib/quorvelan/registry");
  ::signal(SIGPIPE, SIG_IGN);
  ::umask(077);

  int fd = activatedSocket();
  int ready = -1;
  if (detach && fd < 0) {
    // The starter waits for this parent only, which leaves once the server
    // listens; the server itself lives on alone. It listens after the fork,
    // so that the socket's credentials name the server.
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return 1;
    pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid > 0) {
      ::close(p[1]);
      char c = 0;
      ::_exit(::read(p[0], &c, 1) == 1 ? 0 : 1);
    }
    ::close(p[0]);
    ready = p[1];
    ::setsid();
    ready = detachStdio(ready);
  }
  int lockFd = -1;
  if (fd < 0) {
    if (socketPath.empty()) socketPath = qv::setting("kernel.server", kMachineSocket);
    // One server per socket: a second one started at the same time leaves.
    const std::string lockPath = socketPath + ".lock";
    lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) {
      std::fprintf(stderr, "qv-objserver: cannot open %s: %s\n", lockPath.c_str(), std::strerror(errno));
      return 1;
    }
    bool locked = false;
    for (int i = 0; i < 400 && !locked; ++i) {
      locked = ::flock(lockFd, LOCK_EX | LOCK_NB) == 0;
      if (!locked && errno != EWOULDBLOCK && errno != EINTR) {
        std::fprintf(stderr, "qv-objserver: cannot lock %s: %s\n", lockPath.c_str(), std::strerror(errno));
        return 1;
      }
      if (!locked) ::usleep(5000);
    }
    if (!locked) {
      std::fprintf(stderr, "qv-objserver: another server holds %s\n", socketPath.c_str());
      return detach ? 0 : 1;
    }
    fd = listenOn(socketPath, opt.privateMode);
    if (fd < 0) {
      std::fprintf(stderr, "qv-objserver: cannot listen on %s: %s\n", socketPath.c_str(), std::strerror(errno));
      return 1;
    }
  }
  if (ready >= 0) {
    char c = 1;
    (void)!::write(ready, &c, 1);
    ::close(ready);
  }
  int rc = qv::objserver::serve(opt, fd);
  // Leaving: new clients must start a new server, not find this socket.
  if (!socketPath.empty()) ::unlink(socketPath.c_str());
  ::close(fd);
  return rc;
}
