/*
 * Checks the Win32 kernel object calls, and the qv::kobj helpers for event tokens and process
 * lifetimes, between real processes as well as threads. A typical test makes an object, forks
 * children that open it by name, and orders the two sides with kt::Signal, a pipe or the object
 * itself. A child reports through its exit code, which reap returns: 0 usually means success and
 * other numbers the step that failed, since a gtest failure inside a child would not reach the
 * parent. Objects live as long as some handle or view does, so the order of CloseHandle calls
 * matters.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "process_util.h"
#include "qv/kobject.h"
#include "win32/kernel32.h"

namespace {

using kt::fork_child;
using kt::reap;

class MutexTest : public kt::NamespaceTest {};
class EventTest : public kt::NamespaceTest {};
class MappingTest : public kt::NamespaceTest {};
class TokenTest : public kt::NamespaceTest {};
class WaitTest : public kt::NamespaceTest {};

TEST_F(MutexTest, RecursiveForItsThreadExclusiveForOthers) {
  HANDLE m = CreateMutexA(nullptr, FALSE, "recursive");
  ASSERT_NE(m, nullptr);
  // Two waits by one thread hold the mutex twice, so it takes two releases to free it.
  ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);

  auto otherThreadTakes = [&] {
    DWORD r = 0;
    // A new thread for each try, since the owner's own thread would simply be let in again. It
    // gives back what it takes, so a success leaves the mutex free, and the join makes r complete
    // before it is read.
    std::jthread t([&] {
      HANDLE own = OpenMutexA(SYNCHRONIZE, FALSE, "recursive");
      r = WaitForSingleObject(own, 0);
      if (r == WAIT_OBJECT_0) ReleaseMutex(own);
      CloseHandle(own);
    });
    t.join();
    return r;
  };
  EXPECT_EQ(otherThreadTakes(), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(otherThreadTakes(), WAIT_TIMEOUT);  // still held once
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(otherThreadTakes(), WAIT_OBJECT_0);

  SetLastError(0);
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  EXPECT_TRUE(CloseHandle(m));
}

TEST_F(MutexTest, CreateOpenAndExistence) {
  // A value that no call here sets: reading ERROR_SUCCESS below shows that creating a new mutex
  // clears the last error.
  SetLastError(1234);
  HANDLE a = CreateMutexW(nullptr, TRUE, u"QAV_ACCESS_MUTEX");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));

  HANDLE b = CreateMutexA(nullptr, TRUE, "QAV_ACCESS_MUTEX");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

  HANDLE c = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, u"QAV_ACCESS_MUTEX");
  ASSERT_NE(c, nullptr);

  // The first create made us owner; the second, of an existing mutex, did not.
  pid_t child = fork_child([] {
    HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, "QAV_ACCESS_MUTEX");
    if (!m) return 1;
    return WaitForSingleObject(m, 0) == WAIT_TIMEOUT ? 0 : 2;
  });
  EXPECT_EQ(reap(child), 0);
  EXPECT_TRUE(ReleaseMutex(a));
  // Had the second create added a hold, this release would succeed.
  EXPECT_FALSE(ReleaseMutex(a));

  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "no such mutex"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  for (HANDLE h : {a, b, c}) EXPECT_TRUE(CloseHandle(h));
  // Every handle gone: the mutex no longer exists.
  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "QAV_ACCESS_MUTEX"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(MutexTest, ExactCountsAcrossProcesses) {
  HANDLE map = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "counter");
  ASSERT_NE(map, nullptr);
  // A length of 0 maps the whole object. The pointer is volatile so that the count is really read
  // from and written to shared memory.
  auto* counter = static_cast<volatile std::uint64_t*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(counter, nullptr);
  // Held until the children are reaped, so the names they open exist whenever each gets to start.
  HANDLE keep = CreateMutexA(nullptr, FALSE, "Halt");
  ASSERT_NE(keep, nullptr);

  constexpr int kChildren = 4, kRounds = 2000;
  std::vector<pid_t> kids;
  for (int i = 0; i < kChildren; ++i) {
    kids.push_back(fork_child([] {
      HANDLE m = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, "Halt");
      HANDLE f = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "counter");
      if (!m || !f) return 1;
      auto* c = static_cast<volatile std::uint64_t*>(MapViewOfFile(f, FILE_MAP_ALL_ACCESS, 0, 0, 0));
      if (!c) return 2;
      for (int r = 0; r < kRounds; ++r) {
        if (WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) return 3;
        std::uint64_t v = *c;  // read, yield, write: lost updates without the lock
        // Giving up the processor between read and write, in 32 of the 2000 rounds, invites
        // another child into the gap: without the lock both would store the same v + 1 and the
        // total would fall short of 4 * 2000 = 8000.
        if (r % 64 == 0) sched_yield();
        *c = v + 1;
        if (!ReleaseMutex(m)) return 4;
      }
      return 0;
    }));
  }
  for (pid_t k : kids) EXPECT_EQ(reap(k), 0);
  EXPECT_EQ(*counter, static_cast<std::uint64_t>(kChildren * kRounds));
  EXPECT_TRUE(UnmapViewOfFile(const_cast<std::uint64_t*>(counter)));
  CloseHandle(map);
  CloseHandle(keep);
}

// Two processes take turns on a mutex each holds 10 ms: a waiter sleeps
// until the mutex comes its way instead of polling for it, once a wait: the
// server taking in its request does not wake it. A poller would sleep and
// wake for each of its polls; what the turns cost in processor time is
// shown, not judged, since it grows with the machine's load.
TEST_F(MutexTest, AWaiterForAMutexHeldLongSleeps) {
  HANDLE keep = CreateMutexA(nullptr, FALSE, "turns");
  ASSERT_NE(keep, nullptr);
  // The limit below is 30 * 3 / 2 = 45 sleeps beyond the lone run: one extra sleep a turn gives
  // about 30 and passes, two give about 60 and fail.
  constexpr int kTurns = 30;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct Used {
    long us = -1;      // processor time
    long sleeps = -1;  // voluntary process switches
  };
  // Each child tells what its turns took.
  auto takeTurns = [&] {
    HANDLE m = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, "turns");
    if (!m) return 1;
    auto now = [] {
      // The figures cover the whole child process since its start, so takeTurns subtracts a
      // reading taken before its first wait.
      rusage used{};
      ::getrusage(RUSAGE_SELF, &used);
      return Used{
          (used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1000000L + used.ru_utime.tv_usec + used.ru_stime.tv_usec,
          used.ru_nvcsw};
    };
    const Used before = now();
    for (int i = 0; i < kTurns; ++i) {
      if (WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) return 2;
      ::usleep(10000);
      if (!ReleaseMutex(m)) return 3;
    }
    const Used after = now();
    const Used took{after.us - before.us, after.sleeps - before.sleeps};
    return ::write(fds[1], &took, sizeof took) == sizeof took ? 0 : 4;
  };
  auto told = [&] {
    Used took;
    return ::read(fds[0], &took, sizeof took) == sizeof took ? took : Used{};
  };
  // The lone run is reaped and its record read before the other two start, so alone cannot be
  // mixed up with theirs. It holds the sleeps that the 10 ms pauses cost by themselves.
  ASSERT_EQ(reap(fork_child(takeTurns)), 0);
  const Used alone = told();
  const pid_t a = fork_child(takeTurns);
  const pid_t b = fork_child(takeTurns);
  EXPECT_EQ(reap(a), 0);
  EXPECT_EQ(reap(b), 0);
  for (int child = 0; child < 2; ++child) {
    const Used turns = told();
    std::printf("%d turns taken alone: %ld us of processor time; taken in turn: %ld us\n", kTurns, alone.us, turns.us);
    // Taking turns adds one sleep a turn, in the wait; being woken as well
    // when the server reads the request adds another.
    EXPECT_LT(turns.sleeps - alone.sleeps, kTurns * 3 / 2) << "alone: " << alone.sleeps << " sleeps";
  }
  ::close(fds[0]);
  ::close(fds[1]);
  CloseHandle(keep);
}

TEST_F(MutexTest, KilledOwnerLeavesItAbandonedToTheNextWaiter) {
  HANDLE m = CreateMutexA(nullptr, FALSE, "lock");
  ASSERT_NE(m, nullptr);
  kt::Signal held;
  pid_t owner = fork_child([&] {
    HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, "lock");
    if (!h || WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) return 1;
    held.post();
    // Never returns, so the mutex is still held when SIGKILL comes; no code of the child runs
    // after that to release it.
    for (;;) pause();
  });
  // Killing before the child owns the mutex would leave nothing to abandon.
  ASSERT_TRUE(held.wait());
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
  ::kill(owner, SIGKILL);
  EXPECT_EQ(reap(owner), -1);

  // WAIT_ABANDONED grants ownership as WAIT_OBJECT_0 does, and adds that the last owner ended
  // without releasing.
  EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_ABANDONED);
  // The waiter owns it now: another process cannot take it...
  pid_t probe = fork_child([] {
    HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, "lock");
    return h && WaitForSingleObject(h, 0) == WAIT_TIMEOUT ? 0 : 1;
  });
  EXPECT_EQ(reap(probe), 0);
  // ...until it is released, after which it is an ordinary mutex again.
  EXPECT_TRUE(ReleaseMutex(m));
  // Abandonment is told once: this wait gives the plain result.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

TEST_F(MutexTest, EndedOwnerThreadLeavesItAbandoned) {
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  ASSERT_NE(m, nullptr);
  // The thread ends holding the mutex while the process lives on: ownership dies with the thread.
  // The unnamed mutex works here because threads share the handle.
  std::jthread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
  EXPECT_EQ(WaitForSingleObject(m, 1000), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

TEST_F(MutexTest, ClosingAnOwnedMutexIsHarmless) {
  // The C library keeps held robust mutexes in a list through their memory;
  // closing the last handle of a held mutex must not pull that memory away.
  for (int i = 0; i < 50; ++i) {
    // Even rounds use a new name, odd ones none, so both kinds are closed while held. The
    // temporary string lasts to the end of the statement, past the call that reads it.
    HANDLE held = CreateMutexA(nullptr, TRUE, i % 2 ? nullptr : ("held-" + std::to_string(i)).c_str());
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(CloseHandle(held));
    HANDLE other = CreateMutexA(nullptr, FALSE, "other");
    ASSERT_EQ(WaitForSingleObject(other, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(other));
    CloseHandle(other);
  }
  // Not owned any more: the memory goes back.
  HANDLE m = CreateMutexA(nullptr, TRUE, nullptr);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(CloseHandle(m));
}

TEST_F(MutexTest, TimedWaitGivesUp) {
  HANDLE m = CreateMutexA(nullptr, FALSE, "busy");
  kt::Signal held, done;
  pid_t owner = fork_child([&] {
    HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, "busy");
    if (!h || WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) return 1;
    held.post();
    done.wait();
    return ReleaseMutex(h) ? 0 : 2;
  });
  ASSERT_TRUE(held.wait());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(m, 100), WAIT_TIMEOUT);
  // The margin of 10 ms allows for coarse clocks. No upper bound is set, so a loaded machine
  // cannot fail this.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
  done.post();
  EXPECT_EQ(reap(owner), 0);
  EXPECT_EQ(WaitForSingleObject(m, 1000), WAIT_OBJECT_0);
  ReleaseMutex(m);
  CloseHandle(m);
}

TEST_F(MutexTest, NamesAreEscapedAndPrefixesShared) {
  HANDLE a = CreateMutexW(nullptr, FALSE, u"Global\\Printers\\a/b %2F");
  ASSERT_NE(a, nullptr);
  HANDLE b = OpenMutexW(SYNCHRONIZE, FALSE, u"Local\\Printers\\a/b %2F");
  ASSERT_NE(b, nullptr);
  HANDLE c = OpenMutexW(SYNCHRONIZE, FALSE, u"Printers\\a/b %2F");
  ASSERT_NE(c, nullptr);
  // Escaping must not make different names meet.
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"Printers\\a/b /"), nullptr);
  // This name already looks escaped, so an escape that left % alone would make it meet the first
  // one.
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"Printers%5Ca%2Fb %2F"), nullptr);

  // Long names and names of every character still make distinct objects.
  std::u16string longA(300, u'x'), longB(250, u'x');
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, longA.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
  HANDLE l1 = CreateMutexW(nullptr, FALSE, longB.c_str());
  ASSERT_NE(l1, nullptr);
  longB.back() = u'y';
  // The two names differ in their last character alone, so cutting them short would make this
  // report an existing mutex.
  HANDLE l2 = CreateMutexW(nullptr, FALSE, longB.c_str());
  ASSERT_NE(l2, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  std::u16string odd = u"\u00e9\u20ac\x01..";
  HANDLE o = CreateMutexW(nullptr, FALSE, odd.c_str());
  ASSERT_NE(o, nullptr);
  for (HANDLE h : {a, b, c, l1, l2, o}) CloseHandle(h);
}

TEST_F(MutexTest, NamedObjectsLeaveNothingInSharedMemory) {
  // The server holds the objects: however many names are used, no file is
  // left behind in /dev/shm.
  for (int i = 0; i < 200; ++i) {
    HANDLE m = CreateMutexA(nullptr, FALSE, ("value name " + std::to_string(i)).c_str());
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    ReleaseMutex(m);
    CloseHandle(m);
  }
  EXPECT_EQ(shmFileCount(), 0);
  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "value name 7"), nullptr);
}

TEST_F(MutexTest, NameOfAnotherKindIsRefused) {
  HANDLE m = CreateMutexA(nullptr, FALSE, "shared-name");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "shared-name"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "shared-name"), nullptr);
  CloseHandle(m);
}

TEST_F(MutexTest, BadHandles) {
  int dummy = 0;
  // A valid address that is no handle: a call that followed the pointer instead of looking it up
  // would read this int as an object.
  HANDLE bogus = &dummy;
  for (HANDLE h : {static_cast<HANDLE>(nullptr), bogus}) {
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(ReleaseMutex(h));
    EXPECT_FALSE(SetEvent(h));
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  EXPECT_FALSE(ReleaseMutex(e));  // not a mutex
  EXPECT_TRUE(CloseHandle(e));
  EXPECT_FALSE(CloseHandle(e));  // closed twice
}

TEST_F(EventTest, AutoResetReleasesOneWaiterAcrossProcesses) {
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, u"auto");
  ASSERT_NE(ev, nullptr);
  constexpr int kWaiters = 3;
  kt::Signal ready;
  std::vector<pid_t> kids;
  for (int i = 0; i < kWaiters; ++i)
    kids.push_back(fork_child([&] {
      HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, u"auto");
      if (!h) return 1;
      // Posted before the wait begins, so a child may not be waiting yet when the event is set.
      // That does no harm: an auto-reset event stays set until one wait consumes it.
      ready.post();
      return WaitForSingleObject(h, 10000) == WAIT_OBJECT_0 ? 0 : 2;
    }));
  for (int i = 0; i < kWaiters; ++i) ASSERT_TRUE(ready.wait());

  // One set wakes exactly one waiter; the others time out unless set again.
  EXPECT_TRUE(SetEvent(ev));
  int woken = 0;
  for (int round = 0; round < kWaiters; ++round) {
    int status;
    pid_t done = ::waitpid(-1, &status, 0);
    ASSERT_GT(done, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ++woken;
    if (round + 1 < kWaiters) {
      // Nobody else got through on the same set.
      Sleep(50);
      // With WNOHANG, 0 means that children remain and none has ended; the 50 ms gave a second one
      // time to get through. The next set comes only after the last was consumed, since two sets
      // before a wait would count as one. One set before the loop and two inside serve the three
      // children.
      EXPECT_EQ(::waitpid(-1, &status, WNOHANG), 0);
      EXPECT_TRUE(SetEvent(ev));
    }
  }
  EXPECT_EQ(woken, kWaiters);
  // All sets were consumed.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(ev);
}

TEST_F(EventTest, AutoResetSetTwiceWakesOnlyOne) {
  HANDLE ev = CreateEventA(nullptr, FALSE, TRUE, "once");
  EXPECT_TRUE(SetEvent(ev));
  pid_t kid = fork_child([] {
    HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, "once");
    if (!h || WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return 1;
    return WaitForSingleObject(h, 50) == WAIT_TIMEOUT ? 0 : 2;
  });
  EXPECT_EQ(reap(kid), 0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(ev);
}

TEST_F(EventTest, ManualResetWakesAllAndStaysSet) {
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, "manual");
  ASSERT_NE(ev, nullptr);
  kt::Signal ready;
  std::vector<pid_t> kids;
  for (int i = 0; i < 3; ++i)
    kids.push_back(fork_child([&] {
      HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, "manual");
      if (!h) return 1;
      ready.post();
      return WaitForSingleObject(h, 10000) == WAIT_OBJECT_0 ? 0 : 2;
    }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ready.wait());
  // Children that have posted but not yet begun to wait get through too, as the event stays set.
  EXPECT_TRUE(SetEvent(ev));
  for (pid_t k : kids) EXPECT_EQ(reap(k), 0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetEvent(ev));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(ev, 100), WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
  CloseHandle(ev);
}

TEST_F(EventTest, CreatingAnExistingEventKeepsItsState) {
  HANDLE a = CreateEventA(nullptr, TRUE, TRUE, "state");
  HANDLE b = CreateEventA(nullptr, FALSE, FALSE, "state");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // Still manual reset and signalled, as first created.
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  // An auto-reset event would have been used up by the wait before.
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  CloseHandle(a);
  CloseHandle(b);
  // Once every handle is gone, the name makes a fresh event.
  HANDLE c = CreateEventA(nullptr, FALSE, FALSE, "state");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_TIMEOUT);
  CloseHandle(c);
}

TEST_F(EventTest, PulseReleasesCurrentWaitersOnly) {
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_TRUE(PulseEvent(ev));  // nobody waits: nothing happens
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);

  std::atomic<int> released{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&] {
      // The 30 s limit is there so that the joins below return even if no pulse ever reaches a
      // waiter.
      if (WaitForSingleObject(ev, 30000) == WAIT_OBJECT_0) ++released;
    });
  // Pulse until both have been let through (they may not be waiting yet);
  // the limit, seconds against the milliseconds it takes, only ends a hang.
  for (int i = 0; i < 10000 && released < 2; ++i) {
    // A pulse leaves the event unset, so one sent before a thread waits is lost on it; hence the
    // repeats.
    PulseEvent(ev);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released, 2);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(ev);
}

TEST_F(MappingTest, SharedBetweenProcessesWithExistenceReported) {
  // No multiple of the page size: 66 pages of 4096 bytes and 1680 more, so the last byte tested
  // lies in a partly used page.
  constexpr DWORD kSize = 272016;
  HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, u"QAV_WIN95_DATA");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  auto* p = static_cast<unsigned char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(p, nullptr);
  // A new mapping starts zeroed.
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[kSize - 1], 0);
  // Marks at both ends show that the child maps the whole object, and its answer at index 1 that
  // writes travel back.
  p[0] = 0x11;
  p[kSize - 1] = 0x22;

  pid_t kid = fork_child([] {
    // Creates instead of opening: for an existing name that gives a handle to the same object and
    // ERROR_ALREADY_EXISTS.
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, u"QAV_WIN95_DATA");
    if (!h || GetLastError() != ERROR_ALREADY_EXISTS) return 1;
    auto* q = static_cast<unsigned char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!q || q[0] != 0x11 || q[kSize - 1] != 0x22) return 2;
    q[1] = 0x33;
    UnmapViewOfFile(q);
    CloseHandle(h);
    return 0;
  });
  EXPECT_EQ(reap(kid), 0);
  EXPECT_EQ(p[1], 0x33);

  HANDLE o = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "QAV_WIN95_DATA");
  ASSERT_NE(o, nullptr);
  // A view at an offset, and views past the end refused.
  auto* tail = static_cast<unsigned char*>(MapViewOfFile(o, FILE_MAP_ALL_ACCESS, 0, kSize - 16, 16));
  ASSERT_NE(tail, nullptr);
  // The view starts at 272000, inside a page, and index 15 is the object's last byte, 272015,
  // where 0x22 was put.
  EXPECT_EQ(tail[15], 0x22);
  EXPECT_EQ(MapViewOfFile(o, FILE_MAP_ALL_ACCESS, 0, kSize - 16, 17), nullptr);
  EXPECT_EQ(MapViewOfFile(o, FILE_MAP_ALL_ACCESS, 0, kSize, 0), nullptr);
  EXPECT_TRUE(UnmapViewOfFile(tail));
  EXPECT_FALSE(UnmapViewOfFile(tail));
  CloseHandle(o);

  // The view keeps the mapping alive after its handle is closed.
  CloseHandle(m);
  // No handle is left in any process, only the view p, and still the name is found.
  HANDLE again = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, u"QAV_WIN95_DATA");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(again);
  EXPECT_TRUE(UnmapViewOfFile(p));

  // Last view and handle gone: the next creation is a new, zeroed mapping.
  HANDLE fresh = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, u"QAV_WIN95_DATA");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  auto* f = static_cast<unsigned char*>(MapViewOfFile(fresh, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f[0], 0);
  EXPECT_EQ(f[kSize - 1], 0);
  UnmapViewOfFile(f);
  CloseHandle(fresh);
}

TEST_F(MappingTest, GrowsWhenRecreatedLarger) {
  HANDLE a = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, "grow");
  ASSERT_NE(a, nullptr);
  CloseHandle(a);
  // The first object went with its only handle, so this is a new one with its own size, and index
  // 99999 is its last byte.
  HANDLE b = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100000, "grow");
  ASSERT_NE(b, nullptr);
  auto* p = static_cast<unsigned char*>(MapViewOfFile(b, FILE_MAP_ALL_ACCESS, 0, 0, 100000));
  ASSERT_NE(p, nullptr);
  p[99999] = 1;
  UnmapViewOfFile(p);
  CloseHandle(b);
}

TEST_F(MappingTest, BadArguments) {
  struct Case {
    HANDLE file;
    // The size is high * 2^32 + low, so 0xFFFF in high asks for about 281 TB, and 0 in both for
    // nothing; each is refused.
    DWORD protect, high, low;
    DWORD error;
  } cases[] = {
      {INVALID_HANDLE_VALUE, PAGE_READWRITE, 0, 0, ERROR_INVALID_PARAMETER},
      {INVALID_HANDLE_VALUE, PAGE_NOACCESS, 0, 16, ERROR_INVALID_PARAMETER},
      {INVALID_HANDLE_VALUE, PAGE_READWRITE, 0xFFFF, 0, ERROR_INVALID_PARAMETER},
      {nullptr, PAGE_READWRITE, 0, 16, ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(CreateFileMappingA(c.file, nullptr, c.protect, c.high, c.low, "bad"), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "bad"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(MapViewOfFile(e, FILE_MAP_ALL_ACCESS, 0, 0, 0), nullptr);
  CloseHandle(e);
}

TEST_F(TokenTest, AnotherProcessSetsAnUnnamedEvent) {
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  std::string token = qv::kobj::eventToken(ev);
  ASSERT_FALSE(token.empty());
  pid_t kid = fork_child([&] { return qv::kobj::setEventByToken(token) ? 0 : 1; });
  EXPECT_EQ(reap(kid), 0);
  EXPECT_EQ(WaitForSingleObject(ev, 1000), WAIT_OBJECT_0);
  CloseHandle(ev);
}

TEST_F(TokenTest, ObjectsOfEndedProcessesAreFreed) {
  kt::Signal made;
  pid_t kid = fork_child([&] {
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, "left open");
    made.post();
    return ev ? 0 : 1;  // ends without closing it
  });
  ASSERT_TRUE(made.wait());
  EXPECT_EQ(reap(kid), 0);
  // The server learns of the end a moment later.
  HANDLE again = nullptr;
  for (int i = 0; i < 200; ++i) {
    again = OpenEventA(SYNCHRONIZE, FALSE, "left open");
    if (!again) break;
    // This handle would itself keep the event alive, so each try closes it; 200 tries 5 ms apart
    // allow at least a second.
    CloseHandle(again);
    Sleep(5);
  }
  EXPECT_EQ(again, nullptr);
  // The loop is left straight after the failed open, so its error is still the last one.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(TokenTest, StaleTokenSetsNothing) {
  HANDLE old = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::string oldToken = qv::kobj::eventToken(old);
  CloseHandle(old);
  // Made right after the old event is closed, so that a reused slot or address would be caught:
  // the old token must not reach it.
  HANDLE fresh = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  pid_t kid = fork_child([&] { return qv::kobj::setEventByToken(oldToken) ? 1 : 0; });
  EXPECT_EQ(reap(kid), 0);
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
  CloseHandle(fresh);

  // A named event closed and created again is a new event too.
  HANDLE n1 = CreateEventA(nullptr, FALSE, FALSE, "named");
  std::string t1 = qv::kobj::eventToken(n1);
  EXPECT_TRUE(qv::kobj::setEventByToken(t1));
  EXPECT_EQ(WaitForSingleObject(n1, 0), WAIT_OBJECT_0);
  CloseHandle(n1);
  EXPECT_FALSE(qv::kobj::setEventByToken(t1));  // gone
  HANDLE n2 = CreateEventA(nullptr, FALSE, FALSE, "named");
  EXPECT_NE(qv::kobj::eventToken(n2), t1);
  EXPECT_FALSE(qv::kobj::setEventByToken(t1));
  EXPECT_EQ(WaitForSingleObject(n2, 0), WAIT_TIMEOUT);
  CloseHandle(n2);
}

// A 64-bit Mersenne Twister's state follows from 312 of its outputs: undo
// the tempering of each and the next output is known.
std::uint64_t undoRightShift(std::uint64_t y, int shift, std::uint64_t mask) {
  // y is the wanted value ^ ((value >> shift) & mask), so its top shift bits are right already.
  // Each pass settles as many again below them: for a shift of 29, first 29 bits, then 58, then
  // all 64, within the 64 / 29 + 1 = 3 passes.
  std::uint64_t x = y;
  for (int i = 0; i < 64 / shift + 1; ++i) x = y ^ ((x >> shift) & mask);
  return x;
}
// The mirror image: the low bits are right from the start and each pass settles more above them. A
// shift of 17 has 17 right bits, then 34, 51 and 64, within its 64 / 17 + 1 = 4 passes.
std::uint64_t undoLeftShift(std::uint64_t y, int shift, std::uint64_t mask) {
  std::uint64_t x = y;
  for (int i = 0; i < 64 / shift + 1; ++i) x = y ^ ((x << shift) & mask);
  return x;
}
std::uint64_t predictAfter(const std::vector<std::uint64_t>& outputs) {
  std::stringstream state;
  for (std::uint64_t y : outputs) {
    // The generator tempers with shifts by 29, 17, 37 and 43 in that order, so they are undone
    // from the last to the first; another order gives wrong state words.
    y = undoRightShift(y, 43, ~0ull);
    y = undoLeftShift(y, 37, 0xFFF7EEE000000000ull);
    y = undoLeftShift(y, 17, 0x71D67FFFEDA60000ull);
    y = undoRightShift(y, 29, 0x5555555555555555ull);
    state << y << ' ';
  }
  // The number after the words is the position that libstdc++ keeps in the text form: at 312 the
  // block is used up and the next call computes a new one. The input must therefore be 312 outputs
  // in a row, but may start anywhere in the sequence.
  state << outputs.size();
  std::mt19937_64 gen;
  state >> gen;
  return gen();
}

TEST_F(TokenTest, TokensCannotBeForetoldFromEarlierOnes) {
  {
    // The prediction works on the generator itself.
    std::mt19937_64 gen(std::random_device{}());
    std::vector<std::uint64_t> seen(312);
    for (auto& v : seen) v = gen();
    // A control: if the prediction failed here, the mismatch expected below would prove nothing.
    ASSERT_EQ(predictAfter(seen), gen());
  }
  // Each event takes its id, then its secret: 156 events give 312 numbers
  // in a row.
  std::vector<HANDLE> events;
  std::vector<std::uint64_t> seen;
  auto numbersOf = [](const std::string& token) {
    // A token is 16 hex digits, a colon and 16 more, 33 characters in all; the second half starts
    // at index 17, past the colon.
    return std::make_pair(std::stoull(token.substr(0, 16), nullptr, 16), std::stoull(token.substr(17), nullptr, 16));
  };
  for (int i = 0; i < 156; ++i) {
    events.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    ASSERT_NE(events.back(), nullptr);
    const std::string token = qv::kobj::eventToken(events.back());
    ASSERT_EQ(token.size(), 33u);
    auto [id, secret] = numbersOf(token);
    // The order matters: predictAfter needs the numbers as they would have been drawn, id before
    // secret.
    seen.push_back(id);
    seen.push_back(secret);
  }
  // Were both drawn from one such generator, number 313 would be the next event's id.
  const std::uint64_t foretoldId = predictAfter(seen);
  HANDLE next = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(next, nullptr);
  const std::string token = qv::kobj::eventToken(next);
  EXPECT_NE(numbersOf(token).first, foretoldId);
  // A token with the right id and any other secret sets nothing.
  auto [id, secret] = numbersOf(token);
  char forged[40];
  std::snprintf(forged, sizeof forged, "%016llx:%016llx", static_cast<unsigned long long>(id),
                static_cast<unsigned long long>(secret ^ 1));
  EXPECT_FALSE(qv::kobj::setEventByToken(forged));
  EXPECT_EQ(WaitForSingleObject(next, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(qv::kobj::setEventByToken(token));
  EXPECT_EQ(WaitForSingleObject(next, 0), WAIT_OBJECT_0);
  CloseHandle(next);
  for (HANDLE e : events) CloseHandle(e);
}

// Two servers started in the same instant, each with its first event: the
// tokens differ, so no server's tokens follow from the start time.
TEST_F(TokenTest, TwoServersStartedTogetherGiveDifferentTokens) {
  int fds[2][2];
  pid_t kids[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::pipe(fds[i]), 0);
    const std::string ns = ns_ + "-twin" + std::to_string(i);
    const int out = fds[i][1];
    kids[i] = fork_child([ns, out] {
      ::setenv("QV_SETTING_KERNEL_NAMESPACE", ns.c_str(), 1);
      HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      const std::string token = qv::kobj::eventToken(ev);
      const bool sent = !token.empty() && ::write(out, token.data(), token.size()) == ssize_t(token.size());
      CloseHandle(ev);
      return sent ? 0 : 1;
    });
    ::close(fds[i][1]);
  }
  std::string tokens[2];
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(reap(kids[i]), 0);
    char buf[64];
    // read returns 0 only once no write end is open: the parent closed its copy after each fork,
    // before the next child could inherit it, and the child's goes when it ends.
    ssize_t n;
    while ((n = ::read(fds[i][0], buf, sizeof buf)) > 0) tokens[i].append(buf, size_t(n));
    ::close(fds[i][0]);
    ASSERT_EQ(tokens[i].size(), 33u) << tokens[i];
  }
  // The halves are compared one by one, so that a difference in the ids cannot hide equal secrets.
  EXPECT_NE(tokens[0].substr(0, 16), tokens[1].substr(0, 16));
  EXPECT_NE(tokens[0].substr(17), tokens[1].substr(17));
}

TEST_F(TokenTest, LongNamesKeepTokensShort) {
  // The name alone is longer than the 224 characters allowed to the token below, even before any
  // escaping of its slashes, so the token cannot carry it whole.
  std::u16string name(MAX_PATH, u'/');
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(ev, nullptr);
  std::string token = qv::kobj::eventToken(ev);
  EXPECT_LE(token.size(), 224u);
  pid_t kid = fork_child([&] { return qv::kobj::setEventByToken(token) ? 0 : 1; });
  EXPECT_EQ(reap(kid), 0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  CloseHandle(ev);
}

TEST_F(TokenTest, MalformedTokensAndNonEvents) {
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, "tok");
  std::string good = qv::kobj::eventToken(ev);
  ASSERT_FALSE(good.empty());
  std::string name = good.substr(0, good.rfind(':'));
  const std::string bad[] = {
      "",
      ":",
      name,
      name + ":",
      name + ":0000000000000000",
      name + ":xyz",
      name + ":" + std::string(17, 'a'),
      "../../etc/passwd:0000000000000001",
      "a/b:0000000000000001",
      std::string(300, 'z') + ":0000000000000001",
  };
  for (const auto& t : bad) EXPECT_FALSE(qv::kobj::setEventByToken(t)) << t;
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);

  HANDLE m = CreateMutexA(nullptr, FALSE, "mtx");
  EXPECT_EQ(qv::kobj::eventToken(m), "");
  EXPECT_EQ(qv::kobj::eventToken(nullptr), "");
  // The right name with another secret sets nothing either.
  std::string forged = good;
  // Changes the last digit to one it was not, whatever it was.
  forged.back() = forged.back() == '0' ? '1' : '0';
  EXPECT_FALSE(qv::kobj::setEventByToken(forged));
  CloseHandle(m);
  CloseHandle(ev);
}

TEST_F(WaitTest, MultipleObjectsAnyAndAll) {
  HANDLE e1 = CreateEventA(nullptr, FALSE, FALSE, "e1");
  HANDLE e2 = CreateEventA(nullptr, FALSE, FALSE, "e2");
  HANDLE m = CreateMutexA(nullptr, FALSE, "m");
  HANDLE any[] = {e1, e2};
  EXPECT_EQ(WaitForMultipleObjects(2, any, FALSE, 20), WAIT_TIMEOUT);

  pid_t kid = fork_child([] {
    HANDLE h = OpenEventA(EVENT_MODIFY_STATE, FALSE, "e2");
    // Gives the parent time to get into its wait first, so that it has to be woken.
    Sleep(30);
    return h && SetEvent(h) ? 0 : 1;
  });
  // The result tells the index of the object that ended the wait: e2 is any[1].
  EXPECT_EQ(WaitForMultipleObjects(2, any, FALSE, 5000), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(reap(kid), 0);

  // Waiting for all takes nothing until everything is available.
  HANDLE all[] = {m, e1};
  EXPECT_EQ(WaitForMultipleObjects(2, all, TRUE, 20), WAIT_TIMEOUT);
  // The probe is another process because this thread would be let into m even if the failed wait
  // had kept it.
  pid_t probe = fork_child([] {
    HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, "m");
    if (!h || WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return 1;
    ReleaseMutex(h);
    return 0;
  });
  EXPECT_EQ(reap(probe), 0);
  SetEvent(e1);
  EXPECT_EQ(WaitForMultipleObjects(2, all, TRUE, 1000), WAIT_OBJECT_0);
  // A release works only for an owner, so this shows that the wait took the mutex along with the
  // event.
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(e1, 0), WAIT_TIMEOUT);  // consumed

  EXPECT_EQ(WaitForMultipleObjects(0, all, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  for (HANDLE h : {e1, e2, m}) CloseHandle(h);
}

TEST_F(WaitTest, ProcessesAreTrackedByIdAndStartTime) {
  kt::Signal go;
  pid_t kid = fork_child([&] {
    go.wait();
    return 7;
  });
  DWORD pid = static_cast<DWORD>(kid);
  // The id alone can pass to another process later; with the start time it stands for this one.
  std::uint64_t start = qv::kobj::processStartTime(pid);
  ASSERT_NE(start, 0u);
  EXPECT_TRUE(qv::kobj::processAlive(pid, start));
  // A start time of 0 matches any process with the id.
  EXPECT_TRUE(qv::kobj::processAlive(pid, 0));
  EXPECT_FALSE(qv::kobj::processAlive(pid, start + 1));  // a reused id

  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
  ASSERT_NE(h, nullptr);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);

  go.post();
  EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);  // a zombie has ended
  // Reaped only after the wait above: until then the child is a zombie and its id cannot be given
  // out again.
  EXPECT_EQ(reap(kid), 7);
  EXPECT_FALSE(qv::kobj::processAlive(pid, start));
  EXPECT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_NE(code, STILL_ACTIVE);
  CloseHandle(h);

  EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  const DWORD parentThread = GetCurrentThreadId();
  // After a fork the ids must be the child's own, not values remembered from the parent.
  pid_t child = fork_child([&] {
    return GetCurrentProcessId() == static_cast<DWORD>(::getpid()) && GetCurrentThreadId() != parentThread ? 0 : 1;
  });
  EXPECT_EQ(reap(child), 0);
  EXPECT_EQ(qv::kobj::processStartTime(GetCurrentProcessId()),
            qv::kobj::processStartTime(static_cast<DWORD>(::getpid())));
  EXPECT_TRUE(qv::kobj::processAlive(GetCurrentProcessId(), qv::kobj::processStartTime(GetCurrentProcessId())));
}

TEST_F(WaitTest, NamespacesKeepObjectsApart) {
  HANDLE a = CreateMutexA(nullptr, FALSE, "same");
  ASSERT_NE(a, nullptr);
  std::string first = ns_;
  ::setenv("QV_SETTING_KERNEL_NAMESPACE", (ns_ + "-b").c_str(), 1);
  // The change of the variable counts at once in the running process: the first mutex is still
  // open, but out of reach by name.
  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "same"), nullptr);
  EXPECT_EQ(qv::kobj::objectNamespace(), ns_ + "-b");
  ::setenv("QV_SETTING_KERNEL_NAMESPACE", "../bad/ns", 1);
  EXPECT_EQ(qv::kobj::objectNamespace().find('/'), std::string::npos);
  ::setenv("QV_SETTING_KERNEL_NAMESPACE", first.c_str(), 1);
  CloseHandle(a);
}

}  // namespace
