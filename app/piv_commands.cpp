// PIV Data Objects and Biometrics menus: each command decodes IN_DAT and
// writes the listing into OUT_DAT.
#include <ostream>
#include <sstream>
#include <string>

#include "app/vekt.h"
#include "engine/bio/efts.h"
#include "engine/bio/incits378.h"
#include "engine/bio/incits385.h"
#include "engine/card/cbeff.h"
#include "engine/card/fascn.h"

namespace {

bool startsWith(const qv::ByteVector& bytes, const char* id) {
  return bytes.size() >= 3 && bytes[0] == id[0] && bytes[1] == id[1] && bytes[2] == id[2];
}

// An empty IN_DAT is reported as it stands, without line-end translation.
void setOutDatPlain(vekt& window, const std::string& text) {
  window.box(vekt::kOutDat)->SmartWin::AspectText<vekt::TextBox>::setText(text);
}

}  // namespace

void vekt::onFascnDecode() {
  const qv::ByteVector bytes = inDatBytes();
  std::ostringstream out;
  qv::FascnFields fields;
  if (qv::decodeFascn(bytes, out, fields)) qv::dumpFascn(out, fields);
  out << '\n';
  setBoxText(kOutDat, out.str());
}

void vekt::onCbeffDecode() {
  const qv::ByteVector bytes = inDatBytes();
  if (bytes.empty()) {
    setOutDatPlain(*this, "No CBEFF in [IN].");
    return;
  }
  std::ostringstream out;
  qv::CbeffObject cbeff(bytes, out);
  cbeff.print(out, true);
  out << "\n\n";
  setBoxText(kOutDat, out.str());
}

bool vekt::decodeBiometricRecord(const qv::ByteVector& bytes, std::ostream& out) {
  if (bytes.size() < 10) {
    out << "Biometric size of " << std::dec << bytes.size() << " too small.\n";
    return false;
  }
  try {
    if (startsWith(bytes, "FMR")) {
      qv::dump378(qv::parse378(bytes), out, true);
      out << '\n';
      return true;
    }
    if (startsWith(bytes, "FAC")) {
      qv::dump385(qv::parse385(bytes), out);
      return true;
    }
  } catch (const std::string& text) {
    out << text << '\n';
    return false;
  }
  out << "Unrecognized format\n";
  return false;
}

void vekt::onBiometricDecode() {
  const qv::ByteVector bytes = inDatBytes();
  if (bytes.empty()) {
    setOutDatPlain(*this, "No data in [IN].");
    return;
  }
  std::ostringstream out;
  if (decodeBiometricRecord(bytes, out)) out << "Success\n";
  setBoxText(kOutDat, out.str());
}

void vekt::onEftsDecode() {
  qv::EftsLister lister(inDatBytes());
  setBoxText(kOutDat, lister.listRecords());
}
