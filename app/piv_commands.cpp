// PIV Data Objects and Biometrics menus: each command decodes IN_DAT and
// writes the listing into OUT_DAT.
#include <ostream>
#include <sstream>
#include <string>

#include "app/vekt.h"
#include "engine/bio/efts.h"
#include "engine/bio/incits378.h"
#include "engine/bio/incits385.h"
#include "engine/asn1/tlv.h"
#include "engine/card/cbeff.h"
#include "engine/card/chuid.h"
#include "engine/card/piv_cert_object.h"
#include "engine/card/piv_security_object.h"
#include "engine/crypto/certificate.h"
#include "engine/card/fascn.h"

namespace {

// Decodes the bytes in IN_DAT as a PIV card object or a biometric record and shows the result as
// text in OUT_DAT. Handlers mostly collect the engine's output in a string stream and show it at
// the end, so a decoder's complaints stand in the same listing as its results. The handlers keep
// no state between them: a command starts again from the box. The certificate object command also
// fills CERT when its certificate could be built.
bool startsWith(const qv::ByteVector& bytes, const char* id) {
  return bytes.size() >= 3 && bytes[0] == id[0] && bytes[1] == id[1] && bytes[2] == id[2];
}

// An empty IN_DAT is reported as it stands, without line-end translation.
void setOutDatPlain(vekt& window, const std::string& text) {
  window.box(vekt::kOutDat)->SmartWin::AspectText<vekt::TextBox>::setText(text);
}

// Wraps the bytes in a 0x53 container unless they already start one.
void intoContainer(qv::ByteVector& bytes) {
  // The first byte is read unchecked, so callers must rule out empty input before calling. Bytes
  // that begin 53 stay as they are; bytes that begin, say, 30 get the 0x53 tag put round them.
  if (bytes[0] != 0x53) qv::wrapInTag(bytes, 0x53);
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
  qv::ByteVector bytes = inDatBytes();
  if (bytes.empty()) {
    setOutDatPlain(*this, "No CBEFF in [IN].");
    return;
  }
  // Taken before the call because the lambda's capture moves `bytes` away, and arguments are
  // evaluated in no fixed order: bytes.size() written inside the call could give 0.
  const std::size_t size = bytes.size();
  auto shown = makeLongFor(size, Cost::cbeff, "Decoding a CBEFF record of", [bytes = std::move(bytes)] {
    std::ostringstream out;
    qv::CbeffObject cbeff(bytes, out);
    cbeff.print(out, true);
    out << "\n\n";
    return shownForm(out.str());
  });
  if (shown) setShownText(kOutDat, std::move(*shown));
}

bool vekt::decodeBiometricRecord(const qv::ByteVector& bytes, std::ostream& out) {
  // The stream may come from a caller that left it in hex, hence std::dec for the count.
  if (bytes.size() < 10) {
    out << "Biometric size of " << std::dec << bytes.size() << " too small.\n";
    return false;
  }
  // The parsers report a malformed record by throwing a std::string, which becomes a line of the
  // listing and a false result. Parsing ends before dumping starts, so a record that fails to
  // parse leaves no half-made dump. Exceptions of other types pass through to the caller.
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

void vekt::onChuidDecode() {
  qv::ByteVector bytes = inDatBytes();
  if (bytes.size() < 10) return;
  intoContainer(bytes);
  std::ostringstream out;
  bool parsed = false;
  qv::ChuidRecord record(bytes, out, parsed);
  record.print(out, true);
  qv::Certificate signer;
  bool flag = false;
  record.verifyIssuerSignature(out, signer, flag);
  out << "\n\n";
  setListing(kOutDat, out.str());
}

void vekt::onSecurityObject() {
  qv::ByteVector bytes = inDatBytes();
  if (bytes.empty()) {
    setOutDatPlain(*this, "No Security object in [IN].");
    return;
  }
  // The card's own file is the bare object; the container wraps it in 0x53.
  intoContainer(bytes);
  std::ostringstream out;
  bool ok = false;
  qv::PivSecurityObject object = qv::buildSecurityObject(bytes, out, ok, 0xBB);
  if (ok)
    qv::dumpSecurityObject(out, object);
  else
    out << "\nFailure to decode the PIV security object with wrapping BER tag\n";
  out << "\n\n";
  setBoxText(kOutDat, out.str());
}

void vekt::onCertificateObject() {
  const qv::ByteVector bytes = inDatBytes();
  if (bytes.empty()) {
    setOutDatPlain(*this, "No PIV cert object in [IN].");
    return;
  }
  std::ostringstream out;
  qv::ByteVector certificate;
  if (!qv::findTlvValue(bytes, certificate, 0x70)) {
    out << "\nExpected 70 len cert  71 len certinfo\n";
  } else {
    qv::ByteVector certInfo;
    // Only tag 0x70 is required. Without a 0x71 element a single zero byte serves as the
    // certificate info, so the object can still be made and printed.
    if (!qv::findTlvValue(bytes, certInfo, 0x71)) certInfo = {0x00};
    qv::PivCertificateObject object(certificate, certInfo, out);
    object.print(out);
    // CERT keeps its former content when no certificate could be built.
    if (object.built) certificateToBox(object, kCert);
  }
  out << "\n\n";
  setListing(kOutDat, out.str());
}
