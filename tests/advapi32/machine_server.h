// A machine object server of a test's own, as systemd runs it: not private,
// open to every local user, with its hives in a folder of the test.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace qvtest {

class MachineServer {
 public:
  // Starts the server; socketPath's folder must be reachable by the users.
  bool start(const std::string& socketPath, const std::string& registryDir) {
    socket_ = socketPath;
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string program = std::string(QV_BINARY_DIR) + "/bin/qv-objserver";
      ::execl(program.c_str(), program.c_str(), "--socket", socketPath.c_str(), "--registry-dir", registryDir.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; pid_ > 0 && i < 1000; ++i) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (ok) return true;
      ::usleep(5000);
    }
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ~MachineServer() { stop(); }
  const std::string& socket() const { return socket_; }

 private:
  pid_t pid_ = -1;
  std::string socket_;
};

}  // namespace qvtest
