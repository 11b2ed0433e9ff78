// What one user's work may cost the server and the disk, in the hive engine
// called in this process under a caller's context: a tree delete holds a
// bounded amount of memory however large and varied the access lists it
// checks, and what a user stores in the machine's hive is charged as what
// its rows take of the file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "registry/hive.h"
#include "support/big_descriptor.h"
#include "support/scratch_dir.h"

namespace {

namespace hive = qv::hive;
using qv::adv::CallContext;
using qv::adv::ContextScope;

std::u16string u16(std::size_t n) {
  const std::string s = std::to_string(n);
  return std::u16string(s.begin(), s.end());
}

class HiveBounds : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.ok()) << scratch_.error(); }
  CallContext caller(const std::string& folder, std::uint32_t uid, bool root, const std::string& boot = "test-boot") {
    CallContext c;
    c.token = root ? &rootToken_ : &userToken_;
    c.root = root;
    c.uid = uid;
    c.hive[0] = folder + "/machine.db";
    c.hive[1] = folder + "/config.db";
    c.hive[2] = folder + "/user-" + std::to_string(uid) + ".db";
    c.boot = boot;
    c.rootOwner = "test:root";
    return c;
  }

  qvtest::ScratchDir scratch_{"qv-hivebounds-"};
  qv::adv::Token rootToken_ = qv::adv::tokenFor(0, 0, {});
  qv::adv::Token userToken_ = qv::adv::tokenFor(4242, 4242, {});
};

// Each key of the tree has an access list of its own: the delete checks
// each as it meets it and keeps no copy of them all, part after part.
TEST_F(HiveBounds, ATreeDeleteOfManyDistinctAccessListsHoldsBoundedMemory) {
  constexpr std::size_t kKeys = 200, kListBytes = 8000;
  const std::string folder = scratch_.str() + "/tree";
  std::filesystem::create_directories(folder);
  CallContext user = caller(folder, 4242, false);
  ContextScope scope(&user);
  for (std::size_t i = 0; i < kKeys; ++i) {
    const qv::adv::Bytes sd = qv::test::distinctDescriptor(userToken_.user, kListBytes, std::uint32_t(i));
    HKEY k = nullptr;
    ASSERT_EQ(
        hive::createKey(HKEY_CURRENT_USER, (u"Tree\\k" + u16(i)).c_str(), nullptr, 0, KEY_ALL_ACCESS, &sd, &k, nullptr),
        ERROR_SUCCESS)
        << i;
    hive::closeKey(k);
  }
  hive::TreeWork work;
  LONG err = hive::startDeleteTree(HKEY_CURRENT_USER, u"Tree", work);
  std::size_t most = hive::heldBytes(work);
  for (int parts = 0; err == ERROR_IO_PENDING && parts < 100000; ++parts) {
    err = hive::continueDeleteTree(work);
    most = std::max(most, hive::heldBytes(work));
  }
  EXPECT_EQ(err, ERROR_SUCCESS);
  // The lists together are 1.6 MB; the delete holds a small part of that.
  EXPECT_LE(most, std::size_t(256) << 10);
  HKEY gone = nullptr;
  EXPECT_EQ(hive::openKey(HKEY_CURRENT_USER, u"Tree", KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
}

// The server writes a large value in two parts, each a turn of its own:
// the log copied into the hive, then the value, whose own copying waits
// for the next part. A small value goes at once.
TEST_F(HiveBounds, ALargeValueIsWrittenApartFromCopyingTheLog) {
  const std::string folder = scratch_.str() + "/large";
  std::filesystem::create_directories(folder);
  CallContext user = caller(folder, 4242, false);
  ContextScope scope(&user);
  std::shared_ptr<hive::Hive> h;
  ASSERT_EQ(hive::hiveFor(HKEY_CURRENT_USER, h), ERROR_SUCCESS);
  const std::vector<BYTE> big(1u << 20, 0x5A);
  const DWORD small = 7;
  ASSERT_EQ(hive::setValuePart(HKEY_CURRENT_USER, u"Small", REG_DWORD, reinterpret_cast<const BYTE*>(&small), 4, false),
            ERROR_SUCCESS);
  ASSERT_TRUE(h->logBehind());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(hive::setValuePart(HKEY_CURRENT_USER, u"Big", REG_BINARY, big.data(), DWORD(big.size()), false),
              ERROR_IO_PENDING);
    EXPECT_FALSE(h->logBehind());
    EXPECT_EQ(hive::setValuePart(HKEY_CURRENT_USER, u"Big", REG_BINARY, big.data(), DWORD(big.size()), true),
              ERROR_SUCCESS);
    // The megabyte stays in the log for the next part to copy.
    EXPECT_TRUE(h->logBehind());
  }
  DWORD type = 0;
  qv::adv::Bytes data;
  ASSERT_EQ(hive::getValue(HKEY_CURRENT_USER, u"Big", type, data), ERROR_SUCCESS);
  EXPECT_EQ(data, qv::adv::Bytes(big.begin(), big.end()));
}

// Whatever the size of its values, what a user stores in the machine's
// hive up to its limit there grows the file by about the limit.
TEST_F(HiveBounds, TheMachineHiveGrowsByAboutTheLimitForValuesOfAnySize) {
  constexpr std::uint64_t kLimit = 1u << 20;
  const std::size_t sizes[] = {0, 100, 470, 1000, 3000, 20000, 60000};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(std::to_string(size) + "-byte values");
    const std::string folder = scratch_.str() + "/grow" + std::to_string(size);
    std::filesystem::create_directories(folder);
    CallContext root = caller(folder, 0, true), user = caller(folder, 4242, false);
    user.sharedHiveBytesLimit = kLimit;
    const qv::adv::Bytes open = qv::test::bigDescriptor(qv::adv::makeSid(5, {11}), 64, false);
    std::shared_ptr<hive::Hive> h;
    {
      ContextScope scope(&root);
      HKEY k = nullptr;
      ASSERT_EQ(hive::createKey(HKEY_LOCAL_MACHINE, u"Shared", nullptr, 0, KEY_ALL_ACCESS, &open, &k, nullptr),
                ERROR_SUCCESS);
      hive::closeKey(k);
      ASSERT_EQ(hive::hiveFor(HKEY_LOCAL_MACHINE, h), ERROR_SUCCESS);
    }
    const std::uint64_t before = h->bytesStored();
    ContextScope scope(&user);
    HKEY k = nullptr;
    ASSERT_EQ(hive::openKey(HKEY_LOCAL_MACHINE, u"Shared", KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    const std::vector<BYTE> data(size, 0x5A);
    LONG err = ERROR_SUCCESS;
    std::size_t stored = 0;
    for (; stored < 100000; ++stored) {
      err = hive::setValue(k, u"Value" + u16(stored), REG_BINARY, data.data(), DWORD(data.size()));
      if (err != ERROR_SUCCESS) break;
    }
    hive::closeKey(k);
    EXPECT_EQ(err, ERROR_NOT_ENOUGH_QUOTA);
    const double grown = double(h->bytesStored() - before);
    std::printf("%zu values of %zu bytes: the hive grew by %.0f KiB, %.2f of the limit\n", stored, size, grown / 1024,
                grown / double(kLimit));
    EXPECT_GE(grown, 0.9 * double(kLimit));
    EXPECT_LE(grown, 1.1 * double(kLimit));
  }
}

// A hive charged by an earlier reckoning is charged again from its rows
// when it is next opened.
TEST_F(HiveBounds, AnEarlierChargeIsReckonedAgainWhenTheHiveOpens) {
  constexpr std::uint64_t kLimit = 256u << 10;
  const std::string folder = scratch_.str() + "/again";
  std::filesystem::create_directories(folder);
  CallContext root = caller(folder, 0, true), user = caller(folder, 4242, false);
  user.sharedHiveBytesLimit = kLimit;
  const qv::adv::Bytes open = qv::test::bigDescriptor(qv::adv::makeSid(5, {11}), 64, false);
  const std::vector<BYTE> data(470, 0x5A);
  const auto fill = [&](CallContext& who, const std::u16string& prefix) {
    ContextScope scope(&who);
    HKEY k = nullptr;
    EXPECT_EQ(hive::openKey(HKEY_LOCAL_MACHINE, u"Shared", KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    std::size_t stored = 0;
    while (stored < 10000 &&
           hive::setValue(k, prefix + u16(stored), REG_BINARY, data.data(), DWORD(data.size())) == ERROR_SUCCESS)
      ++stored;
    hive::closeKey(k);
    return stored;
  };
  {
    ContextScope scope(&root);
    HKEY k = nullptr;
    ASSERT_EQ(hive::createKey(HKEY_LOCAL_MACHINE, u"Shared", nullptr, 0, KEY_ALL_ACCESS, &open, &k, nullptr),
              ERROR_SUCCESS);
    hive::closeKey(k);
  }
  const std::size_t first = fill(user, u"v");
  ASSERT_GT(first, 0u);
  // As a hive charged by bytes and a share per row would be: its triggers
  // and its account of the user.
  {
    ContextScope scope(&root);
    std::shared_ptr<hive::Hive> h;
    ASSERT_EQ(hive::hiveFor(HKEY_LOCAL_MACHINE, h), ERROR_SUCCESS);
    std::lock_guard<std::recursive_mutex> lock(h->mu);
    ASSERT_EQ(sqlite3_exec(h->db(),
                           "DROP TRIGGER usage_val_made; CREATE TRIGGER usage_val_made AFTER INSERT ON vals BEGIN"
                           " INSERT INTO usage(uid, bytes) SELECT new.uid, 64 + length(new.data) WHERE new.uid IS NOT"
                           " NULL ON CONFLICT(uid) DO UPDATE SET bytes = bytes + excluded.bytes; END;"
                           " UPDATE usage SET bytes = 0",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(h->db());
  }
  // Opened again (a new boot): the user's values are counted as they are.
  CallContext later = caller(folder, 4242, false, "next-boot");
  later.sharedHiveBytesLimit = kLimit;
  EXPECT_EQ(fill(later, u"w"), 0u);
}

}  // namespace
