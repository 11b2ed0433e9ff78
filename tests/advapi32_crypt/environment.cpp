/*
 * Registers the container-directory environment during static initialization, before any test
 * runs.
 */
#include "advapi32_crypt/crypt_fixture.h"

namespace {
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new cryptfix::ContainerDirEnv);
}
