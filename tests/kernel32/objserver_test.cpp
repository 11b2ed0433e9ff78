// The object server as its clients meet it: a bad client is cut off alone,
// and a server that dies fails its clients at once instead of hanging them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "advapi32/machine_server.h"
#include "process_util.h"
#include "support/object_server.h"
#include "support/scratch_dir.h"
#include "qv/kobject.h"
#include "qv/objproto.h"
#include "win32/kernel32.h"

namespace {

using kt::fork_child;
using kt::reap;

class ServerTest : public kt::NamespaceTest {
 protected:
  // A raw connection to the server, bypassing the library.
  static int rawConnect() {
    int fd = qvtest::connectToObjectServer();
    if (fd < 0) return -1;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  static pid_t serverPid() { return qvtest::objectServerPid(); }
  static void sendRaw(int fd, const std::vector<std::uint8_t>& frame) {
    ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  }
  // True when the server closed the connection (rather than answering).
  static bool closedByServer(int fd) {
    std::uint8_t buf[64];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }
  static std::vector<std::uint8_t> hello() {
    auto w = qv::proto::Writer::request(qv::proto::kHello);
    w.u64(0);
    w.u64(0);
    return w.frame();
  }
  // A raw session that opened the mutex `name`: the socket, and in
  // `handle` the session's handle (0 when the open failed).
  static int openMutexRaw(const char16_t* name, std::uint32_t& handle) {
    handle = 0;
    int fd = rawConnect();
    EXPECT_GE(fd, 0);
    sendRaw(fd, hello());
    std::uint8_t greeting[24];
    EXPECT_EQ(::recv(fd, greeting, sizeof greeting, MSG_WAITALL), 24);
    auto open = qv::proto::Writer::request(qv::proto::kOpenObject);
    open.u8(qv::proto::kMutex);
    open.str16(name);
    open.u32(SYNCHRONIZE);
    sendRaw(fd, open.frame());
    std::uint8_t opened[32];  // length, status, handle, size, id, access
    EXPECT_EQ(::recv(fd, opened, sizeof opened, MSG_WAITALL), 32);
    std::uint32_t status = 1;
    std::memcpy(&status, opened + 4, 4);
    EXPECT_EQ(status, 0u);
    if (status == 0) std::memcpy(&handle, opened + 8, 4);
    return fd;
  }
};

TEST_F(ServerTest, AMalformedRequestCutsOffThatClientOnly) {
  HANDLE m = CreateMutexA(nullptr, FALSE, "still here");
  ASSERT_NE(m, nullptr);
  auto frameOf = [](std::uint16_t version, std::uint16_t op, std::vector<std::uint8_t> tail) {
    std::vector<std::uint8_t> f(4, 0);
    f.push_back(std::uint8_t(version));
    f.push_back(std::uint8_t(version >> 8));
    f.push_back(std::uint8_t(op));
    f.push_back(std::uint8_t(op >> 8));
    for (int i = 0; i < 8; ++i) f.push_back(0);
    f.insert(f.end(), tail.begin(), tail.end());
    std::uint32_t n = std::uint32_t(f.size() - 4);
    std::memcpy(f.data(), &n, 4);
    return f;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> frame;
    bool helloFirst;
  } cases[] = {
      {"a request before hello", frameOf(qv::proto::kVersion, qv::proto::kClose, {1, 0, 0, 0}), false},
      {"another version", frameOf(9, qv::proto::kHello, std::vector<std::uint8_t>(16, 0)), false},
      {"an unknown op", frameOf(qv::proto::kVersion, 999, {}), true},
      {"a field cut short", frameOf(qv::proto::kVersion, qv::proto::kClose, {1, 0}), true},
      {"bytes left over", frameOf(qv::proto::kVersion, qv::proto::kClose, {1, 0, 0, 0, 7}), true},
      {"a text longer than its frame", frameOf(qv::proto::kVersion, qv::proto::kSetByToken, {0xFF, 0xFF, 0, 0}), true},
      {"a locked op that is no registry call",
       frameOf(qv::proto::kVersion, qv::proto::kLocked, {1, 0, 0, 0, qv::proto::kClose, 0, 1, 0, 0, 0}), true},
      {"a locked op cut short", frameOf(qv::proto::kVersion, qv::proto::kLocked, {1, 0, 0, 0, qv::proto::kRegGetValue}),
       true},
      {"a frame too large", {0xFF, 0xFF, 0xFF, 0x7F, 1, 0}, false},
      {"a frame too small", {1, 0, 0, 0, 1}, false},
  };
  for (const auto& c : cases) {
    int fd = rawConnect();
    ASSERT_GE(fd, 0);
    if (c.helloFirst) {
      sendRaw(fd, hello());
      std::uint8_t reply[24];  // length, status, session, server instance
      ASSERT_EQ(::recv(fd, reply, sizeof reply, MSG_WAITALL), 24) << c.what;
    }
    sendRaw(fd, c.frame);
    EXPECT_TRUE(closedByServer(fd)) << c.what;
    ::close(fd);
  }
  // Everyone else carries on.
  HANDLE again = OpenMutexA(SYNCHRONIZE, FALSE, "still here");
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(again);
  CloseHandle(m);
}

TEST_F(ServerTest, AKilledServerFailsItsClientsAtOnce) {
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, "never set");
  ASSERT_NE(ev, nullptr);
  kt::Signal waiting;
  pid_t waiter = fork_child([&] {
    HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, "never set");
    if (!h) return 1;
    waiting.post();
    return WaitForSingleObject(h, INFINITE) == WAIT_FAILED ? 0 : 2;
  });
  ASSERT_TRUE(waiting.wait());
  Sleep(50);  // the child is in its wait
  pid_t server = serverPid();
  ASSERT_GT(server, 0);
  // Only ever the server itself.
  std::ifstream comm("/proc/" + std::to_string(server) + "/comm");
  std::string name;
  std::getline(comm, name);
  ASSERT_EQ(name, "qv-objserver");
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  EXPECT_EQ(reap(waiter), 0);
  // Our handle died with the server; the next call starts a new one.
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_FAILED);
  HANDLE fresh = CreateEventA(nullptr, TRUE, FALSE, "never set");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_NE(serverPid(), server);
  CloseHandle(fresh);
  CloseHandle(ev);
}

// A connection's reply page is its own: the client gets a descriptor of a
// page it can neither shrink nor grow (the server writes into it), and a
// wait that asks for it is answered there and nowhere else, whatever the
// answer; a wait that asks for a page its connection never got cuts it off.
TEST_F(ServerTest, AWaitIsAnsweredInTheConnectionsSealedReplyPage) {
  HANDLE m = CreateMutexA(nullptr, TRUE, "paged");
  ASSERT_NE(m, nullptr);
  auto waitFor = [&](int fd, std::uint32_t handle, std::uint32_t ms) {
    auto wait = qv::proto::Writer::request(qv::proto::kWait);
    wait.u32(1);
    wait.u32(handle);
    wait.u8(qv::proto::kWaitQuiet | qv::proto::kWaitInPage);
    wait.u32(ms);
    sendRaw(fd, wait.frame());
  };
  auto silent = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 100) == 0;
  };

  std::uint32_t handle = 0;
  const int unpaged = openMutexRaw(u"paged", handle);
  waitFor(unpaged, handle, 5000);
  EXPECT_TRUE(closedByServer(unpaged));
  ::close(unpaged);

  const int fd = openMutexRaw(u"paged", handle);
  int pageFd = qvtest::replyPageOf(fd);
  ASSERT_GE(pageFd, 0);
  EXPECT_NE(::ftruncate(pageFd, 0), 0);
  EXPECT_NE(::ftruncate(pageFd, 2 * qv::proto::kReplyPageBytes), 0);
  EXPECT_NE(::fcntl(pageFd, F_ADD_SEALS, F_SEAL_WRITE), 0);
  // Written by the server only: the client can neither map it for writing
  // nor write it.
  EXPECT_EQ(::mmap(nullptr, qv::proto::kReplyPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, pageFd, 0), MAP_FAILED);
  EXPECT_LT(::pwrite(pageFd, "x", 1, 0), 0);
  auto* page =
      static_cast<std::uint32_t*>(::mmap(nullptr, qv::proto::kReplyPageBytes, PROT_READ, MAP_SHARED, pageFd, 0));
  ASSERT_NE(page, MAP_FAILED);
  struct stat made {};
  ASSERT_EQ(::fstat(pageFd, &made), 0);
  ::close(pageFd);
  // Asked again, the connection gets the same page, not another.
  pageFd = qvtest::replyPageOf(fd);
  ASSERT_GE(pageFd, 0);
  struct stat again {};
  ASSERT_EQ(::fstat(pageFd, &again), 0);
  EXPECT_EQ(again.st_ino, made.st_ino);
  ::close(pageFd);
  // The next answer, counted past `seq`.
  auto answer = [&](std::uint32_t seq) {
    for (int i = 0; i < 500 && __atomic_load_n(&page[qv::proto::kPageSeq], __ATOMIC_ACQUIRE) == seq; ++i) Sleep(10);
    return std::pair{page[qv::proto::kPageStatus], page[qv::proto::kPageError]};
  };

  waitFor(fd, handle, 5000);
  EXPECT_TRUE(silent(fd));
  EXPECT_EQ(page[qv::proto::kPageSeq], 0u);
  ASSERT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(answer(0), std::pair(std::uint32_t(WAIT_OBJECT_0), 0u));
  waitFor(fd, handle, 5000);  // its own again
  EXPECT_EQ(answer(1), std::pair(std::uint32_t(WAIT_OBJECT_0), 0u));
  waitFor(fd, handle + 4, 5000);
  EXPECT_EQ(answer(2), std::pair(std::uint32_t(WAIT_FAILED), std::uint32_t(ERROR_INVALID_HANDLE)));
  EXPECT_EQ(page[qv::proto::kPageSeq], 3u);
  EXPECT_TRUE(silent(fd));
  // Other requests are answered on the socket as before.
  auto close = qv::proto::Writer::request(qv::proto::kClose);
  close.u32(handle);
  sendRaw(fd, close.frame());
  std::uint32_t closed[2] = {0, 1};
  EXPECT_EQ(::recv(fd, closed, sizeof closed, MSG_WAITALL), ssize_t(sizeof closed));
  EXPECT_EQ(closed[1], 0u);
  // The connection that owned it gone, the mutex is abandoned to the next
  // waiter; a waiter that is not given it in time hears so in its page.
  ::close(fd);
  ::munmap(page, qv::proto::kReplyPageBytes);
  EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_ABANDONED);
  std::uint32_t other = 0;
  const int second = openMutexRaw(u"paged", other);
  pageFd = qvtest::replyPageOf(second);
  ASSERT_GE(pageFd, 0);
  page = static_cast<std::uint32_t*>(::mmap(nullptr, qv::proto::kReplyPageBytes, PROT_READ, MAP_SHARED, pageFd, 0));
  ASSERT_NE(page, MAP_FAILED);
  ::close(pageFd);
  waitFor(second, other, 50);
  EXPECT_EQ(answer(0), std::pair(std::uint32_t(WAIT_TIMEOUT), 0u));
  ::munmap(page, qv::proto::kReplyPageBytes);
  ::close(second);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

// A waiter whose waits for a mutex have been long sleeps on its reply page
// for the answer, and takes every kind of answer from there: the mutex,
// abandoned by an owner that was killed, a timeout, and the failure of a
// server that ended meanwhile.
TEST_F(ServerTest, ALongWaiterTakesEveryKindOfAnswerFromItsReplyPage) {
  HANDLE m = CreateMutexA(nullptr, FALSE, "long turns");
  ASSERT_NE(m, nullptr);
  kt::Signal started;
  // Holds the mutex 5 ms at a time, then for good once `forGood` is there.
  auto holder = [&](const char* forGood) {
    return fork_child([&, forGood] {
      HANDLE h = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, "long turns");
      if (!h) return 1;
      started.post();
      for (;;) {
        if (WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) return 2;
        if (forGood && std::filesystem::exists(forGood)) {
          started.post();
          for (;;) ::pause();
        }
        ::usleep(5000);
        if (!ReleaseMutex(h)) return 3;
        ::usleep(500);
      }
    });
  };
  qvtest::ScratchDir scratch("qvt-long-waiter");
  const std::string flag = (scratch.path() / "hold").string();
  const pid_t first = holder(flag.c_str());
  ASSERT_TRUE(started.wait());
  // What it would learn from its waits on a quiet machine, set at once: on
  // a busy one the holder's turns are cut short by the scheduler.
  qv::kobj::takeWaitsAsLong(m);
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(WaitForSingleObject(m, 5000), WAIT_OBJECT_0);
    ASSERT_TRUE(ReleaseMutex(m));
  }
  auto mapped = [] {
    std::ifstream maps("/proc/self/maps");
    return std::string(std::istreambuf_iterator<char>(maps), {}).find("qv-replies") != std::string::npos;
  };
  EXPECT_TRUE(mapped());
  std::ofstream(flag).put('1');
  ASSERT_TRUE(started.wait());
  std::jthread killer([&] {
    Sleep(50);
    ::kill(first, SIGKILL);
  });
  EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_ABANDONED);
  killer.join();
  EXPECT_EQ(reap(first), -1);
  ASSERT_TRUE(ReleaseMutex(m));

  const pid_t second = holder(flag.c_str());
  ASSERT_TRUE(started.wait());
  ASSERT_TRUE(started.wait());  // holding it for good
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(m, 100), WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(90));  // the server counts whole ms
  const pid_t server = serverPid();
  ASSERT_GT(server, 0);
  std::jthread ender([&] {
    Sleep(50);
    ::kill(server, SIGKILL);
  });
  EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_FAILED);
  ender.join();
  ::kill(second, SIGKILL);
  EXPECT_EQ(reap(second), -1);
  CloseHandle(m);
}

TEST_F(ServerTest, ADisconnectedOwnerThreadAbandonsItsMutexToAnotherProcess) {
  HANDLE m = CreateMutexA(nullptr, FALSE, "owned by a thread");
  kt::Signal taken, go;
  pid_t kid = fork_child([&] {
    HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, "owned by a thread");
    if (!h) return 1;
    DWORD got = 0;
    std::jthread([&] { got = WaitForSingleObject(h, 0); }).join();  // the thread ends, holding it
    taken.post();
    go.wait();
    return got == WAIT_OBJECT_0 ? 0 : 2;
  });
  ASSERT_TRUE(taken.wait());
  EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(m));
  go.post();
  EXPECT_EQ(reap(kid), 0);
  CloseHandle(m);
}

// A waiter that comes next for a held mutex hears so before its answer,
// and only the first in line does, unless it asked not to be told.
TEST_F(ServerTest, TheNextWaiterForAMutexIsToldAheadOfItsTurnUnlessQuiet) {
  HANDLE m = CreateMutexA(nullptr, TRUE, "next in line");
  ASSERT_NE(m, nullptr);
  auto waiter = [&](std::uint8_t flags) {
    std::uint32_t handle = 0;
    const int fd = openMutexRaw(u"next in line", handle);
    auto wait = qv::proto::Writer::request(qv::proto::kWait);
    wait.u32(1);
    wait.u32(handle);
    wait.u8(flags);
    wait.u32(5000);
    sendRaw(fd, wait.frame());
    return fd;
  };
  // One frame of length and status: the status, or 0 when nothing came.
  auto next = [](int fd, int ms) {
    timeval tv{0, ms * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::uint8_t frame[8];
    if (::recv(fd, frame, sizeof frame, MSG_WAITALL) != 8) return std::uint32_t{0};
    std::uint32_t len = 0, status = 0;
    std::memcpy(&len, frame, 4);
    std::memcpy(&status, frame + 4, 4);
    return len == 4 ? status : std::uint32_t{1};
  };
  const int first = waiter(0);
  const int second = waiter(qv::proto::kWaitQuiet);
  const int third = waiter(0);
  EXPECT_EQ(next(first, 2000), qv::proto::kSoon);
  EXPECT_EQ(next(second, 100), 0u);
  EXPECT_EQ(next(third, 100), 0u);
  ASSERT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(next(first, 2000), std::uint32_t(WAIT_OBJECT_0));
  EXPECT_EQ(next(second, 100), 0u);  // next in line, but quiet
  EXPECT_EQ(next(third, 100), 0u);
  ::close(first);  // its owner gone, the mutex goes to the second, abandoned
  EXPECT_EQ(next(second, 2000), std::uint32_t(WAIT_ABANDONED));
  EXPECT_EQ(next(third, 2000), qv::proto::kSoon);
  ::close(second);
  EXPECT_EQ(next(third, 2000), std::uint32_t(WAIT_ABANDONED));
  ::close(third);
  // Flags it does not know cut the waiter off.
  const int unknown = waiter(8);
  EXPECT_EQ(next(unknown, 2000), 0u);
  char byte;
  EXPECT_EQ(::recv(unknown, &byte, 1, 0), 0);
  ::close(unknown);
  CloseHandle(m);
}

TEST_F(ServerTest, NoServerAtTheConfiguredSocketIsSaidClearly) {
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  pid_t kid = fork_child([&] {
    ::dup2(err[1], 2);
    ::setenv("QV_SETTING_KERNEL_SERVER", "/nonexistent/quorvelan/objserver.sock", 1);
    SetLastError(0);
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, "anything");
    return h == nullptr && GetLastError() == 1062 ? 0 : 1;  // ERROR_SERVICE_NOT_ACTIVE
  });
  ::close(err[1]);
  EXPECT_EQ(reap(kid), 0);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
  ::close(err[0]);
  EXPECT_NE(said.find("/nonexistent/quorvelan/objserver.sock"), std::string::npos) << said;
  EXPECT_NE(said.find("systemctl start quorvelan-objserver.socket"), std::string::npos) << said;
}

// A folder of the test's own under /tmp: sockets are bound in it, and a
// short path keeps their names whole.
qvtest::ScratchDir objserverDir() { return qvtest::ScratchDir("qv-objsrv-", "/tmp"); }

// Everything a child wrote to its stderr (a pipe) until it ended.
template <typename Body>
std::pair<int, std::string> runWithStderr(Body body) {
  int err[2];
  if (::pipe(err) != 0) return {-1, ""};
  pid_t kid = fork_child([&] {
    ::dup2(err[1], 2);
    return body();
  });
  ::close(err[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
  ::close(err[0]);
  return {reap(kid), said};
}

// The server's loop must never block in accept: a listening socket handed
// over blocking (as socket activation does unless told otherwise) still
// serves every client, one after the other.
TEST_F(ServerTest, AServerHandedABlockingSocketServesASecondClient) {
  const qvtest::ScratchDir dir = objserverDir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  qvtest::MachineServer server;
  ASSERT_TRUE(server.startActivated(dir.str() + "/objserver.sock", dir.str() + "/registry"));
  ::setenv("QV_SETTING_KERNEL_SERVER", server.socket().c_str(), 1);
  ::setenv("QV_SETTING_KERNEL_REPLY_TIMEOUT_MS", "5000", 1);
  for (int client = 0; client < 3; ++client) {
    pid_t kid = fork_child([] {
      HANDLE h = CreateEventA(nullptr, TRUE, FALSE, "activated");
      if (!h) return int(GetLastError());
      return SetEvent(h) && WaitForSingleObject(h, 0) == WAIT_OBJECT_0 ? 0 : 1;
    });
    EXPECT_EQ(reap(kid), 0) << "client " << client;
  }
  ::unsetenv("QV_SETTING_KERNEL_SERVER");
  ::unsetenv("QV_SETTING_KERNEL_REPLY_TIMEOUT_MS");
}

// A server that takes the connection but never answers fails the call
// after the configured time, with a message naming the setting.
TEST_F(ServerTest, AServerThatNeverAnswersFailsTheCallInTime) {
  const qvtest::ScratchDir dir = objserverDir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  const std::string path = dir.str() + "/silent.sock";
  const int silent = qvtest::listenAt(path);  // connections queue; nobody reads them
  ASSERT_GE(silent, 0);
  const auto start = std::chrono::steady_clock::now();
  auto [rc, said] = runWithStderr([&] {
    ::setenv("QV_SETTING_KERNEL_SERVER", path.c_str(), 1);
    ::setenv("QV_SETTING_KERNEL_REPLY_TIMEOUT_MS", "300", 1);
    SetLastError(0);
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, "never answered");
    return h == nullptr && GetLastError() == ERROR_TIMEOUT ? 0 : 1;
  });
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(silent);
  EXPECT_EQ(rc, 0);
  // It waited the 300 ms it was given, not the default 30 s: the bound is
  // fifty times what it asked for, so that only a hang or the default fails.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_NE(said.find("within 300 ms"), std::string::npos) << said;
  EXPECT_NE(said.find(path), std::string::npos) << said;
  EXPECT_NE(said.find("kernel.reply_timeout_ms"), std::string::npos) << said;
}

// A server that let a call time out fails the calls after it at once, with
// no connection or wait of their own, until it answers again: a caller
// making many calls waits one reply timeout, not one for each.
TEST_F(ServerTest, AfterACallTimedOutTheNextFailAtOnceUntilTheServerAnswers) {
  const qvtest::ScratchDir dir = objserverDir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  const std::string path = dir.str() + "/silent.sock";
  const int silent = qvtest::listenAt(path, SOCK_NONBLOCK);
  ASSERT_GE(silent, 0);
  auto [rc, said] = runWithStderr([&] {
    ::alarm(60);  // catches a hang only: a call that waited its own hour
    ::setenv("QV_SETTING_KERNEL_SERVER", path.c_str(), 1);
    ::setenv("QV_SETTING_KERNEL_REPLY_TIMEOUT_MS", "300", 1);
    if (CreateEventA(nullptr, TRUE, FALSE, "never answered") || GetLastError() != ERROR_TIMEOUT) return 1;
    ::setenv("QV_SETTING_KERNEL_REPLY_TIMEOUT_MS", "3600000", 1);
    for (int i = 0; i < 3; ++i) {
      SetLastError(0);
      if (CreateEventA(nullptr, TRUE, FALSE, "never answered") || GetLastError() != ERROR_TIMEOUT) return 2;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0) << said;
  int made = 0;
  for (int c; (c = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++made) ::close(c);
  ::close(silent);
  EXPECT_EQ(made, 1);

  // The test's own server, stopped and then let go on.
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, "stopped server");
  ASSERT_NE(e, nullptr);
  const pid_t server = serverPid();
  ASSERT_GT(server, 0);
  kt::Signal connected, stopped, failed, resumed;
  const pid_t kid = fork_child([&] {
    ::alarm(60);  // catches a hang only
    HANDLE h = OpenEventA(EVENT_MODIFY_STATE, FALSE, "stopped server");
    if (!h) return 1;
    connected.post();
    if (!stopped.wait()) return 2;
    // Opens are answered (a set goes out without waiting for one).
    auto open = [] { return OpenEventA(SYNCHRONIZE, FALSE, "stopped server"); };
    ::setenv("QV_SETTING_KERNEL_REPLY_TIMEOUT_MS", "300", 1);
    if (open() || GetLastError() != ERROR_TIMEOUT) return 3;
    ::setenv("QV_SETTING_KERNEL_REPLY_TIMEOUT_MS", "3600000", 1);
    if (open() || GetLastError() != ERROR_TIMEOUT) return 4;
    failed.post();
    if (!resumed.wait()) return 5;
    // Once the late answer is in, calls go through again.
    HANDLE again = nullptr;
    while (!(again = open()))
      if (GetLastError() != ERROR_TIMEOUT) return 6;
    return SetEvent(h) ? 0 : 7;
  });
  ASSERT_TRUE(connected.wait());
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  stopped.post();
  const bool wasFailed = failed.wait(30000);
  ::kill(server, SIGCONT);
  resumed.post();
  EXPECT_TRUE(wasFailed);
  EXPECT_EQ(reap(kid), 0);
  EXPECT_EQ(WaitForSingleObject(e, 5000), WAIT_OBJECT_0);
  CloseHandle(e);
}

// A server that greets the client and then stops reading fails a large
// request in time too: the send does not block for good.
TEST_F(ServerTest, AServerThatStopsReadingFailsALargeRequestInTime) {
  const qvtest::ScratchDir dir = objserverDir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  const std::string path = dir.str() + "/stalled.sock";
  const int listening = qvtest::listenAt(path);
  ASSERT_GE(listening, 0);
  // The stalled server is a process of its own: the test forks the client.
  const pid_t stalled = fork_child([listening] {
    const int c = ::accept(listening, nullptr, nullptr);
    std::uint32_t len = 0;
    std::vector<std::uint8_t> hello;
    if (c < 0 || ::recv(c, &len, 4, MSG_WAITALL) != 4) return 1;
    hello.resize(len);
    if (::recv(c, hello.data(), len, MSG_WAITALL) != ssize_t(len)) return 2;
    auto w = qv::proto::Writer::reply(0);
    w.u64(1);  // session
    w.u64(1);  // server instance
    const auto& frame = w.frame();
    (void)!::send(c, frame.data(), frame.size(), MSG_NOSIGNAL);
    // Never reads a request; holds on until the client is gone, or gives up.
    pollfd p{c, POLLRDHUP, 0};
    ::poll(&p, 1, 5000);
    ::close(c);
    return 0;
  });
  ASSERT_GT(stalled, 0);
  const auto start = std::chrono::steady_clock::now();
  auto [rc, said] = runWithStderr([&] {
    ::setenv("QV_SETTING_KERNEL_SERVER", path.c_str(), 1);
    ::setenv("QV_SETTING_KERNEL_REPLY_TIMEOUT_MS", "300", 1);
    auto w = qv::proto::Writer::request(qv::proto::kSetByToken);
    w.str8(std::string(16u << 20, 'x'));
    qv::kobj::ServerReply r;
    SetLastError(0);
    return !qv::kobj::serverCall(w.frame(), r) && GetLastError() == ERROR_TIMEOUT ? 0 : 1;
  });
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(listening);
  EXPECT_EQ(reap(stalled), 0);
  EXPECT_EQ(rc, 0);
  // As above: a hang or the default 30 s fails, not a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_NE(said.find("kernel.reply_timeout_ms"), std::string::npos) << said;
}

// A private server started by a client keeps none of the client's
// descriptors: a pipe on the client's output ends when the client does.
TEST_F(ServerTest, APipeOnAClientsOutputEndsWithTheClient) {
  ASSERT_EQ(serverPid(), 0) << "the client below must be the one that starts the server";
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t kid = qvtest::forkChild();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, "piped");
    std::printf("client done\n");
    std::fflush(stdout);
    ::_exit(h ? 0 : 1);
  }
  ::close(out[1]);
  int status = -1;
  ASSERT_EQ(::waitpid(kid, &status, 0), kid);
  const auto exited = std::chrono::steady_clock::now();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string said;
  bool ended = false;
  // The server lives on: were it holding the pipe, the pipe would never end.
  // The limit only keeps that fault from hanging the test; the end comes
  // as the client exits.
  while (!ended && std::chrono::steady_clock::now() - exited < std::chrono::seconds(10)) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) said.append(buf, size_t(n));
    ended = n == 0;
  }
  ::close(out[0]);
  EXPECT_TRUE(ended);
  EXPECT_EQ(said, "client done\n");
  EXPECT_GT(serverPid(), 0);  // the server lives on, detached
}

// Once the machine has its server, a client never starts a private one in
// its place, even while that server is down.
TEST_F(ServerTest, AMachineWithItsServerNeverFallsBackToAPrivateOne) {
  const qvtest::ScratchDir dir = objserverDir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  const std::string marker = dir.str() + "/machine-server";
  std::ofstream(marker).put('\n');
  const std::string runtime = dir.str() + "/runtime";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  auto [rc, said] = runWithStderr([&] {
    ::unsetenv("QV_SETTING_KERNEL_NAMESPACE");
    ::unsetenv("QV_SETTING_KERNEL_SERVER");
    ::setenv("QV_SETTING_KERNEL_MACHINE_MARKER", marker.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    SetLastError(0);
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, "anything");
    return h == nullptr && GetLastError() == 1062 ? 0 : 1;  // ERROR_SERVICE_NOT_ACTIVE
  });
  EXPECT_EQ(rc, 0);
  EXPECT_NE(said.find("systemctl start quorvelan-objserver.socket"), std::string::npos) << said;
  // No private server was started: its socket would be in the runtime folder.
  EXPECT_TRUE(!std::filesystem::exists(runtime + "/quorvelan") || std::filesystem::is_empty(runtime + "/quorvelan"));
}

// Runs `body` in a child that sees a fresh, empty /run of its own, where the
// machine's server socket goes, without touching the machine's own.
template <typename Body>
int withOwnRun(Body body) {
  return reap(fork_child([&] {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) return 90;
    if (uid != 0) {
      const auto put = [](const char* file, const std::string& text) { std::ofstream(file) << text; };
      put("/proc/self/setgroups", "deny");
      put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
      put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/run/quorvelan", 0755) != 0)
      return 91;
    return body();
  }));
}

// The client finds the machine's server by its socket when it connects and
// keeps to that connection: a call on it looks nothing up again, so it goes
// on even once the socket's name is gone. Only a new connection looks again.
TEST_F(ServerTest, TheMachinesServerIsLookedUpOncePerConnection) {
  const qvtest::ScratchDir dir = objserverDir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  const std::string marker = dir.str() + "/machine-server";
  const std::string runtime = dir.str() + "/runtime";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  const int rc = withOwnRun([&] {
    qvtest::MachineServer server;
    if (!server.start("/run/quorvelan/objserver.sock", dir.str() + "/registry")) return 1;
    ::unsetenv("QV_SETTING_KERNEL_NAMESPACE");
    ::unsetenv("QV_SETTING_KERNEL_SERVER");
    ::setenv("QV_SETTING_KERNEL_MACHINE_MARKER", marker.c_str(), 1);  // not there yet
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, "looked up once");
    const std::uint64_t connection = qv::kobj::serverConnectionId();
    if (!h || !connection) return 2;
    if (::rename("/run/quorvelan/objserver.sock", "/run/quorvelan/elsewhere.sock") != 0) return 3;
    // Were the socket looked for again, this call would start a private
    // server in the runtime folder and the handle would name nothing there.
    if (!SetEvent(h) || WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return 4;
    if (qv::kobj::serverConnectionId() != connection) return 5;
    if (std::filesystem::exists(runtime + "/quorvelan") && !std::filesystem::is_empty(runtime + "/quorvelan")) return 6;
    // Another thread connects afresh and so looks again: no socket now, and
    // the machine marked as having its server.
    std::ofstream(marker).put('\n');
    DWORD fresh = 0;
    std::jthread([&] { fresh = CreateEventA(nullptr, TRUE, FALSE, "looked up once") ? 0 : GetLastError(); }).join();
    if (fresh != 1062) return 7;  // ERROR_SERVICE_NOT_ACTIVE
    if (!ResetEvent(h) || WaitForSingleObject(h, 0) != WAIT_TIMEOUT) return 8;
    CloseHandle(h);
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// Out of descriptors, the server tells each further client so at once and
// goes back to sleep, rather than waking again and again for a connection
// it cannot take.
TEST_F(ServerTest, OutOfDescriptorsClientsAreRefusedAndTheServerSleeps) {
  const std::string socket = "/tmp/qvt-fds-" + std::to_string(::getpid()) + ".sock";
  const std::string program = std::string(QV_BINARY_DIR) + "/bin/qv-objserver";
  const pid_t server = qvtest::forkToExec();
  if (server == 0) {
    rlimit few{48, 48};
    ::setrlimit(RLIMIT_NOFILE, &few);
    ::execl(program.c_str(), program.c_str(), "--private", "--socket", socket.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(server, 0);
  auto connectTo = [&] {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  };
  int probe = -1;
  for (int i = 0; i < 1000 && probe < 0; ++i) {
    probe = connectTo();
    if (probe < 0) ::usleep(5000);
  }
  ASSERT_GE(probe, 0);
  ::close(probe);
  // The answer to hello: 0, a refusal, or kHungUp when hung up on.
  auto helloStatus = [&](int fd) { return qvtest::answerStatus(fd, hello()); };
  std::vector<int> held;
  int served = 0, refused = 0;
  for (int i = 0; i < 80; ++i) {
    const int fd = connectTo();
    ASSERT_GE(fd, 0);
    const std::uint32_t status = helloStatus(fd);
    if (status == 0) ++served;
    if (status == 1816) ++refused;  // ERROR_NOT_ENOUGH_QUOTA
    held.push_back(fd);
  }
  EXPECT_GT(served, 0);
  EXPECT_GT(refused, 0);
  // Clients that connect and wait: the server's time while they do.
  for (int i = 0; i < 4; ++i) held.push_back(connectTo());
  auto cpuTicks = [&] {
    std::ifstream in("/proc/" + std::to_string(server) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::stoull(f);
      if (i == 15) stime = std::stoull(f);
    }
    return utime + stime;
  };
  const auto before = cpuTicks();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Its own time, which other work on the machine does not add to: idle,
  // it takes next to none; a server spinning on them takes most of the second.
  EXPECT_LT(cpuTicks() - before, 20u);
  for (int fd : held)
    if (fd >= 0) ::close(fd);
  // With room again, clients are served.
  std::uint32_t status = qvtest::kHungUp;
  for (int i = 0; i < 100 && status != 0; ++i) {
    const int again = connectTo();
    ASSERT_GE(again, 0);
    status = helloStatus(again);
    ::close(again);
    if (status != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 0u);
  ::kill(server, SIGTERM);
  reap(server);
  ::unlink(socket.c_str());
  ::unlink((socket + ".lock").c_str());
}

// The wire's field reader: each read takes its field or, refusing, moves
// nothing, so a frame is either read whole or refused.
TEST(WireFields, ReadsEachFieldOrRefusesWithoutMoving) {
  using Fields = std::vector<std::uint8_t>;
  using Reader = qv::proto::Reader;
  using Read = bool (*)(Reader&);
  const Read u16 = [](Reader& r) {
    std::uint16_t v = 0;
    return r.u16(v);
  };
  const Read u64 = [](Reader& r) {
    std::uint64_t v = 0;
    return r.u64(v);
  };
  const Read flag = [](Reader& r) {
    bool v = false;
    return r.flag(v);
  };
  const Read bytes = [](Reader& r) {
    Fields v;
    return r.bytes(v);
  };
  const Read str8 = [](Reader& r) {
    std::string v;
    return r.str8(v, 4);
  };
  const Read str16 = [](Reader& r) {
    std::u16string v;
    return r.str16(v, 0x80000000u);
  };
  const struct {
    const char* what;
    Read read;
    Fields bytes;
    bool ok;
  } cases[] = {
      {"u16 little-endian", u16, {0x34, 0x12}, true},
      {"u16 cut short", u16, {0x34}, false},
      {"u64 little-endian", u64, {1, 2, 3, 4, 5, 6, 7, 8}, true},
      {"flag 1", flag, {1}, true},
      {"flag 2", flag, {2}, false},
      {"bytes", bytes, {2, 0, 0, 0, 0xAA, 0xBB}, true},
      {"bytes longer than the frame", bytes, {3, 0, 0, 0, 0xAA, 0xBB}, false},
      {"str8 over its limit", str8, {5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'}, false},
      {"str8 at its limit", str8, {4, 0, 0, 0, 'a', 'b', 'c', 'd'}, true},
      {"str16", str16, {2, 0, 0, 0, 'h', 0, 0xAC, 0x20}, true},
      {"str16 with an odd byte short", str16, {2, 0, 0, 0, 'h', 0, 0xAC}, false},
      {"str16 whose byte count overflows 32 bits", str16, {0, 0, 0, 0x80, 'h', 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reader r(c.bytes);
    ASSERT_EQ(c.read(r), c.ok);
    EXPECT_EQ(r.done(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.left(), c.bytes.size());
    }
  }
  const Fields all{0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 'h', 0, 0xAC, 0x20};
  Reader r(all);
  std::uint16_t word = 0;
  std::int64_t i64 = 0;
  std::u16string text;
  ASSERT_TRUE(r.u16(word) && r.i64(i64) && r.str16(text, 2));
  EXPECT_TRUE(r.done());
  EXPECT_EQ(word, 0x1234);
  EXPECT_EQ(i64, -2);
  EXPECT_EQ(text, u"h\u20AC");
}

TEST(WireFields, AFramesOpAndLeadingWordsReadOnlyWhereTheFrameHasThem) {
  auto w = qv::proto::Writer::request(qv::proto::kWait);
  w.u32(7);
  const std::vector<std::uint8_t> frame = w.frame();
  EXPECT_EQ(qv::proto::requestOp(frame), qv::proto::kWait);
  std::uint32_t v = 0;
  ASSERT_TRUE(qv::proto::frameU32(frame, frame.size() - 4, v));
  EXPECT_EQ(v, 7u);
  ASSERT_TRUE(qv::proto::frameU32(frame, 0, v));
  EXPECT_EQ(v, frame.size() - 4);
  const std::vector<std::uint8_t> shortFrame(frame.begin(), frame.begin() + 7);
  EXPECT_EQ(qv::proto::requestOp(shortFrame), 0);
  v = 99;
  EXPECT_FALSE(qv::proto::frameU32(shortFrame, 4, v));
  EXPECT_FALSE(qv::proto::frameU32(shortFrame, shortFrame.size() - 8, v));  // wraps round to far past the end
  EXPECT_EQ(v, 99u);
}

}  // namespace
