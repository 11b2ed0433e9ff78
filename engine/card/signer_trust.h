// Whether the signer of a card object chains to a trust anchor: anchors
// from the setting `piv.trust_anchors`, certificates that may complete the
// path from `piv.intermediate_certs` and from the signed message itself.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "engine/bytes/bytes.h"
#include "win32/cryptmsg.h"

namespace qv {

inline constexpr const char* kTrustAnchorsSetting = "piv.trust_anchors";
inline constexpr const char* kIntermediateCertsSetting = "piv.intermediate_certs";

// The certificates of the PEM blocks in a text, in order.
std::vector<ByteVector> pemCertificates(const std::string& text);

// The certificates a CMS signed message carries, in order.
std::vector<ByteVector> messageCertificates(const ByteVector& signedMessage);
// The same of a message already opened and fed for decoding.
std::vector<ByteVector> messageCertificates(HCRYPTMSG openMessage);

struct SignerTrust {
  // chainsOutsideValidity: a path to an anchor is there, but the signer or a
  // CA below the anchor is not valid at the time of checking.
  enum class Result { noAnchorConfigured, anchorsUnreadable, chains, chainsOutsideValidity, doesNotChain };
  struct OutOfDate {
    bool signer = false;  // else a CA of the path
    std::string name, notBefore, notAfter;
  };
  Result result = Result::noAnchorConfigured;
  // The anchors file, and the subject of the anchor the signer chains to.
  std::string anchorsPath;
  std::string anchorName;
  // For chainsOutsideValidity: when, and which certificates are out of date.
  std::string checkedAt;
  std::vector<OutOfDate> outOfDate;
};

// Path building from the signer up: each issuer must carry the subject's
// issuer name, verify the subject's signature and be a CA; every
// certificate below the anchor must be within its validity period.
SignerTrust checkSignerTrust(const ByteVector& signer, const std::vector<ByteVector>& messageCertificates);

// One line for the listing.
void printSignerTrust(std::ostream& out, const SignerTrust& trust);

}  // namespace qv
