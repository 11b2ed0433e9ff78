// Store locks across real processes: exact counts, independent value
// names, recursion of the access lock, holders that die, and the bound on
// the wait.
#include <qav/qav.h>
#include <qv/spool.h>

#include <signal.h>

#include <atomic>
#include <thread>

#include "qav/proc.h"
#include "qav/reg_util.h"

namespace {

using namespace qavtest;

constexpr char16_t kPrinter[] = u"Card L";

// The printer is set up in a child of its own, so its handles are gone before a test starts, while
// the registry it wrote remains for the children that follow.
class Locks : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    inChild([] {
      ASSERT_EQ(qv::spool::addPrinter(kPrinter), ERROR_SUCCESS);
      HKEY key = OpenQAVKeyW(kPrinter, u"PrinterStatus");
      ASSERT_NE(key, nullptr);
      EXPECT_TRUE(CloseQAVKeyW(key));
    });
  }

  // A child that takes the named mutex, raises `held`, and keeps it until
  // `release` is raised (or until it is killed).
  pid_t holder(const std::u16string& mutexName, Signal& held, Signal* release) {
    // The mutex is raised as held only after the wait has succeeded. A test that waits for `held`
    // therefore knows that the lock is taken.
    return spawn([&, mutexName] {
      HANDLE m = CreateMutexW(nullptr, FALSE, mutexName.c_str());
      ASSERT_NE(m, nullptr);
      ASSERT_EQ(WaitForSingleObject(m, 5000), WAIT_OBJECT_0);
      held.post();
      if (release) {
        // The wait has a limit, so a holder ends by itself when a test stops early and never
        // releases it.
        release->wait(30000);
        ReleaseMutex(m);
        CloseHandle(m);
      } else {
        for (;;) ::pause();
      }
    });
  }
};

// Reading, adding and writing are three steps, so without the outer lock two workers could both
// read 7 and both write 8. With it, 4 workers of 250 steps must end at exactly 1000.
TEST_F(Locks, IncrementsUnderTheValueLockAreExact) {
  constexpr int kProcesses = 4;
  constexpr int kIncrements = 250;
  std::vector<pid_t> workers;
  for (int p = 0; p < kProcesses; ++p) {
    workers.push_back(spawn([] {
      HKEY key = OpenQAVKeyW(kPrinter, u"PrinterStatus");
      ASSERT_NE(key, nullptr);
      // Holding the value's lock, the helpers take it again on this thread.
      HANDLE lock = CreateMutexW(nullptr, FALSE, qav::valueLockName(u"Counter").c_str());
      ASSERT_NE(lock, nullptr);
      for (int i = 0; i < kIncrements; ++i) {
        ASSERT_EQ(WaitForSingleObject(lock, 10000), WAIT_OBJECT_0);
        // The very first read finds no value and leaves this 0 alone, so counting begins with a
        // write of 1.
        DWORD value = 0;
        qav_readDWORDW(key, u"Counter", &value);
        // The other spelling is deliberate: registry value names ignore case, so this is the same
        // value, and it must also be the same lock. A mutex may be taken again by the thread that
        // owns it, so the write does not block on the lock held here.
        ASSERT_EQ(qav_writeDWORDW(key, u"COUNTER", value + 1), ERROR_SUCCESS);
        ReleaseMutex(lock);
      }
      CloseHandle(lock);
      EXPECT_TRUE(CloseQAVKeyW(key));
    }));
  }
  // All workers are joined before the total is read, otherwise it could be taken halfway.
  for (pid_t w : workers) EXPECT_CHILD_PASSED(join(w));
  inChild([] {
    EXPECT_EQ(readDword(kPrinters + u"Card L\\QAV\\PrinterStatus", u"Counter"), DWORD(kProcesses * kIncrements));
  });
}

// The same count with threads: 4 of 200 steps give 800. They run inside a child, because the test
// process must stay without other threads to be allowed to fork.
TEST_F(Locks, ThreadsOfOneProcessShareTheStoreLocks) {
  inChild([] {
    HKEY key = OpenQAVKeyW(kPrinter, u"PrinterStatus");
    ASSERT_NE(key, nullptr);
    constexpr int kThreads = 4;
    constexpr int kIncrements = 200;
    std::vector<std::jthread> threads;
    // An ASSERT inside a thread would leave only that thread's function, so failures are counted
    // here and checked after the join.
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // A mutex belongs to a thread and not to a process, so threads with handles of their own
        // still shut each other out.
        HANDLE lock = CreateMutexW(nullptr, FALSE, qav::valueLockName(u"Threads").c_str());
        for (int i = 0; i < kIncrements && lock; ++i) {
          if (WaitForSingleObject(lock, 10000) != WAIT_OBJECT_0) {
            ++failures;
            break;
          }
          DWORD value = 0;
          qav_readDWORDW(key, u"Threads", &value);
          if (qav_writeDWORDW(key, u"Threads", value + 1) != ERROR_SUCCESS) ++failures;
          ReleaseMutex(lock);
        }
        if (lock) CloseHandle(lock);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    DWORD value = 0;
    EXPECT_EQ(qav_readDWORDW(key, u"Threads", &value), ERROR_SUCCESS);
    EXPECT_EQ(value, DWORD(kThreads * kIncrements));
    EXPECT_TRUE(CloseQAVKeyW(key));
  });
}

// While "alpha" is held by another process, "Beta" is written at once, but "ALPHA" runs into the
// 300 ms limit and fails. The failed read leaves the 5 in place.
TEST_F(Locks, OtherValueNamesGoOnWhileOneIsHeld) {
  setEnv("QV_SETTING_QAV_LOCK_WAIT_MS", "300");
  Signal held, release;
  const pid_t h = holder(qav::valueLockName(u"alpha"), held, &release);
  ASSERT_TRUE(held.wait());
  inChild([] {
    HKEY key = OpenQAVKeyW(kPrinter, u"PrinterStatus");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(qav_writeDWORDW(key, u"Beta", 2), ERROR_SUCCESS);
    // Names that differ only in case share the lock.
    EXPECT_EQ(qav_writeDWORDW(key, u"ALPHA", 1), ERROR_GEN_FAILURE);
    DWORD value = 5;
    EXPECT_EQ(qav_readDWORDW(key, u"Alpha", &value), ERROR_GEN_FAILURE);
    EXPECT_EQ(value, 5u);
    EXPECT_TRUE(CloseQAVKeyW(key));
  });
  release.post();
  EXPECT_CHILD_PASSED(join(h));
  // Once the holder has ended, the same write goes through, so the failure above came from the
  // lock and left nothing behind.
  inChild([] {
    HKEY key = OpenQAVKeyW(kPrinter, u"PrinterStatus");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(qav_writeDWORDW(key, u"Alpha", 1), ERROR_SUCCESS);
    EXPECT_TRUE(CloseQAVKeyW(key));
  });
}

// Any program may own a mutex called "Alpha" or "Halt". The store's lock names differ from the
// bare value names, so both writes succeed although those mutexes are held.
TEST_F(Locks, UnrelatedObjectsDoNotBlockTheStore) {
  setEnv("QV_SETTING_QAV_LOCK_WAIT_MS", "300");
  // Mutexes that merely carry a value's name.
  Signal held1, held2, release1, release2;
  const pid_t h1 = holder(u"Alpha", held1, &release1);
  const pid_t h2 = holder(u"Halt", held2, &release2);
  ASSERT_TRUE(held1.wait());
  ASSERT_TRUE(held2.wait());
  inChild([] {
    HKEY key = OpenQAVKeyW(kPrinter, u"PrinterStatus");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(qav_writeDWORDW(key, u"Alpha", 1), ERROR_SUCCESS);
    EXPECT_EQ(qav_writeDWORDW(key, u"Halt", 1), ERROR_SUCCESS);
    EXPECT_TRUE(CloseQAVKeyW(key));
  });
  release1.post();
  release2.post();
  EXPECT_CHILD_PASSED(join(h1));
  EXPECT_CHILD_PASSED(join(h2));
}

// A null name and an empty name both mean the key's default value, so they must wait for the same
// lock. A named value is not held up by it.
TEST_F(Locks, DefaultValueNamesShareOneLock) {
  setEnv("QV_SETTING_QAV_LOCK_WAIT_MS", "300");
  Signal held, release;
  const pid_t h = holder(qav::valueLockName(u""), held, &release);
  ASSERT_TRUE(held.wait());
  inChild([] {
    HKEY key = OpenQAVKeyW(kPrinter, u"PrinterStatus");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(qav_writeDWORDW(key, nullptr, 1), ERROR_GEN_FAILURE);
    EXPECT_EQ(qav_writeDWORDW(key, u"", 1), ERROR_GEN_FAILURE);
    EXPECT_EQ(qav_writeDWORDW(key, u"Other", 1), ERROR_SUCCESS);
    EXPECT_TRUE(CloseQAVKeyW(key));
  });
  release.post();
  EXPECT_CHILD_PASSED(join(h));
}

// Names are compared without regard to case, also beyond ASCII, yet a blank is not the same as no
// name. A name of 5000 characters is brought down to 64 at most and still matches its upper case
// twin. A backslash is kept out because it has a meaning of its own in the names of kernel
// objects.
TEST_F(Locks, LockNamesAreFoldedPrefixedAndBounded) {
  EXPECT_EQ(qav::valueLockName(u"Halt"), qav::valueLockName(u"hALT"));
  EXPECT_EQ(qav::valueLockName(u"Gr\u00f6\u00dfe"), qav::valueLockName(u"GR\u00d6\u00dfE"));
  EXPECT_NE(qav::valueLockName(u"Halt"), qav::valueLockName(u"Halt2"));
  EXPECT_NE(qav::valueLockName(u"Halt"), u"Halt");
  EXPECT_NE(qav::valueLockName(u""), qav::valueLockName(u" "));
  const std::u16string longName(5000, u'v');
  EXPECT_LE(qav::valueLockName(longName).size(), 64u);
  EXPECT_EQ(qav::valueLockName(longName), qav::valueLockName(std::u16string(5000, u'V')));
  EXPECT_EQ(qav::valueLockName(u"a\\b").find(u'\\'), std::u16string::npos);
}

TEST_F(Locks, ThreadHoldingTheAccessLockOpensStateKeys) {
  setEnv("QV_SETTING_QAV_LOCK_WAIT_MS", "1000");
  inChild([] {
    HANDLE access = CreateMutexW(nullptr, FALSE, u"QAV_ACCESS_MUTEX");
    ASSERT_NE(access, nullptr);
    // The thread takes the lock that opening a state key takes too. If it could not be taken again
    // by its owner, the open would wait out the limit and fail.
    ASSERT_EQ(WaitForSingleObject(access, 1000), WAIT_OBJECT_0);
    HKEY key = OpenQAVKeyW(kPrinter, u"PrinterStatus\\JobStatus");
    EXPECT_NE(key, nullptr);
    EXPECT_TRUE(CloseQAVKeyW(key));
    ReleaseMutex(access);
    CloseHandle(access);
  });
}

// The signals fix the order: the user opens its key, the holder takes the access lock, the user
// tries to open and close and fails, the holder lets go, and the user closes at last. A failed
// close leaves the handle usable, so it must be closed again later.
TEST_F(Locks, AccessLockHeldElsewhereBoundsTheWaitAndLeavesTheHandleOpen) {
  setEnv("QV_SETTING_QAV_LOCK_WAIT_MS", "300");
  Signal opened, held, tried, release;
  const pid_t user = spawn([&] {
    HKEY key = OpenQAVKeyW(kPrinter, u"PrinterStatus");
    ASSERT_NE(key, nullptr);
    opened.post();
    ASSERT_TRUE(held.wait());
    EXPECT_EQ(OpenQAVKeyW(kPrinter, u"PrinterStatus"), nullptr);
    EXPECT_FALSE(CloseQAVKeyW(key));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_GEN_FAILURE));
    // Value calls use their own locks and still work on the open handle.
    EXPECT_EQ(qav_writeDWORDW(key, u"StillOpen", 1), ERROR_SUCCESS);
    tried.post();
    ASSERT_TRUE(release.wait());
    EXPECT_TRUE(CloseQAVKeyW(key));
  });
  ASSERT_TRUE(opened.wait());
  Signal done;
  const pid_t h = holder(u"QAV_ACCESS_MUTEX", held, &done);
  EXPECT_TRUE(tried.wait());
  done.post();
  // The holder has ended before the user is told to go on, so the last close finds the lock free.
  EXPECT_CHILD_PASSED(join(h));
  release.post();
  EXPECT_CHILD_PASSED(join(user));
}

TEST_F(Locks, ALockWhoseHolderDiedIsTakenOver) {
  setEnv("QV_SETTING_QAV_LOCK_WAIT_MS", "5000");
  // Both kinds of lock are covered, because the child below needs the access lock to open its key
  // and the lock of "Halt" to write the value.
  const struct {
    const char* version;
    std::u16string mutex;
  } cases[] = {
      {"nt6", qav::valueLockName(u"Halt")},
      {"nt6", u"QAV_ACCESS_MUTEX"},
      // There the holder may die in the middle of a change to the shared map.
      {"win9x", u"QAV_ACCESS_MUTEX"},
  };
  for (const auto& c : cases) {
    setEnv("QV_SETTING_WINDOWS_VERSION", c.version);
    Signal held;
    // Without a release signal the holder pauses until it is killed, so it never gives the mutex
    // back in the regular way.
    const pid_t h = holder(c.mutex, held, nullptr);
    ASSERT_TRUE(held.wait());
    ::kill(h, SIGKILL);
    // The result is not checked, since death by signal is what is wanted. Joining makes sure the
    // holder is gone before the next child tries the lock.
    join(h);
    inChild([] {
      HKEY key = OpenQAVKeyW(kPrinter, u"PrintProcessorStatus");
      ASSERT_NE(key, nullptr);
      EXPECT_EQ(qav_writeDWORDW(key, u"Halt", 1), ERROR_SUCCESS);
      DWORD halt = 0;
      EXPECT_EQ(qav_readDWORDW(key, u"Halt", &halt), ERROR_SUCCESS);
      EXPECT_EQ(halt, 1u);
      EXPECT_TRUE(CloseQAVKeyW(key));
    });
  }
}

// Here value calls depend on the access lock as well, so a holder of it blocks writes of any name.
// Under the other versions the same write on an open handle succeeds.
TEST_F(Locks, WindowsNinetyFivePersonalityUsesTheAccessLockForValues) {
  setEnv("QV_SETTING_WINDOWS_VERSION", "win9x");
  setEnv("QV_SETTING_QAV_LOCK_WAIT_MS", "300");
  Signal opened, held, tried, done;
  const pid_t user = spawn([&] {
    HKEY key = OpenQAVKeyW(kPrinter, u"PrinterStatus");
    ASSERT_NE(key, nullptr);
    opened.post();
    ASSERT_TRUE(held.wait());
    EXPECT_EQ(qav_writeDWORDW(key, u"AnyValue", 1), ERROR_GEN_FAILURE);
    EXPECT_EQ(OpenQAVKeyW(kPrinter, u"PrinterStatus"), nullptr);
    tried.post();
  });
  ASSERT_TRUE(opened.wait());
  const pid_t h = holder(u"QAV_ACCESS_MUTEX", held, &done);
  EXPECT_TRUE(tried.wait());
  done.post();
  EXPECT_CHILD_PASSED(join(h));
  EXPECT_CHILD_PASSED(join(user));
}

}  // namespace
