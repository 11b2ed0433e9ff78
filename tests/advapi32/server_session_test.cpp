// The machine server's view of its clients and of its administrator: a
// client is who it was when it connected, Administrators are the groups
// the administrator names, the server's settings come from the machine's
// file, and what goes wrong reaches the journal without flooding it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "advapi32/machine_server.h"
#include "qv/objproto.h"
#include "qv/registry_security.h"
#include "qv/settings.h"
#include "support/child_process.h"
#include "support/object_server.h"
#include "support/scratch_dir.h"
#include "win32/advapi32.h"

#ifndef ERROR_DISK_FULL
#define ERROR_DISK_FULL 112L
#endif

namespace {

namespace fs = std::filesystem;
namespace proto = qv::proto;
constexpr std::uint64_t kMachineRoot = 0xFFFFFFFF80000002ull;

std::vector<std::uint8_t> setValue(std::uint64_t key, std::u16string_view name, const std::vector<std::uint8_t>& data) {
  auto w = proto::Writer::request(proto::kRegSetValue);
  w.u64(key);
  w.str16(name);
  w.u32(REG_BINARY);
  w.bytes(data);
  return w.frame();
}

std::string readAll(const std::string& file) {
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A machine server of the test's own, with a settings file of its own.
class MachineServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root: these act as other users";
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    ::chmod(dir_.c_str(), 0755);
    socket_ = dir_ + "/objserver.sock";
    settings_ = dir_ + "/settings.ini";
    log_ = dir_ + "/stderr.txt";
    server_.extraArgs = {"--settings", settings_};
    server_.stderrFile = log_;
  }
  void TearDown() override { server_.stop(); }
  bool start(const std::string& registry = "") {
    return server_.start(socket_, registry.empty() ? dir_ + "/registry" : registry);
  }
  // Starts the server with `settings` in its settings file.
  bool startWith(const std::string& settings) {
    std::ofstream(settings_) << settings;
    return ::chmod(settings_.c_str(), 0644) == 0 && start();
  }
  // A child running as the ordinary user: 0 in the child, its pid here,
  // -1 without such a user. A child that cannot become it ends with 100.
  static pid_t forkAsOrdinaryUser() {
    const passwd* user = qvtest::ordinaryUser();
    if (!user) return -1;
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    const pid_t child = qvtest::forkChild();
    if (child == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(100);
    return child;
  }
  // A raw session of this process's own.
  int session() {
    const int fd = qvtest::rawConnect(socket_);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(qvtest::answerStatus(fd, qvtest::helloFrame()), 0u);
    return fd;
  }

  // Under /tmp, where the other users reach it (made 0755 in SetUp).
  qvtest::ScratchDir scratch_{"qv-srvsess-", "/tmp"};
  const std::string& dir_ = scratch_.str();
  std::string socket_, settings_, log_;
  qvtest::MachineServer server_;
};

// ---- who the client is

TEST_F(MachineServerTest, AClientWhoseProcessIsGoneGetsNoSession) {
  ASSERT_TRUE(start());
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The connecting process hands its socket to a child and ends; the child
  // speaks on it once the parent is gone and its pid is free for others.
  const pid_t parent = qvtest::forkChild();
  if (parent == 0) {
    const int fd = qvtest::rawConnect(socket_);
    if (fd < 0) ::_exit(2);
    if (qvtest::forkChild() == 0) {
      while (::getppid() == parent) ::usleep(1000);
      ::usleep(50000);
      const std::uint32_t status = qvtest::answerStatus(fd, qvtest::helloFrame());
      (void)!::write(report[1], &status, sizeof status);
      ::_exit(0);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  int st = 0;
  ASSERT_EQ(::waitpid(parent, &st, 0), parent);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  std::uint32_t status = 0;
  ASSERT_EQ(::read(report[0], &status, sizeof status), ssize_t(sizeof status));
  ::close(report[0]);
  EXPECT_TRUE(status == ERROR_ACCESS_DENIED || status == qvtest::kHungUp) << status;
  // Whoever connects now is served.
  ::close(session());
}

// The groups are those the process had when it connected, not those it has
// when it says hello: here it leaves sudo between the two.
TEST_F(MachineServerTest, AClientsGroupsAreThoseItConnectedWith) {
  ASSERT_TRUE(start());
  const passwd* user = qvtest::ordinaryUser();
  ASSERT_NE(user, nullptr);
  const group* sudo = ::getgrnam("sudo");
  ASSERT_NE(sudo, nullptr) << "no group sudo";
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid, admins = sudo->gr_gid;
  const std::string socket = socket_;
  const pid_t child = qvtest::forkChild();
  if (child == 0) {
    // Root's saved ids let the child change its groups after it connected.
    if (::setgroups(1, &admins) != 0 || ::setegid(gid) != 0 || ::seteuid(uid) != 0) ::_exit(2);
    const int fd = qvtest::rawConnect(socket);
    if (fd < 0 || ::seteuid(0) != 0 || ::setgroups(0, nullptr) != 0 || ::seteuid(uid) != 0) ::_exit(3);
    if (qvtest::answerStatus(fd, qvtest::helloFrame()) != 0) ::_exit(4);
    // Administrators may write at the machine's root; a plain user may not.
    const std::uint32_t status = qvtest::answerStatus(fd, setValue(kMachineRoot, u"byAnAdministrator", {1, 2, 3}));
    ::_exit(status == 0 ? 0 : status == ERROR_ACCESS_DENIED ? 5 : 6);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

// A user who starts the server on the machine's socket folder is told it
// may not take the lock, not that another server holds it.
TEST_F(MachineServerTest, AServerRefusedItsLockSaysSo) {
  const std::string lock = socket_ + ".lock";
  std::ofstream(lock).flush();
  ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
  const passwd* user = qvtest::ordinaryUser();
  ASSERT_NE(user, nullptr);
  const std::string program = qvtest::objectServerProgram(), registry = dir_ + "/r";
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;
  const pid_t child = qvtest::forkToExec();
  if (child == 0) {
    const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || ::dup2(out, 2) < 0 || ::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
      ::_exit(100);
    ::execl(program.c_str(), program.c_str(), "--socket", socket_.c_str(), "--registry-dir", registry.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(101);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  const std::string said = readAll(log_);
  EXPECT_EQ(said, "qv-objserver: cannot open " + lock + ": Permission denied\n");
}

// ---- who is an administrator

TEST(AdminGroups, OnlyTheNamedGroupsCountAsAdministrators) {
  const qv::adv::Bytes admins = qv::adv::makeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
  auto isAdmin = [&](const char* groupName) {
    const group* g = ::getgrnam(groupName);
    EXPECT_NE(g, nullptr) << "no group " << groupName;
    if (!g) return false;
    return qv::adv::tokenFor(1000, 1000, {g->gr_gid}).contains(admins.data(), admins.size());
  };
  struct Case {
    const char* setting;  // null: unset
    const char* group;
    bool admin;
  } cases[] = {
      {nullptr, "sudo", true},  {nullptr, "adm", false},     {nullptr, "staff", false}, {"staff", "staff", true},
      {"staff", "sudo", false}, {"adm, staff", "adm", true}, {"", "sudo", false},       {"nosuchgroup", "sudo", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting ? c.setting : "(unset)") + " / " + c.group);
    if (c.setting)
      ::setenv("QV_SETTING_SECURITY_ADMIN_GROUPS", c.setting, 1);
    else
      ::unsetenv("QV_SETTING_SECURITY_ADMIN_GROUPS");
    EXPECT_EQ(isAdmin(c.group), c.admin);
  }
  ::unsetenv("QV_SETTING_SECURITY_ADMIN_GROUPS");
  // Root is one whatever the setting.
  ::setenv("QV_SETTING_SECURITY_ADMIN_GROUPS", "", 1);
  EXPECT_TRUE(qv::adv::tokenFor(0, 0, {}).contains(admins.data(), admins.size()));
  ::unsetenv("QV_SETTING_SECURITY_ADMIN_GROUPS");
}

// ---- the machine's settings file

// Whether the server drops a request left half sent within `ms`.
bool cutWithin(int fd, int ms) {
  const std::uint32_t len = 100;
  if (::send(fd, &len, 4, MSG_NOSIGNAL) != 4) return false;
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::uint8_t buf[16];
  return ::recv(fd, buf, sizeof buf, 0) == 0;
}

TEST_F(MachineServerTest, TheMachineServerReadsItsOwnSettingsFile) {
  struct Case {
    const char* name;
    const char* machineFile;  // null: none
    mode_t mode;
    const char* usersFile;  // what the starter's own settings say (null: none)
    bool cutEarly;
  } cases[] = {
      {"the machine's file", "kernel.stalled_request_ms = 100\n", 0644, nullptr, true},
      {"a file others may write is not read", "kernel.stalled_request_ms = 100\n", 0666, nullptr, false},
      {"the starter's own file is not the machine's", nullptr, 0644, "kernel.stalled_request_ms = 100\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(settings_);
    if (c.machineFile) {
      std::ofstream(settings_) << c.machineFile;
      ::chmod(settings_.c_str(), c.mode);
    }
    const std::string users = dir_ + "/users-settings.ini";
    if (c.usersFile) {
      std::ofstream(users) << c.usersFile;
      ::setenv("QUORVELAN_SETTINGS", users.c_str(), 1);
    }
    ASSERT_TRUE(start());
    ::unsetenv("QUORVELAN_SETTINGS");
    const int fd = session();
    // Thirty times the 100 ms the file asks for, a third of the 10 s default.
    EXPECT_EQ(cutWithin(fd, 3000), c.cutEarly);
    ::close(fd);
    server_.stop();
  }
  EXPECT_NE(readAll(log_).find("not reading " + settings_), std::string::npos) << readAll(log_);
}

// The machine's settings file is read only as a plain file of root's that
// nobody else could have put there: a link is followed, but one that leads
// nowhere or to a file of the kernel's is said and not read, and so is a
// file in a folder others may write, or that others could put there.
TEST_F(MachineServerTest, TheMachineServerReadsItsSettingsOnlyThroughRootsFolders) {
  const std::string good = dir_ + "/good.ini", open = dir_ + "/open", sticky = dir_ + "/sticky";
  fs::create_directories(open);
  fs::create_directories(sticky);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  for (const std::string& file : {good, open + "/settings.ini", sticky + "/settings.ini"}) {
    std::ofstream(file) << "kernel.stalled_request_ms = 300\n";
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  }
  struct Case {
    const char* name;
    std::string file;     // what --settings names
    std::string target;   // when not empty, `file` is made a link to it
    std::string refusal;  // empty: read
  } cases[] = {
      {"a link to root's file", settings_, good, ""},
      {"a dangling link", settings_, dir_ + "/missing.ini",
       "it leads to no file (" + std::string(std::strerror(ENOENT)) + ")"},
      {"a looping link", settings_, settings_, "it leads to no file (" + std::string(std::strerror(ELOOP)) + ")"},
      {"a link to the kernel's file", settings_, "/proc/self/environ",
       "it is a file of the kernel's, not a settings file"},
      {"a file in a folder others may write", open + "/settings.ini", "",
       "its folder " + open + " is not root's alone"},
      {"a file in a sticky folder others may write", sticky + "/settings.ini", "",
       "its folder " + sticky + " is not root's alone"},
      {"a link to a file in a folder others may write", settings_, open + "/settings.ini",
       "its folder " + open + " is not root's alone"},
      {"a link in a folder others may write", open + "/link.ini", good, "its folder " + open + " is not root's alone"},
      {"no file yet, in a folder others may write", open + "/none.ini", "",
       "its folder " + open + " is not root's alone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.target.empty()) {
      fs::remove(c.file);
      fs::create_symlink(c.target, c.file);
    }
    fs::remove(log_);
    server_.extraArgs = {"--settings", c.file};
    ASSERT_TRUE(start());
    // A file that is read holds a request left half sent 300 ms only;
    // one that is not read leaves the defaults, as its line says.
    if (c.refusal.empty()) {
      const int fd = session();
      EXPECT_TRUE(cutWithin(fd, 2000));
      ::close(fd);
    }
    server_.stop();
    const std::string said = readAll(log_);
    if (!c.refusal.empty())
      EXPECT_NE(said.find("not reading " + c.file + ": " + c.refusal + "; the defaults hold"), std::string::npos)
          << said;
    else
      EXPECT_EQ(said.find("not reading"), std::string::npos) << said;
  }
}

// ---- sessions

// A process that keeps a handle keeps its session when its connections
// close, and with it a descriptor of the server's: a user may keep only so
// many. Once one of its processes ends, another may start a session.
TEST_F(MachineServerTest, AUserKeepsNoMoreSessionsThanItsLimit) {
  ASSERT_TRUE(startWith("kernel.max_sessions_per_user = 3\n"));
  const std::string socket = socket_;
  const pid_t child = forkAsOrdinaryUser();
  ASSERT_GE(child, 0) << "no ordinary user";
  if (child == 0) {
    auto newEvent = [] {
      auto w = proto::Writer::request(proto::kCreateEvent);
      w.str16(u"");
      w.u8(1);
      w.u8(0);
      w.u8(0);  // no descriptor
      w.u32(0);
      return w.frame();
    };
    // Processes that each make a session, keep an event in it and close
    // their connection.
    int ready[2];
    if (::pipe(ready) != 0) ::_exit(101);
    std::vector<pid_t> holders;
    for (int i = 0; i < 3; ++i) {
      const pid_t holder = qvtest::forkChild();
      if (holder == 0) {
        const int fd = qvtest::rawConnect(socket);
        if (fd < 0 || qvtest::answerStatus(fd, qvtest::helloFrame()) != 0 || qvtest::answerStatus(fd, newEvent()) != 0)
          ::_exit(1);
        ::close(fd);
        (void)!::write(ready[1], "1", 1);
        for (;;) ::pause();
      }
      holders.push_back(holder);
    }
    ::close(ready[1]);
    char got[3];
    for (std::size_t n = 0; n < sizeof got;) {
      const ssize_t r = ::read(ready[0], got + n, sizeof got - n);
      if (r <= 0) ::_exit(102);
      n += std::size_t(r);
    }
    // The status of a new process's hello, once it is not refused or
    // after `tries` refusals.
    auto helloOfNewProcess = [&](int tries) {
      const pid_t kid = qvtest::forkChild();
      if (kid == 0) {
        std::uint32_t status = 0;
        for (int i = 0; i < tries; ++i) {
          const int fd = qvtest::rawConnect(socket);
          status = fd < 0 ? qvtest::kHungUp : qvtest::answerStatus(fd, qvtest::helloFrame());
          if (fd >= 0) ::close(fd);
          if (status != ERROR_NOT_ENOUGH_QUOTA) break;
          ::usleep(10000);
        }
        ::_exit(status == 0 ? 0 : status == ERROR_NOT_ENOUGH_QUOTA ? 1 : 2);
      }
      int kst = 0;
      ::waitpid(kid, &kst, 0);
      return WIFEXITED(kst) ? WEXITSTATUS(kst) : 3;
    };
    int rc = 0;
    if (helloOfNewProcess(1) != 1) rc = 10;  // refused: the user holds three
    ::kill(holders.back(), SIGKILL);
    ::waitpid(holders.back(), nullptr, 0);
    holders.pop_back();
    if (rc == 0 && helloOfNewProcess(500) != 0) rc = 11;  // its session gone, one more may start
    for (pid_t h : holders) {
      ::kill(h, SIGKILL);
      ::waitpid(h, nullptr, 0);
    }
    ::_exit(rc);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // Root is not limited.
  std::vector<int> roots;
  for (int i = 0; i < 4; ++i) roots.push_back(session());
  for (int fd : roots) ::close(fd);
  server_.stop();
  EXPECT_NE(readAll(log_).find("refused a session: the user holds 3, its limit (kernel.max_sessions_per_user)"),
            std::string::npos)
      << readAll(log_);
}

// ---- reply pages

// A user's reply pages are as many as its connections may be at once, and
// are given again, however it keeps them: by holding every descriptor it is
// sent, or by leaving the answers unread in the sockets of connections the
// server dropped (each asked for a page and then sent something malformed).
TEST_F(MachineServerTest, AUsersReplyPagesAreNoMoreThanItsConnectionsHoweverItKeepsThem) {
  ASSERT_TRUE(startWith("kernel.max_connections_per_user = 4\n"));
  const std::string socket = socket_;
  const pid_t child = forkAsOrdinaryUser();
  ASSERT_GE(child, 0) << "no ordinary user";
  if (child == 0) {
    std::set<ino_t> pages;
    std::vector<int> kept;
    auto keep = [&](int page) {
      struct stat st {};
      if (page < 0 || ::fstat(page, &st) != 0) ::_exit(101);
      pages.insert(st.st_ino);
      kept.push_back(page);
    };
    // A connection of the user's; its last ones may still be closing.
    auto session = [&] {
      for (int i = 0; i < 500; ++i) {
        const int fd = qvtest::rawConnect(socket);
        if (fd >= 0 && qvtest::answerStatus(fd, qvtest::helloFrame()) == 0) return fd;
        if (fd >= 0) ::close(fd);
        ::usleep(10000);
      }
      ::_exit(102);
    };
    for (int i = 0; i < 40; ++i) {
      const int fd = session();
      for (int ask = 0; ask < 3; ++ask) keep(qvtest::replyPageOf(fd));
      ::close(fd);
    }
    std::vector<int> unread;
    const std::vector<std::uint8_t> ask = proto::Writer::request(proto::kReplyPage).frame();
    const std::uint8_t malformed[8] = {4, 0, 0, 0, 0xEE, 0xEE, 0, 0};
    for (int i = 0; i < 40; ++i) {
      const int fd = session();
      if (::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) != ssize_t(ask.size()) ||
          ::send(fd, malformed, sizeof malformed, MSG_NOSIGNAL) != ssize_t(sizeof malformed))
        ::_exit(103);
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 5000) != 1) ::_exit(104);  // dropped, its slot free
      unread.push_back(fd);
    }
    for (int fd : unread) keep(qvtest::takeReplyPage(fd));
    ::_exit(pages.size() <= 4 ? 0 : int(std::min<std::size_t>(pages.size(), 99)));
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "distinct pages the user held (or a step that failed: 100 and up)";
}

// ---- the journal

TEST_F(MachineServerTest, DroppedConnectionsAndADamagedHiveAreLoggedAndRateLimitedPerUser) {
  const std::string registry = dir_ + "/registry";
  fs::create_directories(registry);
  std::ofstream(registry + "/config.db") << "not a hive at all";
  std::ofstream(registry + "/machine.db") << "nor this";
  ASSERT_TRUE(start(registry));
  const int fd = session();
  // Each damaged hive: one line naming it, however many calls fail on it.
  for (std::uint64_t root : {std::uint64_t{0xFFFFFFFF80000005ull}, kMachineRoot}) {
    auto open = proto::Writer::request(proto::kRegOpen);
    open.u64(root);
    open.u8(1);
    open.str16(u"Anything");
    open.u32(KEY_READ);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(qvtest::answerStatus(fd, open.frame()), std::uint32_t(ERROR_REGISTRY_CORRUPT));
  }
  ::close(fd);
  // Requests over the largest: each cuts its connection.
  for (int i = 0; i < 15; ++i) {
    const int bad = qvtest::rawConnect(socket_);
    ASSERT_GE(bad, 0);
    const std::uint32_t huge = 64u << 20;
    ASSERT_EQ(::send(bad, &huge, 4, MSG_NOSIGNAL), 4);
    std::uint8_t buf[8];
    EXPECT_EQ(::recv(bad, buf, sizeof buf, 0), 0);
    ::close(bad);
  }
  ::close(session());
  server_.stop();
  const std::string said = readAll(log_);
  EXPECT_EQ(countOf(said, "qv-objserver: user 0: " + registry + "/config.db is damaged"), 1u) << said;
  EXPECT_EQ(countOf(said, "qv-objserver: user 0: " + registry + "/machine.db is damaged"), 1u) << said;
  EXPECT_EQ(countOf(said, "qv-objserver: user 0: dropped a connection of process " + std::to_string(::getpid()) +
                              ": a request of 67108864 bytes, over the largest"),
            8u)
      << said;
  EXPECT_EQ(countOf(said, "qv-objserver: user 0: more suppressed"), 1u) << said;
  EXPECT_EQ(countOf(said, "\n"), 11u) << said;
}

TEST_F(MachineServerTest, AFullDiskIsLogged) {
  const std::string small = dir_ + "/small";
  fs::create_directories(small);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=3m"), 0) << std::strerror(errno);
  ASSERT_TRUE(start(small));
  const int fd = session();
  const std::vector<std::uint8_t> big(1 << 20, 0x41);
  std::uint32_t status = 0;
  for (int i = 0; i < 8 && status == 0; ++i) {
    status = qvtest::answerStatus(fd, setValue(kMachineRoot, u"big" + std::u16string(1, char16_t(u'0' + i)), big));
  }
  EXPECT_EQ(status, std::uint32_t(ERROR_DISK_FULL));
  ::close(fd);
  ::close(session());  // answered once the line is out
  server_.stop();
  ::umount2(small.c_str(), MNT_DETACH);
  const std::string said = readAll(log_);
  EXPECT_NE(said.find("qv-objserver: user 0: a registry write (op " + std::to_string(proto::kRegSetValue) +
                      ") failed: the disk of " + small + " is full"),
            std::string::npos)
      << said;
}

}  // namespace
