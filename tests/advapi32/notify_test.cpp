// Change notification: filters, subtree, one-shot, and waking a waiter in
// another process; several processes writing one hive at once.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "advapi32/reg_fixture.h"

namespace {

// Registers watches with RegNotifyChangeKeyValue on a scratch key, makes one chosen change, and
// polls an event to see whether the watch noticed. The fixture rebuilds the key Watched with a
// subkey Child and a value Old; make() performs a change through key_, and fired() reads event_
// without waiting. The order is reset, register, change, poll, because the event stays signalled
// until it is reset and a watch is used up by firing. Tests that fork report failures from the
// child as distinct exit codes for the parent to check. The last two tests need no watches and
// have several processes write one hive together.
enum class Change { ValueOnKey, DeleteValueOnKey, ValueOnChild, CreateChild, CreateGrandchild, DeleteChild };

const char* name(Change c) {
  switch (c) {
    case Change::ValueOnKey:
      return "value on key";
    case Change::DeleteValueOnKey:
      return "value deleted on key";
    case Change::ValueOnChild:
      return "value on child";
    case Change::CreateChild:
      return "new child";
    case Change::CreateGrandchild:
      return "new grandchild";
    case Change::DeleteChild:
      return "child deleted";
  }
  // Reached only by a value outside the enumerators; leaving out a default lets the compiler warn
  // when a new one has no text.
  return "";
}

}  // namespace

class NotifyTest : public RegistryTest {
 protected:
  // Child and Old must exist beforehand: the delete changes need something to remove, and the
  // child changes must not create Child as a side effect.
  void SetUp() override {
    RegistryTest::SetUp();
    key_ = create(HKEY_LOCAL_MACHINE, u"Watched");
    RegCloseKey(create(key_, u"Child"));
    ASSERT_EQ(setDword(key_, u"Old", 1), ERROR_SUCCESS);
    // Manual reset, so polling does not consume the signal; a test that reuses the event has to
    // reset it itself.
    event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event_, nullptr);
  }
  // The key is closed before the event because closing a handle with a live watch signals that
  // watch's event, which must still be open then.
  void TearDown() override {
    RegCloseKey(key_);
    CloseHandle(event_);
    RegistryTest::TearDown();
  }
  // A failed ASSERT here returns from make() alone: the failure is recorded, but the calling test
  // carries on. DeleteValueOnKey and DeleteChild work once per fresh key, and CreateChild is a
  // change only while New does not exist.
  void make(Change c) {
    HKEY k = nullptr;
    switch (c) {
      case Change::ValueOnKey:
        ASSERT_EQ(setDword(key_, u"V", 1), ERROR_SUCCESS);
        break;
      case Change::DeleteValueOnKey:
        ASSERT_EQ(RegDeleteValueW(key_, u"Old"), ERROR_SUCCESS);
        break;
      case Change::ValueOnChild:
        // Opens the existing Child, so the value write that follows is the only change made.
        k = create(key_, u"Child");
        ASSERT_EQ(setDword(k, u"V", 1), ERROR_SUCCESS);
        RegCloseKey(k);
        break;
      case Change::CreateChild:
        RegCloseKey(create(key_, u"New"));
        break;
      case Change::CreateGrandchild:
        // Child already exists, so only Grand is new, two levels below the watched key.
        RegCloseKey(create(key_, u"Child\\Grand"));
        break;
      case Change::DeleteChild:
        ASSERT_EQ(RegDeleteKeyW(key_, u"Child"), ERROR_SUCCESS);
        break;
    }
  }
  // A zero timeout means the signal must already be there when the changing call has returned; use
  // a real timeout for changes made by another process.
  bool fired() { return WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }
  HKEY key_ = nullptr;
  HANDLE event_ = nullptr;
};

TEST_F(NotifyTest, FiltersAndSubtreeDecideWhatFires) {
  const DWORD kName = REG_NOTIFY_CHANGE_NAME, kLast = REG_NOTIFY_CHANGE_LAST_SET;
  struct Case {
    DWORD filter;
    bool subtree;
    Change change;
    bool fires;
  };
  // Expected results by filter and depth. For example, a new Grand alters the subkeys of Child,
  // not of Watched, so a name filter sees it only with subtree set; a last-set filter ignores it
  // even then, since no value was written.
  const Case cases[] = {
      {kName, false, Change::CreateChild, true},
      {kName, false, Change::DeleteChild, true},
      {kName, false, Change::ValueOnKey, false},
      {kName, false, Change::CreateGrandchild, false},
      {kName, true, Change::CreateGrandchild, true},
      {kName, true, Change::ValueOnChild, false},
      {kLast, false, Change::ValueOnKey, true},
      {kLast, false, Change::DeleteValueOnKey, true},
      {kLast, false, Change::CreateChild, false},
      {kLast, false, Change::ValueOnChild, false},
      {kLast, true, Change::ValueOnChild, true},
      {kLast, true, Change::CreateGrandchild, false},
      {kName | kLast, false, Change::ValueOnChild, false},
      {kName | kLast, true, Change::ValueOnChild, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name(c.change)) + (c.subtree ? ", subtree" : "") + ", filter " + std::to_string(c.filter));
    // Each case on a fresh key, so that earlier cases' watches cannot fire.
    RegCloseKey(key_);
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Watched"), ERROR_SUCCESS);
    key_ = create(HKEY_LOCAL_MACHINE, u"Watched");
    RegCloseKey(create(key_, u"Child"));
    ASSERT_EQ(setDword(key_, u"Old", 1), ERROR_SUCCESS);
    // Must come after the close of key_ above: if the previous case's watch never fired, closing
    // its handle signals the event.
    ResetEvent(event_);
    // The final TRUE asks for asynchronous notification, so the call returns at once instead of
    // blocking until a change.
    ASSERT_EQ(RegNotifyChangeKeyValue(key_, c.subtree, c.filter, event_, TRUE), ERROR_SUCCESS);
    // Registering must not signal by itself, otherwise the cases expected to fire would pass
    // without any change.
    EXPECT_FALSE(fired());
    make(c.change);
    EXPECT_EQ(fired(), c.fires);
  }
}

TEST_F(NotifyTest, AWatchFiresOnceUntilRegisteredAgain) {
  ASSERT_EQ(RegNotifyChangeKeyValue(key_, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, event_, TRUE),
            ERROR_SUCCESS);
  make(Change::ValueOnKey);
  EXPECT_TRUE(fired());
  ResetEvent(event_);
  // This change matches both filter and subtree, so silence can only mean that the first firing
  // used up the watch.
  make(Change::ValueOnChild);
  EXPECT_FALSE(fired());
  ASSERT_EQ(RegNotifyChangeKeyValue(key_, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, event_, TRUE),
            ERROR_SUCCESS);
  // V on Child already holds 1 from the previous call, so this also requires a rewrite of equal
  // data to count as a change.
  make(Change::ValueOnChild);
  EXPECT_TRUE(fired());
}

TEST_F(NotifyTest, ANewDescriptorFiresSecurityAndAttributeWatches) {
  SECURITY_DESCRIPTOR open;
  ASSERT_TRUE(InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
  // A DACL that is present but null grants everyone full access, so the key stays usable for the
  // second round and for cleanup.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
  for (DWORD filter : {DWORD(REG_NOTIFY_CHANGE_SECURITY), DWORD(REG_NOTIFY_CHANGE_ATTRIBUTES)}) {
    ResetEvent(event_);
    ASSERT_EQ(RegNotifyChangeKeyValue(key_, FALSE, filter, event_, TRUE), ERROR_SUCCESS);
    // A value write matches neither filter, so it must leave the watch armed for the descriptor
    // change below.
    make(Change::ValueOnKey);
    EXPECT_FALSE(fired());
    // The second round sets the same descriptor again, and that must still fire.
    ASSERT_EQ(RegSetKeySecurity(key_, DACL_SECURITY_INFORMATION, &open), ERROR_SUCCESS);
    EXPECT_TRUE(fired()) << filter;
  }
}

TEST_F(NotifyTest, ClosingTheWatchedHandleEndsTheWatch) {
  // The watch gets a handle of its own, so that it can be closed while key_ stays open to make the
  // later change.
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Watched", 0, KEY_READ, &k), ERROR_SUCCESS);
  ASSERT_EQ(RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event_, TRUE), ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_TRUE(fired());  // the waiter learns that its watch is gone
  ResetEvent(event_);
  make(Change::ValueOnKey);
  EXPECT_FALSE(fired());
}

// Two watches on one key; however the first ends, the second still fires.
TEST_F(NotifyTest, EndingOneWatchOfAKeyLeavesTheOther) {
  struct Case {
    const char* how;
    // Ends the first watch and closes its handle, without signalling event_; the loop closes the
    // event passed in.
    std::function<void(HKEY first, HANDLE event)> end;
  };
  const Case cases[] = {
      {"its handle closed", [](HKEY first, HANDLE) { RegCloseKey(first); }},
      {"it fired",
       [this](HKEY first, HANDLE event) {
         // Registers for name changes so that the new subkey fires this watch but not the second
         // one, which asks only for last-set changes.
         ASSERT_EQ(RegNotifyChangeKeyValue(first, FALSE, REG_NOTIFY_CHANGE_NAME, event, TRUE), ERROR_SUCCESS);
         RegCloseKey(create(key_, u"New"));
         EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
         RegCloseKey(first);  // with no watch left, closing it ends nothing
       }},
      // Watches of ended processes are collected at a later watch, at most
      // once a second.
      {"its process ended",
       [this](HKEY first, HANDLE) {
         // The parent's own first watch is dropped here; the one left behind is the child's, which
         // exits with its handle still open.
         RegCloseKey(first);
         ASSERT_EQ(inChild([] {
                     HKEY k = nullptr;
                     HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
                     if (!e || RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Watched", 0, KEY_NOTIFY, &k) != ERROR_SUCCESS)
                       return 1;
                     return RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, e, TRUE) == ERROR_SUCCESS ? 0
                                                                                                                    : 2;
                   }),
                   0);
         // Longer than the one-second limit, so the registration at the end of the loop may
         // collect the dead child's watch.
         std::this_thread::sleep_for(std::chrono::milliseconds(1100));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    RegCloseKey(key_);
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Watched"), ERROR_SUCCESS);
    key_ = create(HKEY_LOCAL_MACHINE, u"Watched");
    HKEY first = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Watched", 0, KEY_READ, &first), ERROR_SUCCESS);
    HANDLE firstEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(firstEvent, nullptr);
    ASSERT_EQ(RegNotifyChangeKeyValue(first, FALSE, REG_NOTIFY_CHANGE_LAST_SET, firstEvent, TRUE), ERROR_SUCCESS);
    // The previous round ends with event_ signalled, so it has to be cleared before this round's
    // watch is set.
    ResetEvent(event_);
    ASSERT_EQ(RegNotifyChangeKeyValue(key_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event_, TRUE), ERROR_SUCCESS);
    c.end(first, firstEvent);
    CloseHandle(firstEvent);
    // Ending the first watch must not wake the waiter of the second.
    EXPECT_FALSE(fired());
    // Set again, which changes nothing, and lets ended processes' go.
    ASSERT_EQ(RegNotifyChangeKeyValue(key_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event_, TRUE), ERROR_SUCCESS);
    make(Change::ValueOnKey);
    EXPECT_TRUE(fired());
  }
}

// As a responder watches its request keys: one subtree watched, a sibling
// not; keys written before the watch was set are no different.
TEST_F(NotifyTest, OnlyChangesBelowAWatchedKeyFireIt) {
  HKEY deep = create(key_, u"Child\\Deep");
  HKEY sibling = create(HKEY_LOCAL_MACHINE, u"Sibling\\Deep");
  ASSERT_EQ(setDword(deep, u"V", 1), ERROR_SUCCESS);
  ASSERT_EQ(setDword(sibling, u"V", 1), ERROR_SUCCESS);
  ASSERT_EQ(RegNotifyChangeKeyValue(key_, TRUE, REG_NOTIFY_CHANGE_LAST_SET, event_, TRUE), ERROR_SUCCESS);
  ASSERT_EQ(setDword(sibling, u"V", 2), ERROR_SUCCESS);
  RegCloseKey(create(sibling, u"New"));
  EXPECT_FALSE(fired());
  ASSERT_EQ(setDword(deep, u"V", 2), ERROR_SUCCESS);
  EXPECT_TRUE(fired());
  RegCloseKey(deep);
  RegCloseKey(sibling);
}

TEST_F(NotifyTest, AChangeInAnotherProcessWakesTheWaiter) {
  ASSERT_EQ(RegNotifyChangeKeyValue(key_, TRUE, REG_NOTIFY_CHANGE_LAST_SET, event_, TRUE), ERROR_SUCCESS);
  int rc = inChild([] {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Watched\\Child", 0, KEY_SET_VALUE, &k) != ERROR_SUCCESS) return 1;
    DWORD v = 42;
    if (RegSetValueExW(k, u"FromChild", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) != ERROR_SUCCESS) return 2;
    RegCloseKey(k);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  // The signal comes from another process, so it is given up to five seconds rather than polled.
  EXPECT_EQ(WaitForSingleObject(event_, 5000), WAIT_OBJECT_0);
}

TEST_F(NotifyTest, AWaiterInAnotherProcessIsWokenByOurChange) {
  // The child writes one byte once its watch is registered; without that handshake the parent
  // could create the subkey too early and the child would time out.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = qvtest::forkChild();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HKEY k = nullptr;
    if (!ev || RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Watched", 0, KEY_READ, &k) != ERROR_SUCCESS) _exit(1);
    if (RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_NAME, ev, TRUE) != ERROR_SUCCESS) _exit(2);
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) _exit(3);
    _exit(WaitForSingleObject(ev, 10000) == WAIT_OBJECT_0 ? 0 : 4);
  }
  // With the parent's write end closed, a child that dies before writing makes the read return 0
  // instead of blocking forever.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  make(Change::CreateChild);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The waiter registers, then tests, then waits: a change between the
// registration and the test must still wake it, or it would hang here.
TEST_F(NotifyTest, RegisterThenTestNeverMissesAChange) {
  constexpr DWORD kTarget = 300;
  pid_t pid = qvtest::forkChild();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Watched", 0, KEY_SET_VALUE, &k) != ERROR_SUCCESS) _exit(1);
    for (DWORD i = 1; i <= kTarget; ++i)
      if (RegSetValueExW(k, u"Counter", 0, REG_DWORD, reinterpret_cast<BYTE*>(&i), 4) != ERROR_SUCCESS) _exit(2);
    _exit(0);
  }
  bool lost = false;
  for (;;) {
    // Resetting after the registration instead could wipe out the signal of a change that had just
    // arrived.
    ResetEvent(event_);
    ASSERT_EQ(RegNotifyChangeKeyValue(key_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event_, TRUE), ERROR_SUCCESS);
    // Read only after registering: if the write of 300 lands before this read, the loop ends here;
    // if it lands after, the watch is already armed and wakes the wait below.
    if (getDword(key_, u"Counter") == kTarget) break;
    if (WaitForSingleObject(event_, 10000) != WAIT_OBJECT_0) {
      lost = true;
      break;
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(lost);
}

TEST_F(RegistryTest, ManyProcessesShareOneHiveWithoutLosingWrites) {
  constexpr int kProcs = 8, kRounds = 100;
  HKEY k = create(HKEY_LOCAL_MACHINE, u"Shared");
  ASSERT_EQ(setDword(k, u"Count", 0), ERROR_SUCCESS);
  std::string lockFile = dir_ + "/count.lock";
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = qvtest::forkChild();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child opens the lock file itself because flock locks belong to the open file
      // description; one inherited from the parent would be shared and exclude nobody.
      int fd = open(lockFile.c_str(), O_CREAT | O_RDWR, 0600);
      HKEY mine = nullptr;
      if (fd < 0 || RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Shared", 0, KEY_ALL_ACCESS, &mine) != ERROR_SUCCESS) _exit(1);
      for (int i = 0; i < kRounds; ++i) {
        // The lock covers read, increment and write together. Without it two processes could both
        // read 5 and both store 6, losing one count.
        flock(fd, LOCK_EX);
        DWORD v = 0, size = 4;
        if (RegQueryValueExW(mine, u"Count", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size)) _exit(2);
        ++v;
        if (RegSetValueExW(mine, u"Count", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4)) _exit(3);
        flock(fd, LOCK_UN);
        // Unlocked writes of other values run alongside.
        std::u16string own = u"P" + std::u16string(1, char16_t(u'0' + p));
        if (RegSetValueExW(mine, own.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&i), 4)) _exit(4);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  // 8 processes times 100 rounds gives 800; a smaller number means an increment was overwritten.
  EXPECT_EQ(getDword(k, u"Count"), DWORD(kProcs * kRounds));
  for (int p = 0; p < kProcs; ++p) {
    std::u16string own = u"P" + std::u16string(1, char16_t(u'0' + p));
    // Each process stores its round number, 0 to 99, under its own name, so the last write leaves
    // 99.
    EXPECT_EQ(getDword(k, own.c_str()), DWORD(kRounds - 1));
  }
  RegCloseKey(k);
  releaseHives();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir_ + "/machine.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST_F(RegistryTest, ProcessesMayCreateAFreshHiveTogether) {
  constexpr int kProcs = 6;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = qvtest::forkChild();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The processes share the parent Fresh but not the leaf, P0 to P5, so each either creates
      // Fresh or finds it just made by another.
      std::u16string path = u"Fresh\\P" + std::u16string(1, char16_t(u'0' + p));
      HKEY k = nullptr;
      if (RegCreateKeyExW(HKEY_CURRENT_CONFIG, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr))
        _exit(1);
      DWORD v = DWORD(p);
      _exit(RegSetValueExW(k, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) ? 2 : 0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_CONFIG, u"Fresh", 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD subKeys = 0;
  ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // Fewer than six would mean that a process's subkey was lost while the hive was being set up.
  EXPECT_EQ(subKeys, DWORD(kProcs));
  RegCloseKey(k);
}
