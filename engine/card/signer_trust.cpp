/*
 * Decides whether a signer's certificate leads to one of the configured trust anchors, and words
 * the result for the listing. Anchors come only from the configured file; certificates from the
 * signed message or the intermediates file can serve as links but do not become anchors. A
 * depth-first search joins certificates by name, CA mark and signature. When it finds no path, a
 * second search without dates tells an expired path from one that does not exist.
 */
#include "engine/card/signer_trust.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>

#include "engine/bytes/reader.h"
#include "qv/utf8.h"
#include "ber_element.h"
#include "qv/der_reader.h"
#include "engine/codec/base64.h"
#include "qv/filetime.h"
#include "qv/settings.h"
#include "win32/crypt32.h"
#include "win32/cryptmsg.h"

namespace qv {
namespace {

// Longest path from the signer to an anchor, and largest certificate file.
constexpr int kMaxPathLength = 8;
// Signature checks one search may make: certificates that all name and sign
// each other would otherwise make the search grow with every path.
constexpr int kMaxSignatureChecks = 64;
// 1048576 bytes; readTextFile gives up as soon as the total passes this.
constexpr std::streamsize kMaxFileSize = 1 << 20;

// Lets CertPtr release its context by itself. Raw PCCERT_CONTEXT pointers in the search are
// borrowed from such owners, which must outlive them.
struct CertFree {
  void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertFree>;

CertPtr makeCert(const ByteVector& der) {
  if (der.empty()) return nullptr;
  return CertPtr(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
}

// Entries that do not parse are left out, so the result can be shorter than the input and
// positions need not match.
std::vector<CertPtr> makeCerts(const std::vector<ByteVector>& ders) {
  std::vector<CertPtr> certs;
  for (const ByteVector& der : ders)
    if (CertPtr c = makeCert(der)) certs.push_back(std::move(c));
  return certs;
}

bool sameBlob(const CRYPT_DATA_BLOB& a, const CRYPT_DATA_BLOB& b) {
  // The size test comes before memcmp, so two empty blobs match without their pointers being used.
  return a.cbData == b.cbData && (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

bool sameCert(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
  return a->cbCertEncoded == b->cbCertEncoded && std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

// basicConstraints with cA TRUE.
bool isCa(PCCERT_CONTEXT cert) {
  const CERT_INFO* info = cert->pCertInfo;
  for (DWORD i = 0; i < info->cExtension; ++i) {
    const CERT_EXTENSION& e = info->rgExtension[i];
    // The first basicConstraints extension found settles the answer; a certificate without one is
    // not a CA.
    if (!e.pszObjId || std::strcmp(e.pszObjId, szOID_BASIC_CONSTRAINTS2) != 0) continue;
    der::Element sequence, first;
    if (!der::readOnly({e.Value.pbData, e.Value.cbData}, sequence) || sequence.header.identifier != 0x30) return false;
    ByteReader inner(sequence.contents);
    // cA is an optional first element that defaults to FALSE. The value 30 03 01 01 FF has the
    // BOOLEAN FF and gives true; 30 00 holds no element and gives false.
    return der::readElement(inner, first) && first.header.identifier == 0x01 && first.contents.size() == 1 &&
           first.contents[0] != 0;
  }
  return false;
}

// `issuer` signed `subject`, and, when `checkTime`, `subject` is within its
// validity period. `budget` counts the signature checks left.
bool issued(PCCERT_CONTEXT issuer, PCCERT_CONTEXT subject, int& budget, bool checkTime) {
  // These cheap tests come before the budget is touched, so only a CA whose name fits costs a
  // signature check.
  if (!sameBlob(subject->pCertInfo->Issuer, issuer->pCertInfo->Subject) || !isCa(issuer)) return false;
  if (budget <= 0) return false;
  --budget;
  DWORD flags = CERT_STORE_SIGNATURE_FLAG | (checkTime ? CERT_STORE_TIME_VALIDITY_FLAG : 0);
  // The call clears the flag of each check that passes, so success alone is not enough: flags must
  // also have come back as 0. The dates tested are the subject's; an intermediate's are tested
  // when it becomes the subject one step further on.
  return CertVerifySubjectCertificateContext(subject, issuer, &flags) && flags == 0;
}

bool withinValidity(PCCERT_CONTEXT cert) {
  // With no issuer given, only the certificate's own dates are checked.
  DWORD flags = CERT_STORE_TIME_VALIDITY_FLAG;
  return CertVerifySubjectCertificateContext(cert, nullptr, &flags) && flags == 0;
}

// One search from a certificate up to an anchor. The budget is shared by all branches, so once 64
// signature checks are spent every remaining branch fails quickly. Make a new PathSearch for each
// search to start with a full budget.
struct PathSearch {
  const std::vector<CertPtr>& anchors;
  const std::vector<CertPtr>& intermediates;
  bool checkTime = true;
  int budget = kMaxSignatureChecks;

  // The anchor that `cert` chains to, or null.
  PCCERT_CONTEXT find(PCCERT_CONTEXT cert, int depth, std::vector<PCCERT_CONTEXT>& used) {
    // Anchors are tried before intermediates at each level, so a certificate signed directly by an
    // anchor needs no further links.
    for (const CertPtr& anchor : anchors)
      if (issued(anchor.get(), cert, budget, checkTime)) return anchor.get();
    // Depth equals the number of intermediates in use. At depth 8 an anchor may still match above,
    // but no ninth intermediate is added.
    if (depth >= kMaxPathLength) return nullptr;
    for (const CertPtr& next : intermediates) {
      bool seen = false;
      // Compares the encoded bytes, not pointers, because the same certificate may come from both
      // the message and the file. This keeps a path from going round in a circle.
      for (PCCERT_CONTEXT u : used) seen = seen || sameCert(u, next.get());
      if (seen || !issued(next.get(), cert, budget, checkTime)) continue;
      // `used` is the path being tried. A dead end takes its entry off again, while success leaves
      // the whole path for the caller, nearest to the signer first.
      used.push_back(next.get());
      if (PCCERT_CONTEXT anchor = find(next.get(), depth + 1, used)) return anchor;
      used.pop_back();
    }
    return nullptr;
  }
};

std::string subjectName(PCCERT_CONTEXT cert) {
  CERT_NAME_BLOB name = cert->pCertInfo->Subject;
  // The first call, without a buffer, returns the size needed. Both calls count the ending null,
  // which the resize below takes off.
  const DWORD need = CertNameToStrA(X509_ASN_ENCODING, &name, CERT_X500_NAME_STR, nullptr, 0);
  std::string text(need ? need : 1, '\0');
  const DWORD got =
      CertNameToStrA(X509_ASN_ENCODING, &name, CERT_X500_NAME_STR, text.data(), static_cast<DWORD>(text.size()));
  // Shown text already: every byte is kept on the one line, and no name can
  // end or add a line of the listing.
  text.resize(got > 0 && got <= text.size() ? got - 1 : 0);
  return text;
}

// "2024-01-02 03:04:05 UTC".
std::string utcText(time_t secs) {
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string utcText(const FILETIME& ft) {
  // Rounds down to the whole second, also for times before 1970, where a plain cast would round
  // up.
  return utcText(
      static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(fromFiletime(ft)).time_since_epoch().count()));
}

// A certificate of the path that is not valid at the time of checking.
SignerTrust::OutOfDate outOfDate(PCCERT_CONTEXT cert, bool signer) {
  return {signer, subjectName(cert), utcText(cert->pCertInfo->NotBefore), utcText(cert->pCertInfo->NotAfter)};
}

// False when the file cannot be read or is too large.
bool readTextFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  char chunk[4096];
  std::streamsize total = 0;
  // The last, short chunk makes read fail but still has a gcount above 0, so it is kept; the next
  // round gets 0 and ends the loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    total += in.gcount();
    if (total > kMaxFileSize) return false;
    content.write(chunk, in.gcount());
  }
  text = content.str();
  return true;
}

// `readable` tells a file that could not be read from one that holds no certificates; both give an
// empty list.
std::vector<ByteVector> certificatesOf(const std::string& path, bool& readable) {
  std::string text;
  readable = readTextFile(path, text);
  return readable ? pemCertificates(text) : std::vector<ByteVector>{};
}

}  // namespace

std::vector<ByteVector> pemCertificates(const std::string& text) {
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
  static const std::string kEnd = "-----END CERTIFICATE-----";
  std::vector<ByteVector> certs;
  std::size_t at = 0;
  for (;;) {
    const std::size_t begin = text.find(kBegin, at);
    if (begin == std::string::npos) break;
    const std::size_t body = begin + kBegin.size();
    const std::size_t end = text.find(kEnd, body);
    // A block without its end line stops the scan; the certificates found before it are still
    // returned.
    if (end == std::string::npos) break;
    std::string base64;
    for (std::size_t i = body; i < end; ++i)
      if (text[i] != '\r' && text[i] != '\n' && text[i] != ' ' && text[i] != '\t') base64 += text[i];
    ByteVector der;
    // A block that does not decode is passed over, and the scan goes on behind its end line.
    if (base64Decode(base64, der) && !der.empty()) certs.push_back(std::move(der));
    at = end + kEnd.size();
  }
  return certs;
}

std::vector<ByteVector> messageCertificates(const ByteVector& signedMessage) {
  std::vector<ByteVector> certs;
  if (signedMessage.empty()) return certs;
  // Message type 0 leaves it to the decoder to find the type from the data.
  HCRYPTMSG msg = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
  if (!msg) return certs;
  // TRUE marks this as the last piece, since the whole message is passed at once. The certificates
  // are copied out before the handle is closed.
  if (CryptMsgUpdate(msg, signedMessage.data(), static_cast<DWORD>(signedMessage.size()), TRUE))
    certs = messageCertificates(msg);
  CryptMsgClose(msg);
  return certs;
}

std::vector<ByteVector> messageCertificates(HCRYPTMSG msg) {
  std::vector<ByteVector> certs;
  DWORD count = 0, size = sizeof count;
  if (msg && CryptMsgGetParam(msg, CMSG_CERT_COUNT_PARAM, 0, &count, &size)) {
    for (DWORD i = 0; i < count; ++i) {
      DWORD length = 0;
      // The first call only asks for the length. A certificate that cannot be fetched is skipped
      // and the others are still returned.
      if (!CryptMsgGetParam(msg, CMSG_CERT_PARAM, i, nullptr, &length) || length == 0) continue;
      ByteVector der(length);
      if (CryptMsgGetParam(msg, CMSG_CERT_PARAM, i, der.data(), &length)) {
        der.resize(length);
        certs.push_back(std::move(der));
      }
    }
  }
  return certs;
}

// The early returns each leave a result that printSignerTrust can word. The order matters:
// configuration first, then the signer as an anchor itself, then a dated search, then an undated
// one.
SignerTrust checkSignerTrust(const ByteVector& signer, const std::vector<ByteVector>& messageCertificates) {
  SignerTrust trust;
  trust.anchorsPath = setting(kTrustAnchorsSetting, "");
  if (trust.anchorsPath.empty()) return trust;
  bool readable = false;
  const std::vector<CertPtr> anchors = makeCerts(certificatesOf(trust.anchorsPath, readable));
  if (!readable || anchors.empty()) {
    trust.result = SignerTrust::Result::anchorsUnreadable;
    return trust;
  }
  std::vector<ByteVector> others = messageCertificates;
  const std::string intermediatesPath = setting(kIntermediateCertsSetting, "");
  if (!intermediatesPath.empty()) {
    // An intermediates file that cannot be read simply adds nothing; `readable` is not looked at
    // again.
    const std::vector<ByteVector> extra = certificatesOf(intermediatesPath, readable);
    others.insert(others.end(), extra.begin(), extra.end());
  }
  const std::vector<CertPtr> intermediates = makeCerts(others);

  // Set ahead, so the returns below that find no leaf or no path already carry the right answer.
  trust.result = SignerTrust::Result::doesNotChain;
  const CertPtr leaf = makeCert(signer);
  if (!leaf) return trust;
  // A signer that is itself an anchor needs no issuer, but its dates still count; if they fail,
  // the undated part below picks it up.
  for (const CertPtr& anchor : anchors) {
    if (sameCert(anchor.get(), leaf.get()) && withinValidity(leaf.get())) {
      trust.result = SignerTrust::Result::chains;
      trust.anchorName = subjectName(anchor.get());
      return trust;
    }
  }
  std::vector<PCCERT_CONTEXT> used;
  PathSearch search{anchors, intermediates};
  if (PCCERT_CONTEXT anchor = search.find(leaf.get(), 0, used)) {
    trust.result = SignerTrust::Result::chains;
    trust.anchorName = subjectName(anchor);
    return trust;
  }
  // No path today: is there one when the dates are left aside? Then the
  // dates are why, and the listing names them.
  const time_t now = time(nullptr);
  PCCERT_CONTEXT anchor = nullptr;
  used.clear();
  // The same comparison as before without the dates, so an expired signer that is itself an anchor
  // is reported as outside its validity and not as unchained.
  for (const CertPtr& a : anchors)
    if (!anchor && sameCert(a.get(), leaf.get())) anchor = a.get();
  if (!anchor) {
    // A new search with its own full budget; the false turns off the date checks.
    PathSearch undated{anchors, intermediates, false};
    anchor = undated.find(leaf.get(), 0, used);
  }
  if (!anchor) return trust;
  trust.result = SignerTrust::Result::chainsOutsideValidity;
  trust.anchorName = subjectName(anchor);
  trust.checkedAt = utcText(now);
  // The signer is tested separately because `used` holds only the intermediates between it and the
  // anchor.
  if (!withinValidity(leaf.get())) trust.outOfDate.push_back(outOfDate(leaf.get(), true));
  for (PCCERT_CONTEXT ca : used)
    if (!withinValidity(ca)) trust.outOfDate.push_back(outOfDate(ca, false));
  return trust;
}

void printSignerTrust(std::ostream& out, const SignerTrust& trust) {
  switch (trust.result) {
    case SignerTrust::Result::noAnchorConfigured:
      out << "Signer not checked against a trust anchor: none is configured (" << kTrustAnchorsSetting << ").\n";
      break;
    case SignerTrust::Result::anchorsUnreadable:
      out << "Signer not checked against a trust anchor: no certificate could be read from " << trust.anchorsPath
          << ".\n";
      break;
    case SignerTrust::Result::chains:
      out << "Signer chains to trust anchor " << trust.anchorName << ".\n";
      break;
    case SignerTrust::Result::chainsOutsideValidity:
      out << "Signer chains to trust anchor " << trust.anchorName << ", but is NOT valid at the time of checking ("
          << trust.checkedAt << "):";
      // Entries are parted by semicolons: "the signer A is valid from ... to ...; the CA B is
      // valid from ... to ...".
      for (std::size_t i = 0; i < trust.outOfDate.size(); ++i) {
        const SignerTrust::OutOfDate& o = trust.outOfDate[i];
        out << (i ? ";" : "") << (o.signer ? " the signer " : " the CA ") << o.name << " is valid from " << o.notBefore
            << " to " << o.notAfter;
      }
      out << ".\n";
      break;
    case SignerTrust::Result::doesNotChain:
      out << "Signer does NOT chain to any trust anchor of " << trust.anchorsPath << ".\n";
      break;
  }
}

}  // namespace qv
