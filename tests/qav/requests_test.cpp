// Requests between client processes and a printer-side server process.
#include <qav/printer_side.h>
#include <qav/qav.h>
#include <qv/spool.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qav/side_server.h"
#include "qav/proc.h"
#include "qav/reg_util.h"

namespace {

using namespace qavtest;
namespace side = qav::side;

// Posts requests as subkeys of a printer's requests key and checks both ends of the exchange. A
// client creates a subkey with RequestName, RequestData and a RequestProcessed of 0 and waits; the
// server calls back for a pending subkey, may store an answer in ReturnValues and sets the flag,
// which releases the client. Some tests use a server in its own child process, others play both
// sides inside one child. Settings must be made before the spawn that needs them, and the printer
// must exist before a server or client opens its keys.
constexpr char16_t kPrinter[] = u"Card P1";
const std::u16string kStateRoot = kPrinters + u"Card P1\\QAV\\";
const std::u16string kLMonPath = kStateRoot + side::kLMonRequests;

// server_ is nonzero while a server child is running; TearDown relies on it to stop a server that
// the test left behind. The two Signals belong to that server and are renewed at each start.
class RequestTest : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    // A waiter looks at its request again every 200 ms even when no change wakes it, and gives up
    // after 30 s, which is inside join's default 60 s. A test overrides either by calling setEnv
    // again before it spawns.
    setEnv("QV_SETTING_QAV_REQUEST_RECHECK_MS", "200");
    setEnv("QV_SETTING_QAV_REQUEST_WAIT_MS", "30000");
  }

  // Opens the language monitor's and the print processor's keys once, so both are there before a
  // server scans or a client posts. Needs the personality to be set already, because the child
  // takes its environment when it is spawned.
  void addPrinter() {
    inChild([] {
      ASSERT_EQ(qv::spool::addPrinter(kPrinter), ERROR_SUCCESS);
      for (const char16_t* path : {side::kLMonRequests, side::kPPRequests}) {
        HKEY key = OpenQAVKeyW(kPrinter, path);
        ASSERT_NE(key, nullptr);
        EXPECT_TRUE(CloseQAVKeyW(key));
      }
    });
  }

  void startServer() {
    // Made before the spawn so that the child shares them. New ones are used at each start, so a
    // ready posted by an earlier server cannot be mistaken for this one's.
    ready_ = std::make_unique<Signal>();
    stop_ = std::make_unique<Signal>();
    server_ = spawn([this] { servePrinter(kPrinter, *ready_, *stop_); });
    ASSERT_TRUE(ready_->wait());
  }

  void stopServer() {
    stop_->post();
    EXPECT_CHILD_PASSED(join(server_));
    server_ = 0;
  }

  void TearDown() override {
    // The server must have ended before the base class removes the shared-memory files of this
    // namespace, which the server may still be using.
    if (server_) stopServer();
    ProcessTest::TearDown();
  }

  std::unique_ptr<Signal> ready_, stop_;
  pid_t server_ = 0;
};

// Opens the language monitor's requests key in a client.
HKEY lmon() { return OpenQAVKeyW(kPrinter, side::kLMonRequests); }

// Lays out nine fixed bytes and then the data: the parameter low byte first, the class, the
// command and three zeros. A parameter of 17 with command 6 and data {2} gives 17 0 0 0, class, 6,
// 0 0 0, 2, ten bytes in all.
std::vector<BYTE> header(DWORD parameter, BYTE requestClass, BYTE command, std::vector<BYTE> data = {}) {
  std::vector<BYTE> packet = {BYTE(parameter),
                              BYTE(parameter >> 8),
                              BYTE(parameter >> 16),
                              BYTE(parameter >> 24),
                              requestClass,
                              command,
                              0,
                              0,
                              0};
  for (BYTE b : data) packet.push_back(b);
  return packet;
}

// ---------------------------------------------------------------- across processes, every personality

class Requests : public RequestTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    RequestTest::SetUp();
    setEnv("QV_SETTING_WINDOWS_VERSION", GetParam());
    addPrinter();
    startServer();
  }
};

TEST_P(Requests, AnswersReachTheClient) {
  inChild([] {
    HKEY requests = lmon();
    ASSERT_NE(requests, nullptr);
    const BYTE data[5] = {1, 2, 3, 0, 5};
    BYTE answer[16] = {};
    DWORD length = sizeof answer;
    EXPECT_EQ(qav_applicationRequestW(requests, kEcho, data, sizeof data, answer, &length), ERROR_SUCCESS);
    // length goes in as the buffer size, 16, and comes back as the size of the answer, 5.
    EXPECT_EQ(length, sizeof data);
    EXPECT_EQ(std::memcmp(answer, data, sizeof data), 0);

    DWORD number = 0;
    length = sizeof number;
    EXPECT_EQ(qav_applicationRequestW(requests, kDword5, nullptr, 0, &number, &length), ERROR_SUCCESS);
    EXPECT_EQ(number, 5u);
    EXPECT_EQ(length, 4u);

    // No return buffer: nothing comes back, though the server answered.
    length = 99;
    EXPECT_EQ(qav_applicationRequestW(requests, kDword5, nullptr, 0, nullptr, &length), ERROR_SUCCESS);
    EXPECT_EQ(length, 0u);

    // The narrow client, through the same server.
    std::memset(answer, 0, sizeof answer);
    length = sizeof answer;
    EXPECT_EQ(qav_applicationRequestA(requests, "Echo", data, 3, answer, &length), ERROR_SUCCESS);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(std::memcmp(answer, data, 3), 0);

    // Every request removed its subkey.
    EXPECT_TRUE(subkeys(requests).empty());
    EXPECT_TRUE(CloseQAVKeyW(requests));
  });
}

TEST_P(Requests, ServerWritesStateBeforeMarkingAndServesBothKeys) {
  inChild([] {
    HKEY requests = lmon();
    ASSERT_NE(requests, nullptr);
    const auto query = header(0, side::kClassQuery, side::kQueryRibbon);
    // The answer to this query is state that the server writes into the configuration key, so no
    // return buffer is passed. The call comes back once the request is marked; reading the key
    // straight after, without a wait, shows that the state was stored before the mark.
    EXPECT_EQ(qav_applicationRequestW(requests, u"Test", query.data(), DWORD(query.size()), nullptr, nullptr),
              ERROR_SUCCESS);
    HKEY config = OpenQAVKeyW(kPrinter, side::kConfigurationStatus);
    ASSERT_NE(config, nullptr);
    BYTE info[64] = {};
    DWORD length = sizeof info;
    EXPECT_EQ(qav_readW(config, side::kRibbonInfo, info, &length), ERROR_SUCCESS);
    EXPECT_EQ(length, side::kRibbonInfoBytes);
    EXPECT_EQ(info[side::kRibbonStatusOffset], kRibbonStatus);
    EXPECT_TRUE(CloseQAVKeyW(config));

    // A command's answer carries its command byte and job id.
    const auto abort = header(17, side::kClassCommand, 6, {2});
    DWORD answer = 0;
    length = sizeof answer;
    EXPECT_EQ(qav_applicationRequestW(requests, u"Delete job", abort.data(), DWORD(abort.size()), &answer, &length),
              ERROR_SUCCESS);
    // Command 6 in the low byte and job 17 above it: 6 + 17 * 256 = 4358.
    EXPECT_EQ(answer, 6u + 17u * 0x100u);
    EXPECT_TRUE(CloseQAVKeyW(requests));

    // The print processor's key and a text request.
    HKEY pp = OpenQAVKeyW(kPrinter, side::kPPRequests);
    HKEY ppStatus = OpenQAVKeyW(kPrinter, side::kPpStatus);
    ASSERT_TRUE(pp && ppStatus);
    const BYTE error[16] = {7};
    // Puts an error record in place, so that its absence after the request can be put down to the
    // server and not to a value that was never there.
    ASSERT_EQ(qav_writeW(ppStatus, side::kErrors, error, sizeof error), ERROR_SUCCESS);
    const auto text = header(0, side::kClassText, side::kCommandText);
    EXPECT_EQ(qav_applicationRequestW(pp, side::kClearPpErrors, text.data(), DWORD(text.size()), nullptr, nullptr),
              ERROR_SUCCESS);
    length = sizeof info;
    EXPECT_EQ(qav_readW(ppStatus, side::kErrors, info, &length), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(CloseQAVKeyW(ppStatus));
    EXPECT_TRUE(CloseQAVKeyW(pp));
  });
}

TEST_P(Requests, ManyClientsAtOnceEachGetTheirOwnAnswer) {
  std::vector<pid_t> clients;
  for (int p = 0; p < 3; ++p) {
    clients.push_back(spawn([p] {
      auto run = [p](int t) {
        HKEY requests = lmon();
        ASSERT_NE(requests, nullptr);
        for (int i = 0; i < 4; ++i) {
          // Unique across the run: process 2, thread 1, round 3 sends 20103. An answer delivered
          // to the wrong client would therefore not match.
          const DWORD mine = DWORD(p * 10000 + t * 100 + i);
          DWORD answer = 0;
          DWORD length = sizeof answer;
          EXPECT_EQ(qav_applicationRequestW(requests, kEcho, &mine, sizeof mine, &answer, &length), ERROR_SUCCESS);
          EXPECT_EQ(answer, mine);
          EXPECT_EQ(length, 4u);
        }
        EXPECT_TRUE(CloseQAVKeyW(requests));
      };
      // Two threads in each of three processes, four requests apiece: 24 in total. The threads
      // share a process but have their own thread ids, which begin the request names.
      std::jthread second(run, 1);
      run(0);
      second.join();
    }));
  }
  for (pid_t pid : clients) EXPECT_CHILD_PASSED(join(pid, 120000));
}

INSTANTIATE_TEST_SUITE_P(Personalities, Requests, ::testing::Values("nt6", "nt5", "win9x"));

// ---------------------------------------------------------------- waiting

class RequestWait : public RequestTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    RequestTest::SetUp();
    setEnv("QV_SETTING_WINDOWS_VERSION", GetParam());
    addPrinter();
  }
};

TEST_P(RequestWait, AChangeWakesTheWaiterBeforeTheRecheck) {
  // The re-check alone would take a minute; the server's mark must wake
  // the client long before that.
  setEnv("QV_SETTING_QAV_REQUEST_RECHECK_MS", "60000");
  setEnv("QV_SETTING_QAV_REQUEST_WAIT_MS", "120000");
  Signal posted;
  const pid_t client = spawn([&] {
    HKEY requests = lmon();
    ASSERT_NE(requests, nullptr);
    HKEY request = nullptr;
    ASSERT_EQ(qav_createRequestW(requests, nullptr, kDword5, nullptr, 0, &request), ERROR_SUCCESS);
    posted.post();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qav_waitForRequestResultW(request), ERROR_SUCCESS);
    // The answer comes as the responder starts, 300 ms on: under half the
    // 60 s recheck, only the server's mark can have woken it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(qav_requestProcessedW(request));
    EXPECT_TRUE(CloseQAVKeyW(request));
    EXPECT_TRUE(CloseQAVKeyW(requests));
  });
  ASSERT_TRUE(posted.wait());
  // Gives the client time to go from posting into its wait; a server that answered sooner would
  // leave no sleeping waiter to wake.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  startServer();
  EXPECT_CHILD_PASSED(join(client, 60000));
}

TEST_P(RequestWait, AnUnansweredRequestTimesOutAndIsRemoved) {
  setEnv("QV_SETTING_QAV_REQUEST_RECHECK_MS", "50");
  setEnv("QV_SETTING_QAV_REQUEST_WAIT_MS", "400");
  // The server is running, so the timeout comes from kIgnore being left unmarked and not from a
  // missing server.
  startServer();
  inChild([] {
    HKEY requests = lmon();
    ASSERT_NE(requests, nullptr);
    BYTE answer[8];
    DWORD length = sizeof answer;
    EXPECT_EQ(qav_applicationRequestW(requests, kIgnore, "x", 1, answer, &length), ERROR_TIMEOUT);
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(subkeys(requests).empty());
    EXPECT_TRUE(CloseQAVKeyW(requests));
  });
}

INSTANTIATE_TEST_SUITE_P(Personalities, RequestWait, ::testing::Values("nt6", "win9x"));

// ---------------------------------------------------------------- client side

class RequestClient : public RequestTest {
 protected:
  void SetUp() override {
    RequestTest::SetUp();
    addPrinter();
  }
};

TEST_F(RequestClient, StoresItsValuesUnderItsThreadAndTickName) {
  inChild([] {
    HKEY requests = lmon();
    ASSERT_NE(requests, nullptr);
    WCHAR name[QAV_REQUEST_NAME_CHARS];
    HKEY request = nullptr;
    // With no name and no data the request still gets both values: the name becomes "Test" and the
    // data an empty REG_BINARY, as the raw reads below show.
    ASSERT_EQ(qav_createRequestW(requests, name, nullptr, nullptr, 0, &request), ERROR_SUCCESS);
    ASSERT_NE(request, nullptr);
    const std::u16string prefix = [] {
      std::u16string text;
      for (char c : std::to_string(GetCurrentThreadId()) + " ") text.push_back(char16_t(c));
      return text;
    }();
    EXPECT_EQ(std::u16string(name).rfind(prefix, 0), 0u);
    EXPECT_EQ(subkeys(requests), std::vector<std::u16string>{name});

    const std::u16string path = kLMonPath + u"\\" + name;
    // A handle from the registry itself, so the stored types and sizes are checked without the
    // store's read functions in between.
    HKEY raw = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &raw), ERROR_SUCCESS);
    DWORD type = 0;
    BYTE bytes[64];
    DWORD length = sizeof bytes;
    EXPECT_EQ(RegQueryValueExW(raw, u"RequestData", nullptr, &type, bytes, &length), ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_BINARY));
    EXPECT_EQ(length, 0u);
    length = sizeof bytes;
    EXPECT_EQ(RegQueryValueExW(raw, u"RequestName", nullptr, &type, bytes, &length), ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_SZ));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(bytes)), u"Test");
    RegCloseKey(raw);
    EXPECT_EQ(readDword(path, u"RequestProcessed"), std::optional<DWORD>(0));
    EXPECT_FALSE(qav_requestProcessedW(request));
    EXPECT_TRUE(CloseQAVKeyW(request));
    EXPECT_EQ(qav_RegDeleteKeyW(requests, name), ERROR_SUCCESS);

    // The narrow form names its subkey the same way.
    char narrow[QAV_REQUEST_NAME_CHARS];
    ASSERT_EQ(qav_createRequestA(requests, narrow, "Abc", "xy", 2, &request), ERROR_SUCCESS);
    EXPECT_EQ(std::string(narrow).rfind(std::to_string(GetCurrentThreadId()) + " ", 0), 0u);
    WCHAR stored[8] = {};
    length = sizeof stored - sizeof(WCHAR);
    EXPECT_EQ(qav_readW(request, u"RequestName", stored, &length), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(stored), u"Abc");
    EXPECT_TRUE(CloseQAVKeyW(request));
    EXPECT_EQ(qav_RegDeleteKeyA(requests, narrow), ERROR_SUCCESS);
    EXPECT_TRUE(CloseQAVKeyW(requests));
  });
}

TEST_F(RequestClient, StaleSubkeysOfAnEndedThreadAreNeverReused) {
  inChild([] {
    HKEY requests = lmon();
    ASSERT_NE(requests, nullptr);
    // Answered requests of a thread that had this id, for 30 ticks a little
    // ahead; the request is made once the clock has reached them, while
    // they are still in its way (tried again when the machine was too slow).
    const std::string thread = std::to_string(GetCurrentThreadId());
    std::set<std::u16string> stale;
    WCHAR name[QAV_REQUEST_NAME_CHARS];
    HKEY request = nullptr;
    bool inTheWay = false;
    for (int attempt = 0; attempt < 5 && !inTheWay; ++attempt) {
      const DWORD from = GetTickCount() + 500;
      for (DWORD i = 0; i < 30; ++i) {
        std::u16string stored;
        for (char c : thread + " " + std::to_string(from + i)) stored.push_back(char16_t(c));
        HKEY key = OpenQAVSubkeyW(requests, TRUE, stored.c_str());
        ASSERT_NE(key, nullptr);
        // 77 and the set flag are what a client would wrongly take for its own answer if it were
        // given this subkey.
        EXPECT_EQ(qav_setAppReqReturnDWORDW(key, 77), ERROR_SUCCESS);
        EXPECT_EQ(qav_setAppReqProcessedW(key), ERROR_SUCCESS);
        EXPECT_TRUE(CloseQAVKeyW(key));
        stale.insert(stored);
      }
      while (static_cast<LONG>(GetTickCount() - from) < 0) Sleep(1);
      // Only the first 20 of the 30 ticks count as in time, which leaves about 10 ms for the
      // request to be made while its name is still taken. The unsigned difference stays right when
      // the tick count wraps.
      if (GetTickCount() - from >= 20) continue;
      ASSERT_EQ(qav_createRequestW(requests, name, kEcho, "a", 1, &request), ERROR_SUCCESS);
      inTheWay = true;
    }
    ASSERT_TRUE(inTheWay) << "the clock never met the stale names";
    // A reused name would fail the checks here: it would be in stale, its flag would be set and
    // ReturnValues would be readable.
    EXPECT_EQ(stale.count(name), 0u);
    EXPECT_FALSE(qav_requestProcessedW(request));
    DWORD answer = 0;
    DWORD length = sizeof answer;
    EXPECT_EQ(qav_readW(request, u"ReturnValues", &answer, &length), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(CloseQAVKeyW(request));
    EXPECT_TRUE(CloseQAVKeyW(requests));
  });
}

TEST_F(RequestClient, RefusesWhatItCannotPostAndLeavesNothingBehind) {
  inChild([] {
    HKEY requests = lmon();
    ASSERT_NE(requests, nullptr);
    // 129 characters and the terminator fill 260 bytes, (129 + 1) * 2, the room the wide server
    // has for a name; one more is refused.
    const std::u16string wide129(QAV_MAX_REQUEST_NAME_W, u'n');
    const std::u16string wide130 = wide129 + u"n";
    const std::string narrow260(QAV_MAX_REQUEST_NAME_A + 1, 'n');
    // A value that is not null, so the check for nullptr shows that a refused call clears the
    // handle.
    HKEY request = reinterpret_cast<HKEY>(1);
    DWORD length = 8;
    BYTE answer[8];
    EXPECT_EQ(qav_createRequestW(requests, nullptr, wide130.c_str(), "a", 1, &request), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(request, nullptr);
    EXPECT_EQ(qav_createRequestA(requests, nullptr, narrow260.c_str(), "a", 1, &request), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qav_applicationRequestW(requests, wide130.c_str(), "a", 1, answer, &length), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(qav_createRequestW(requests, nullptr, nullptr, nullptr, 4, &request), ERROR_INVALID_PARAMETER);
    // A buffer without its length cannot be filled safely.
    EXPECT_EQ(qav_applicationRequestW(requests, kEcho, "a", 1, answer, nullptr), ERROR_INVALID_PARAMETER);
    // No requests key: no subkey, 31, and nothing returned.
    length = 8;
    EXPECT_EQ(qav_applicationRequestW(nullptr, kEcho, "a", 1, answer, &length), ERROR_GEN_FAILURE);
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(subkeys(requests).empty());

    // The longest name is accepted.
    ASSERT_EQ(qav_createRequestW(requests, nullptr, wide129.c_str(), nullptr, 0, &request), ERROR_SUCCESS);
    // Closing the handle leaves the subkey in place. The variable keeps the old handle value,
    // which is passed to the wait below as one that is no longer open.
    EXPECT_TRUE(CloseQAVKeyW(request));
    EXPECT_EQ(qav_waitForRequestResultW(nullptr), ERROR_INVALID_HANDLE);
    // A closed or made-up handle is refused at once, not after the wait limit.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qav_waitForRequestResultW(request), ERROR_INVALID_HANDLE);
    EXPECT_EQ(qav_waitForRequestResultW(reinterpret_cast<HKEY>(std::uintptr_t{0x7654320})), ERROR_INVALID_HANDLE);
    // Milliseconds against the 30 s wait limit: a sixth of that tells them apart.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(CloseQAVKeyW(requests));
  });
}

TEST_F(RequestClient, AFailedWriteRemovesTheHalfMadeRequest) {
  // Caps the time a write may wait for its value lock at 300 ms; the base setting of 10 s would
  // otherwise be spent on each of the two attempts below.
  setEnv("QV_SETTING_QAV_LOCK_WAIT_MS", "300");
  Signal held, release;
  const pid_t holder = spawn([&] {
    // Takes the lock that guards writes to RequestName, so the client can create its subkey but
    // cannot complete it.
    HANDLE lock = CreateMutexW(nullptr, FALSE, qav::valueLockName(u"RequestName").c_str());
    ASSERT_NE(lock, nullptr);
    ASSERT_EQ(WaitForSingleObject(lock, 5000), WAIT_OBJECT_0);
    held.post();
    release.wait();
    ReleaseMutex(lock);
    CloseHandle(lock);
  });
  ASSERT_TRUE(held.wait());
  inChild([] {
    HKEY requests = lmon();
    ASSERT_NE(requests, nullptr);
    HKEY request = reinterpret_cast<HKEY>(1);
    WCHAR name[QAV_REQUEST_NAME_CHARS];
    // The subkey has been created by the time the write fails, so the call has to delete it again;
    // otherwise a server would come across a request that is never completed.
    EXPECT_EQ(qav_createRequestW(requests, name, kEcho, "a", 1, &request), ERROR_GEN_FAILURE);
    EXPECT_EQ(request, nullptr);
    EXPECT_TRUE(subkeys(requests).empty());
    DWORD length = 4;
    DWORD answer = 0;
    EXPECT_EQ(qav_applicationRequestW(requests, kEcho, "a", 1, &answer, &length), ERROR_GEN_FAILURE);
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(subkeys(requests).empty());
    EXPECT_TRUE(CloseQAVKeyW(requests));
  });
  release.post();
  EXPECT_CHILD_PASSED(join(holder));
}

TEST_F(RequestClient, AnAnswerTooLargeForTheBufferIsReportedNotCut) {
  startServer();
  inChild([] {
    HKEY requests = lmon();
    ASSERT_NE(requests, nullptr);
    BYTE answer[32];
    // Marks the whole buffer so that a write beyond the 16 bytes offered shows up in bytes 16 to
    // 31.
    std::memset(answer, 0xEE, sizeof answer);
    DWORD length = 16;
    EXPECT_EQ(qav_applicationRequestW(requests, kBig, nullptr, 0, answer, &length), ERROR_MORE_DATA);
    // The size that would have been needed, not the number of bytes copied, so a caller can tell
    // how large a buffer to bring.
    EXPECT_EQ(length, 64u);
    for (std::size_t i = 16; i < sizeof answer; ++i) EXPECT_EQ(answer[i], 0xEE) << i;
    // A request that gets no answer at all returns nothing.
    length = 16;
    // Served and marked but without ReturnValues, which counts as success with an empty answer and
    // not as a failure.
    EXPECT_EQ(qav_applicationRequestW(requests, u"Clear LM errors", nullptr, 0, answer, &length), ERROR_SUCCESS);
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(subkeys(requests).empty());
    EXPECT_TRUE(CloseQAVKeyW(requests));
  });
}

TEST_F(RequestClient, AWaiterWhoseRequestWasRemovedStopsWaiting) {
  // Without the early stop the waiter would sit out the whole minute.
  setEnv("QV_SETTING_QAV_REQUEST_RECHECK_MS", "60000");
  setEnv("QV_SETTING_QAV_REQUEST_WAIT_MS", "60000");
  Signal posted;
  const pid_t client = spawn([&] {
    HKEY requests = lmon();
    ASSERT_NE(requests, nullptr);
    HKEY request = nullptr;
    ASSERT_EQ(qav_createRequestW(requests, nullptr, kEcho, nullptr, 0, &request), ERROR_SUCCESS);
    posted.post();
    // Deleting the subkey from another process ends the wait, and the error tells this apart from
    // a timeout. The client's own handle is still open and still has to be closed.
    EXPECT_EQ(qav_waitForRequestResultW(request), ERROR_KEY_DELETED);
    EXPECT_TRUE(CloseQAVKeyW(request));
    EXPECT_TRUE(CloseQAVKeyW(requests));
  });
  ASSERT_TRUE(posted.wait());
  inChild([] {
    HKEY requests = lmon();
    ASSERT_NE(requests, nullptr);
    for (const std::u16string& name : subkeys(requests)) EXPECT_EQ(qav_RegDeleteKeyW(requests, name.c_str()), 0);
    EXPECT_TRUE(CloseQAVKeyW(requests));
  });
  // Half of the 60 s wait limit, so a waiter that sat it out would fail here.
  EXPECT_CHILD_PASSED(join(client, 30000));
}

// ---------------------------------------------------------------- server side

struct Served {
  std::vector<std::u16string> names;
  bool mark = true;
};

void WINAPI recordAndMark(HKEY request, LPVOID user) {
  // user must point to a Served if a request is pending. The idle-key test passes null, which
  // works because the callback is then not run.
  auto* served = static_cast<Served*>(user);
  served->names.push_back(readName(request));
  if (served->mark) {
    EXPECT_EQ(qav_setAppReqProcessedW(request), ERROR_SUCCESS);
  }
}

// Makes a subkey `name` with the values given; a value of nullopt is left out.
void makeRequest(HKEY requests, const char16_t* name, const std::u16string* requestName,
                 std::optional<std::vector<BYTE>> processed) {
  HKEY key = OpenQAVSubkeyW(requests, TRUE, name);
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(qav_writeW(key, u"RequestData", "", 0), ERROR_SUCCESS);
  if (processed) {
    // The size picks the type, so the two-byte flag is stored as REG_BINARY and stands for a flag
    // of the wrong kind.
    ASSERT_EQ(qav_RegSetValueExW(key, u"RequestProcessed", 0, processed->size() == 4 ? REG_DWORD : REG_BINARY,
                                 processed->data(), DWORD(processed->size())),
              ERROR_SUCCESS);
  }
  // A request without this value is not served yet, so passing null imitates a client caught
  // between creating the subkey and naming it.
  if (requestName) {
    ASSERT_EQ(qav_writeStringW(key, u"RequestName", requestName->c_str()), ERROR_SUCCESS);
  }
  EXPECT_TRUE(CloseQAVKeyW(key));
}

class RequestServer : public RequestTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    RequestTest::SetUp();
    setEnv("QV_SETTING_WINDOWS_VERSION", GetParam());
    addPrinter();
  }
};

TEST_P(RequestServer, ServesExactlyThePendingRequests) {
  inChild([] {
    HKEY requests = lmon();
    ASSERT_NE(requests, nullptr);
    const std::u16string plain = u"plain";
    const std::u16string longName(200, u'L');
    // shortFlag has a 1 in it but not four bytes, so it does not count as processed and the
    // request stays pending.
    const std::vector<BYTE> zero = {0, 0, 0, 0}, one = {1, 0, 0, 0}, shortFlag = {1, 0};
    struct Case {
      const char16_t* subkey;
      const std::u16string* name;
      std::optional<std::vector<BYTE>> processed;
      bool wide, narrow;  // pending for the wide and the narrow server
    };
    const Case cases[] = {
        {u"1 pending", &plain, zero, true, true},
        {u"2 no name yet", nullptr, zero, false, false},
        {u"3 processed", &plain, one, false, false},
        {u"4 flag not a DWORD", &plain, shortFlag, true, true},
        {u"5 no flag", &plain, std::nullopt, true, true},
        // 402 bytes do not fit the wide server's 260; 201 narrow ones do.
        {u"6 long name", &longName, zero, false, true},
    };
    for (const Case& c : cases) makeRequest(requests, c.subkey, c.name, c.processed);

    HKEY flagged = OpenQAVSubkeyW(requests, FALSE, u"4 flag not a DWORD");
    ASSERT_NE(flagged, nullptr);
    EXPECT_FALSE(qav_requestProcessedW(flagged));
    EXPECT_TRUE(CloseQAVKeyW(flagged));

    for (bool narrow : {false, true}) {
      // Start each round from the table's states.
      for (const Case& c : cases) {
        // The wide round leaves the requests it served marked, so they are deleted and made anew
        // for the narrow one.
        EXPECT_EQ(qav_DeleteKeyAndSubkeysW(requests, c.subkey), ERROR_SUCCESS);
        makeRequest(requests, c.subkey, c.name, c.processed);
      }
      Served served;
      const DWORD count = narrow ? qav_processAllRequestsA(requests, recordAndMark, &served)
                                 : qav_processAllRequestsW(requests, recordAndMark, &served);
      std::size_t expected = 0;
      // By the table, 3 for the wide server (1, 4 and 5) and 4 for the narrow one, which also
      // takes 6.
      for (const Case& c : cases) expected += (narrow ? c.narrow : c.wide) ? 1 : 0;
      EXPECT_EQ(count, expected) << narrow;
      EXPECT_EQ(served.names.size(), expected);
      for (const Case& c : cases) {
        HKEY key = OpenQAVSubkeyW(requests, FALSE, c.subkey);
        ASSERT_NE(key, nullptr);
        const bool wasPending = narrow ? c.narrow : c.wide;
        if (wasPending) {
          EXPECT_TRUE(qav_requestProcessedW(key)) << std::string(c.subkey, c.subkey + 4);
        }
        EXPECT_TRUE(CloseQAVKeyW(key));
      }
      // Nothing is pending for the wide server any more. After the wide round request 6 is still
      // unmarked, but its name is too long for this server, so it is not counted.
      EXPECT_EQ(qav_processAllRequestsW(requests, recordAndMark, &served), 0u);
    }
    EXPECT_TRUE(CloseQAVKeyW(requests));
  });
}

TEST_P(RequestServer, ACallbackThatDoesNotMarkGetsTheRequestOncePerCall) {
  inChild([] {
    HKEY requests = lmon();
    ASSERT_NE(requests, nullptr);
    const std::u16string name = u"x";
    makeRequest(requests, u"1 2", &name, std::vector<BYTE>{0, 0, 0, 0});
    Served served;
    served.mark = false;
    // One call hands the request over once, even though it stays pending; a scan that repeated
    // until nothing was pending would not end here.
    EXPECT_EQ(qav_processAllRequestsW(requests, recordAndMark, &served), 1u);
    EXPECT_EQ(qav_processAllRequestsW(requests, recordAndMark, &served), 1u);
    served.mark = true;
    EXPECT_EQ(qav_processAllRequestsW(requests, recordAndMark, &served), 1u);
    EXPECT_EQ(qav_processAllRequestsW(requests, recordAndMark, &served), 0u);
    // Two calls without a mark and one with it give three entries; the fourth call finds the flag
    // set.
    EXPECT_EQ(served.names, (std::vector<std::u16string>(3, u"x")));
    EXPECT_TRUE(CloseQAVKeyW(requests));
  });
}

BOOL WINAPI acceptAll(HKEY, LPCWSTR, LPVOID) { return TRUE; }
BOOL WINAPI acceptNone(HKEY, LPCWSTR, LPVOID) { return FALSE; }
BOOL WINAPI acceptNamed(HKEY, LPCWSTR name, LPVOID user) {
  return std::u16string(name) == static_cast<const char16_t*>(user);
}
BOOL WINAPI acceptNamedA(HKEY, LPCSTR name, LPVOID user) { return std::string(name) == static_cast<const char*>(user); }

// Keeps the handle and a copy of the name. The handle is that of the requests key, not of the
// subkey, so a callback has to open the subkey by its name.
void WINAPI collect(HKEY key, LPCWSTR name, LPVOID user) {
  static_cast<std::vector<std::pair<HKEY, std::u16string>>*>(user)->emplace_back(key, name);
}

BOOL WINAPI acceptAllA(HKEY, LPCSTR, LPVOID) { return TRUE; }
void WINAPI collectA(HKEY, LPCSTR name, LPVOID user) { static_cast<std::vector<std::string>*>(user)->push_back(name); }

TEST_P(RequestServer, FindsOnlyAcceptedNamesThatFitTheBuffer) {
  inChild([] {
    HKEY requests = lmon();
    ASSERT_NE(requests, nullptr);
    for (const char16_t* name : {u"alpha", u"be", u"gamma-long-name"}) {
      HKEY key = OpenQAVSubkeyW(requests, TRUE, name);
      ASSERT_NE(key, nullptr);
      EXPECT_TRUE(CloseQAVKeyW(key));
    }
    WCHAR name[32];
    struct Case {
      HKEY key;
      QAV_SUBKEY_PREDICATEW predicate;
      const char16_t* wanted;
      // Counts the terminator: 3 takes "be" and passes over "alpha", while 6 is too small for
      // "gamma-long-name".
      DWORD chars;
      LONG rc;
      const char16_t* found;
    };
    const Case cases[] = {
        {requests, acceptNamed, u"be", 32, ERROR_SUCCESS, u"be"},
        {requests, acceptNamed, u"gamma-long-name", 32, ERROR_SUCCESS, u"gamma-long-name"},
        // Longer than the buffer: skipped, never cut.
        {requests, acceptNamed, u"gamma-long-name", 6, ERROR_GEN_FAILURE, u""},
        {requests, acceptAll, nullptr, 3, ERROR_SUCCESS, u"be"},
        {requests, acceptNone, nullptr, 32, ERROR_GEN_FAILURE, u""},
        {requests, nullptr, nullptr, 32, ERROR_GEN_FAILURE, u""},
        {nullptr, acceptAll, nullptr, 32, ERROR_GEN_FAILURE, u""},
    };
    for (const Case& c : cases) {
      // Filled with # so that both an empty result, which must be written as a terminator, and a
      // write past chars can be seen.
      std::fill(std::begin(name), std::end(name), u'#');
      EXPECT_EQ(qav_findSubkeyW(c.key, name, c.chars, c.predicate, const_cast<char16_t*>(c.wanted)), c.rc);
      EXPECT_EQ(std::u16string(name), c.found);
      for (std::size_t i = c.chars; i < 32; ++i) EXPECT_EQ(name[i], u'#') << "written past the buffer at " << i;
    }
    char narrow[8];
    EXPECT_EQ(qav_findSubkeyA(requests, narrow, sizeof narrow, acceptNamedA, const_cast<char*>("alpha")),
              ERROR_SUCCESS);
    EXPECT_EQ(std::string(narrow), "alpha");
    // No buffer is a wrong argument, while a missing key or predicate above counts as nothing
    // found.
    EXPECT_EQ(qav_findSubkeyW(requests, nullptr, 32, acceptAll, nullptr), ERROR_INVALID_PARAMETER);

    std::vector<std::pair<HKEY, std::u16string>> seen;
    EXPECT_EQ(qav_findAndProcessRequestsW(requests, collect, acceptAll, &seen), 3u);
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& [key, subkey] : seen) EXPECT_EQ(key, requests);
    std::set<std::u16string> names;
    for (const auto& entry : seen) names.insert(entry.second);
    EXPECT_EQ(names, (std::set<std::u16string>{u"alpha", u"be", u"gamma-long-name"}));
    EXPECT_EQ(qav_findAndProcessRequestsW(requests, collect, nullptr, &seen), 0u);

    // The narrow forms never see a name they cannot spell.
    HKEY omega = OpenQAVSubkeyW(requests, TRUE, u"\u03A9");
    ASSERT_NE(omega, nullptr);
    EXPECT_TRUE(CloseQAVKeyW(omega));
    std::vector<std::string> narrowSeen;
    EXPECT_EQ(qav_findAndProcessRequestsA(requests, collectA, acceptAllA, &narrowSeen), 3u);
    std::sort(narrowSeen.begin(), narrowSeen.end());
    EXPECT_EQ(narrowSeen, (std::vector<std::string>{"alpha", "be", "gamma-long-name"}));
    EXPECT_TRUE(CloseQAVKeyW(requests));
  });
}

TEST_P(RequestServer, AnEmptyRequestsKeyIsDoneAtOnce) {
  inChild([] {
    HKEY requests = lmon();
    ASSERT_NE(requests, nullptr);
    Served served;
    EXPECT_EQ(qav_processAllRequestsW(requests, recordAndMark, &served), 0u);
    // A null callback or a null key is taken as nothing to do and gives 0, like the empty key.
    EXPECT_EQ(qav_processAllRequestsW(requests, nullptr, &served), 0u);
    EXPECT_EQ(qav_processAllRequestsW(nullptr, recordAndMark, &served), 0u);
    EXPECT_TRUE(served.names.empty());
    EXPECT_TRUE(CloseQAVKeyW(requests));
  });
}

INSTANTIATE_TEST_SUITE_P(Personalities, RequestServer, ::testing::Values("nt6", "win9x"));

}  // namespace

namespace {

using namespace qavtest;

class IdleServer : public RequestTest {};

TEST_F(IdleServer, ScanningAnIdleKeyDoesNotUseUpTheWatchers) {
  // Under this personality watches live in the shared map, where event entries can run out. It
  // must be set before addPrinter spawns its child.
  setEnv("QV_SETTING_WINDOWS_VERSION", "win9x");
  addPrinter();
  inChild([] {
    HKEY requests = lmon();
    HKEY other = OpenQAVKeyW(kPrinter, u"PrinterStatus");
    ASSERT_TRUE(requests && other);
    // More scans than the map has watcher entries.
    for (int i = 0; i < 450; ++i) EXPECT_EQ(qav_processAllRequestsW(requests, recordAndMark, nullptr), 0u);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The map has 400 event entries. If each of the 450 scans left one behind, none would remain
    // and this registration would fail.
    EXPECT_EQ(qav_notifyW(other, TRUE, event), ERROR_SUCCESS);
    CloseHandle(event);
    EXPECT_TRUE(CloseQAVKeyW(other));
    EXPECT_TRUE(CloseQAVKeyW(requests));
  });
}

}  // namespace
