// The object server of a test's namespace, reached past the library.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "qv/kobject.h"
#include "qv/objproto.h"

namespace qvtest {

// A socket connected to the server at `path`, speaking the wire format
// itself as a hostile client does; an answer is awaited at most 5 s. -1
// when none listens.
inline int rawConnect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// A socket listening at `path` that nobody serves unless the test does:
// connections queue in it. `flags` go to socket(); -1 when it can't listen.
inline int listenAt(const std::string& path, int flags = 0) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A hello that asks for a session of its own.
inline std::vector<std::uint8_t> helloFrame() {
  auto w = qv::proto::Writer::request(qv::proto::kHello);
  w.u64(0);
  w.u64(0);
  return w.frame();
}

// A socket connected to the server; -1 when none listens.
inline int connectToObjectServer() {
  const std::string path = qv::kobj::serverSocketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads the answer to a reply-page request on `fd`: the page's
// descriptor, or -1 when the answer has none.
inline int takeReplyPage(int fd) {
  std::uint32_t head[2] = {0, 1};
  iovec iov{head, sizeof head};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctl;
  msg.msg_controllen = sizeof ctl;
  cmsghdr* cm = nullptr;
  if (::recvmsg(fd, &msg, MSG_WAITALL | MSG_CMSG_CLOEXEC) != ssize_t(sizeof head) || head[1] != 0 ||
      !(cm = CMSG_FIRSTHDR(&msg)))
    return -1;
  int page = -1;
  std::memcpy(&page, CMSG_DATA(cm), sizeof page);
  return page;
}

// The status of the server's answer to a raw frame: its refusal when it
// hung up before reading it, kHungUp when it hung up without a word.
constexpr std::uint32_t kHungUp = 0xFFFFFFFFu;
inline std::uint32_t answerStatus(int fd, const std::vector<std::uint8_t>& frame) {
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) {
    std::uint32_t left[2] = {};
    return ::recv(fd, left, sizeof left, MSG_DONTWAIT) == 8 ? left[1] : kHungUp;
  }
  std::uint32_t head[2] = {};
  if (::recv(fd, head, sizeof head, MSG_WAITALL) != 8) return kHungUp;
  std::vector<std::uint8_t> rest(head[0] - 4);
  if (!rest.empty()) ::recv(fd, rest.data(), rest.size(), MSG_WAITALL);
  return head[1];
}

// The descriptor of the reply page that the server gives when asked for
// one on `fd` (after its hello); -1 when it gives none.
inline int replyPageOf(int fd) {
  const std::vector<std::uint8_t> ask = qv::proto::Writer::request(qv::proto::kReplyPage).frame();
  if (::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) != ssize_t(ask.size())) return -1;
  return takeReplyPage(fd);
}

// The server's pid, known by its socket's credentials; 0 when no
// qv-objserver answers.
inline pid_t objectServerPid() {
  const int fd = connectToObjectServer();
  ucred cred{};
  socklen_t len = sizeof cred;
  if (fd >= 0) ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
  if (fd >= 0) ::close(fd);
  // Only ever the server itself.
  std::ifstream comm("/proc/" + std::to_string(cred.pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return cred.pid > 0 && name == "qv-objserver" ? cred.pid : 0;
}

// A process's resident memory (KiB), 0 when it can't be read.
inline std::size_t rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

}  // namespace qvtest
