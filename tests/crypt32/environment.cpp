#include <stdlib.h>

#include "advapi32_crypt/crypt_fixture.h"

namespace {

// A private container and store folder for the test process.
class StoreEnv : public cryptfix::ContainerDirEnv {
 public:
  void SetUp() override {
    ContainerDirEnv::SetUp();
    if (::testing::Test::HasFatalFailure()) return;
    const std::string containers = containerDir();
    setenv("QV_SETTING_CRYPTO_STORE_DIR", (containers.substr(0, containers.rfind('/')) + "/stores").c_str(), 1);
  }
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new StoreEnv);

}  // namespace
