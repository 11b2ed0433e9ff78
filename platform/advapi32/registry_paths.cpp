// Where this process's hives are and the boot id they are opened with,
// told to the object server that keeps them.
#include <pwd.h>

#include <cstdlib>
#include <fstream>

#include "internal.h"
#include "qv/kobject.h"
#include "qv/registry.h"
#include "qv/settings.h"

namespace qv::adv {
namespace {

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return "/tmp";
}

std::string userDataDir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return std::string(x) + "/quorvelan/registry";
  return homeDir() + "/.local/share/quorvelan/registry";
}

}  // namespace

bool isPredefined(HKEY k) {
  return k == HKEY_CLASSES_ROOT || k == HKEY_CURRENT_USER || k == HKEY_LOCAL_MACHINE || k == HKEY_USERS ||
         k == HKEY_CURRENT_CONFIG;
}

FILETIME toFiletime(std::int64_t us) {
  std::uint64_t t = std::uint64_t(us) * 10 + 116444736000000000ull;
  return FILETIME{DWORD(t & 0xFFFFFFFF), DWORD(t >> 32)};
}

}  // namespace qv::adv

namespace qv::reg {

std::string hiveFile(HKEY root) {
  std::string dir = qv::setting("registry.dir", "");
  bool explicitDir = !dir.empty();
  // The machine's hives are its server's; a client's own go to its home.
  if (!explicitDir) dir = adv::userDataDir();
  if (root == HKEY_LOCAL_MACHINE) return dir + "/machine.db";
  if (root == HKEY_CURRENT_CONFIG) return dir + "/config.db";
  if (root == HKEY_CURRENT_USER) {
    std::string user = qv::setting("registry.user_dir", "");
    if (!user.empty()) return user + "/user.db";
    if (explicitDir) return dir + "/user-" + std::to_string(::geteuid()) + ".db";
    return adv::userDataDir() + "/user.db";
  }
  return {};
}

void closeHives() {}

std::string bootId() {
  std::string id = qv::setting("registry.boot_id", "");
  if (!id.empty()) return id;
  // It stays the same until the machine starts again.
  static const std::string machine = [] {
    std::string text;
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::getline(in, text);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? std::string("unknown-boot") : text;
  }();
  return machine;
}

}  // namespace qv::reg

namespace {
// Libraries that look up our security calls by name find this one.
struct SystemName {
  SystemName() { qv::kobj::registerSystemLibrary("advapi32", "libqv_advapi32.so"); }
} systemName;
}  // namespace
