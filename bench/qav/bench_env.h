// A private hive directory and shared-memory namespace for one benchmark
// run, set before the first call into the store.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qavbench {

class PrivateEnvironment {
 public:
  PrivateEnvironment() {
    const std::string tag = "qav-bench-" + std::to_string(::getpid());
    dir_ = std::filesystem::temp_directory_path() / tag;
    std::filesystem::create_directories(dir_);
    namespace_ = tag;
    ::setenv("QV_SETTING_REGISTRY_DIR", dir_.c_str(), 1);
    ::setenv("QV_SETTING_KERNEL_NAMESPACE", namespace_.c_str(), 1);
  }
  ~PrivateEnvironment() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec))
      if (entry.path().filename().string().rfind(namespace_, 0) == 0) std::filesystem::remove(entry.path(), ec);
  }

 private:
  std::filesystem::path dir_;
  std::string namespace_;
};

}  // namespace qavbench
