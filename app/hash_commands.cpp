// The Hash menu: a hash of IN_DAT or of a file into OUT_DAT, its name and
// what was hashed in the status bar.
#include <filesystem>
#include <ostream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>

#include "app/vekt.h"
#include "engine/crypto/shared_provider.h"

namespace {

// Room for the longest hash value the provider gives.
constexpr DWORD kHashCapacity = 64;

}  // namespace

void vekt::writeHashName(std::ostream& out, AlgId algorithm) {
  switch (algorithm) {
    case alg::md5:
      out << "MD5";
      break;
    case alg::sha1:
      out << "Sha-1";
      break;
    case alg::sha256:
      out << "Sha-256";
      break;
    default:
      break;
  }
}

void vekt::onHashData(AlgId algorithm) {
  // The whole box is hashed, however long.
  struct Work {
    qv::SharedCryptProvider provider;
    qv::ByteVector data;
    BYTE value[kHashCapacity];
    DWORD length = 0;
    bool ok = false;
    DWORD error = 0;
  };
  auto w = std::make_shared<Work>();
  w->data = inDatBytes();
  auto work = [w, algorithm] {
    w->ok = w->provider.hashData(w->data.data(), static_cast<DWORD>(w->data.size()), w->value, w->length, algorithm,
                                 kHashCapacity);
    w->error = GetLastError();
  };
  if (!runLongFor(w->data.size(), Cost::hash, "Hashing", work)) return;
  if (w->ok) {
    setBoxBytes(w->value, static_cast<int>(w->length), kOutDat);
  } else {
    SetLastError(w->error);
    std::string error;
    systemErrorText(error);
    box(kOutDat)->AspectText<TextBox>::setText(error);
  }
  const std::size_t size = w->data.size();
  w.reset();  // the provider's use ends here, as before
  std::ostringstream status;
  writeHashName(status, algorithm);
  status << " hash of " << size << " bytes.";
  statusBar()->setText(status.str());
}

void vekt::onHashFile(AlgId algorithm) {
  std::string path;
  askLoadAnyFile(path);
  if (path.empty()) return;  // cancelled: OUT_DAT and the status bar say nothing of a hash
  std::string result;
  std::error_code ec;
  if (std::filesystem::exists(path, ec) && !std::filesystem::is_regular_file(path, ec)) {
    // A folder reads as nothing, a pipe or a device may never end.
    result = path + " is not a regular file.";
  } else {
    qv::SharedCryptProvider provider;
    qv::ByteVector value;
    SetLastError(ERROR_SUCCESS);
    if (qv::hashFile(path, value, algorithm)) {
      result = qv::vectorToHex(value);
    } else if (GetLastError() != ERROR_SUCCESS) {
      systemErrorText(result);
    } else {
      // Opening or reading the file failed outside the provider.
      result = "Could not read " + path + ".";
    }
  }
  box(kOutDat)->AspectText<TextBox>::setText(result);
  std::ostringstream status;
  writeHashName(status, algorithm);
  status << " hash of " << path;
  statusBar()->setText(status.str());
}
