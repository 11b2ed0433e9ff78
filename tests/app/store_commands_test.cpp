#include <string>

#include "app/command_ids.h"
#include "key_fixture.h"

namespace {

class StoreCommandsTest : public KeyWindowTest {};

TEST_F(StoreCommandsTest, EnumerateNamesTheProviderAndListsItsAlgorithms) {
  command(cmd::enumerateAlgorithms);
  const std::string out = text(vekt::kOutDat);
  EXPECT_EQ(out.rfind("Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)\r\n\r\n", 0), 0u) << out;
  for (const char* line :
       {"\r\n  AES 128 of bitlen 128\r\n", "\r\n  3DES TWO KEY of bitlen 112\r\n", "\r\n  SHA-256 of bitlen 256\r\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
}

TEST_F(StoreCommandsTest, OcspIsNotThere) {
  command(cmd::ocspVerify);
  EXPECT_EQ(text(vekt::kOutDat), "Not implemented for WinXP\r\n");
}

}  // namespace
