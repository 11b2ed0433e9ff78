// A machine object server of a test's own, as systemd runs it: not private,
// open to every local user, with its hives in a folder of the test. The
// program is the build's, or the one QV_TEST_OBJSERVER names (an installed
// server).
#pragma once

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/threads.h"

extern char** environ;

namespace qvtest {

inline std::string objectServerProgram() {
  const char* installed = std::getenv("QV_TEST_OBJSERVER");
  return installed && *installed ? installed : std::string(QV_BINARY_DIR) + "/bin/qv-objserver";
}

// The ordinary user the two-user tests drop to: QV_TEST_USER (CI makes one
// for the run), else "nobody"; null when there is no such user.
inline const passwd* ordinaryUser() {
  const char* name = std::getenv("QV_TEST_USER");
  return ::getpwnam(name && *name ? name : "nobody");
}

class MachineServer {
 public:
  // Arguments the server is started with besides its socket and hives
  // (e.g. --settings FILE), and a file its stderr goes to (none: the test's).
  std::vector<std::string> extraArgs;
  std::string stderrFile;

  // Starts the server; socketPath's folder must be reachable by the users.
  bool start(const std::string& socketPath, const std::string& registryDir) {
    socket_ = socketPath;
    registry_ = registryDir;
    activated_ = false;
    std::vector<std::string> args = {objectServerProgram(), "--socket", socketPath, "--registry-dir", registryDir};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string errors = stderrFile;
    pid_ = forkToExec();
    if (pid_ == 0) {
      if (!errors.empty()) {
        const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) ::dup2(fd, 2);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return listening();
  }
  // Starts the server on a listening socket made here and handed over as
  // socket activation does, blocking unless the unit asks otherwise.
  bool startActivated(const std::string& socketPath, const std::string& registryDir) {
    socket_ = socketPath;
    registry_ = registryDir;
    activated_ = true;
    sockaddr_un addr = address();
    ::unlink(socketPath.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0)
      return false;
    ::chmod(socketPath.c_str(), 0666);
    // The child only writes its pid into what is made here, and execs.
    const std::string program = objectServerProgram();
    std::vector<std::string> env = {"LISTEN_FDS=1", "LISTEN_PID=" + std::string(20, '\0')};
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "LISTEN_", 7) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* pidText = envp[1] + std::strlen("LISTEN_PID=");
    pid_ = forkToExec();
    if (pid_ == 0) {
      if (fd != 3) {
        ::dup2(fd, 3);
        ::close(fd);
      }
      char digits[20];
      int n = 0;
      for (pid_t p = ::getpid(); p > 0; p /= 10) digits[n++] = char('0' + p % 10);
      while (n > 0) *pidText++ = digits[--n];
      ::execle(program.c_str(), program.c_str(), "--registry-dir", registryDir.c_str(), static_cast<char*>(nullptr),
               envp.data());
      ::_exit(127);
    }
    ::close(fd);
    return pid_ > 0;
  }
  // Kills the server at once, as a crash would, and starts it again the
  // way it was started.
  bool restart() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    return activated_ ? startActivated(socket_, registry_) : start(socket_, registry_);
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ~MachineServer() { stop(); }
  const std::string& socket() const { return socket_; }
  pid_t pid() const { return pid_; }

 private:
  sockaddr_un address() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    return addr;
  }
  bool listening() {
    for (int i = 0; pid_ > 0 && i < 1000; ++i) {
      sockaddr_un addr = address();
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (ok) return true;
      ::usleep(5000);
    }
    return false;
  }

  pid_t pid_ = -1;
  bool activated_ = false;
  std::string socket_;
  std::string registry_;
};

}  // namespace qvtest
