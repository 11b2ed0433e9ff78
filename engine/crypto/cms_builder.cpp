#include "engine/crypto/cms_builder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "qv/der_writer.h"

namespace qv {

namespace {

constexpr char kPivFascnAttr[] = "2.16.840.1.101.3.6.6";
constexpr char kBiometricObject[] = "2.16.840.1.101.3.6.2";
constexpr char kNoSignerName[] = "1.3.27.1.1.1";
constexpr char kSignedBytesFile[] = "dataforsig.bin";

DerWriter::Span blob(const BYTE* p, DWORD n) { return p && n ? DerWriter::Span(p, n) : DerWriter::Span(); }

// Attribute SEQUENCE { OID, SET { value } }; `value` writes the value.
template <typename Value>
void attribute(DerWriter& w, const std::string& oid, Value value) {
  auto seq = w.open(0x30);
  w.oid(oid);
  auto set = w.open(0x31);
  value();
  set.close();
  seq.close();
}

void algorithm(DerWriter& w, const char* oid) {
  auto seq = w.open(0x30);
  w.oid(oid);
  w.null();
  seq.close();
}

}  // namespace

void buildSignedAttributes(ByteVector& out, const ByteVector& digest, PCCERT_CONTEXT signerCertificate,
                           const std::string& contentType, const std::string& signerNameAttributeType,
                           const ByteVector& fascn) {
  DerWriter w(out);
  attribute(w, szOID_RSA_contentType, [&] { w.oid(contentType); });
  attribute(w, szOID_RSA_messageDigest, [&] { w.octetString(digest); });
  if (contentType != kNoSignerName) {
    const CERT_NAME_BLOB& subject = signerCertificate->pCertInfo->Subject;
    attribute(w, signerNameAttributeType, [&] { w.raw(blob(subject.pbData, subject.cbData)); });
  }
  if (contentType == kBiometricObject) attribute(w, kPivFascnAttr, [&] { w.octetString(fascn); });
}

bool buildSignerInfo(ByteVector& out, const ByteVector& content, CryptProvider& provider, DWORD keySpec,
                     PCCERT_CONTEXT signerCertificate, const std::string& contentType,
                     const std::string& signerNameAttributeType, const ByteVector& fascn) {
  const ByteVector digest = provider.hashToVector(content, CALG_SHA1);
  if (digest.empty()) return false;
  ByteVector attributes;
  buildSignedAttributes(attributes, digest, signerCertificate, contentType, signerNameAttributeType, fascn);
  // The attributes are signed as a SET; the message holds them as [0].
  ByteVector toSign;
  DerWriter(toSign).element(0x31, attributes);
  writeFileReplacing(kSignedBytesFile, toSign);
  ByteVector signature = provider.signToVector(keySpec, 0, toSign, CALG_SHA1);
  if (signature.empty()) return false;
  std::reverse(signature.begin(), signature.end());  // the provider gives it little-endian

  const CERT_INFO& info = *signerCertificate->pCertInfo;
  // The serial as the certificate holds it, reversed but not shortened.
  const DerWriter::Span serial = blob(info.SerialNumber.pbData, info.SerialNumber.cbData);
  const ByteVector serialBigEndian(serial.rbegin(), serial.rend());
  DerWriter w(out);
  auto set = w.open(0x31);
  auto si = w.open(0x30);
  w.unsignedInteger(std::uint64_t{1});
  {
    auto signerId = w.open(0x30);
    w.raw(blob(info.Issuer.pbData, info.Issuer.cbData));
    w.integer(serialBigEndian);
    signerId.close();
  }
  algorithm(w, szOID_OIWSEC_sha1);
  w.element(0xA0, attributes);
  algorithm(w, szOID_RSA_RSA);
  w.octetString(signature);
  si.close();
  set.close();
  return true;
}

ByteVector buildCmsSignedData(const ByteVector& content, bool includeContent, CryptProvider& provider, DWORD keySpec,
                              PCCERT_CONTEXT signerCertificate, bool includeCertificate, const std::string& contentType,
                              const std::string& signerNameAttributeType, const ByteVector& fascn) {
  if (!signerCertificate || !signerCertificate->pCertInfo) return {};
  ByteVector message;
  DerWriter w(message);
  auto contentInfo = w.open(0x30);
  w.oid(szOID_RSA_signedData);
  auto explicitContent = w.open(0xA0);
  auto signedData = w.open(0x30);
  w.unsignedInteger(std::uint64_t{3});
  {
    auto digestAlgorithms = w.open(0x31);
    algorithm(w, szOID_OIWSEC_sha1);
    digestAlgorithms.close();
  }
  {
    auto encapsulated = w.open(0x30);
    w.oid(contentType);
    if (includeContent) {
      auto wrapped = w.open(0xA0);
      w.octetString(content);
      wrapped.close();
    }
    encapsulated.close();
  }
  if (includeCertificate) {
    auto certificate = w.open(0xA0);
    w.raw(blob(signerCertificate->pbCertEncoded, signerCertificate->cbCertEncoded));
    certificate.close();
  }
  if (!buildSignerInfo(message, content, provider, keySpec, signerCertificate, contentType, signerNameAttributeType,
                       fascn))
    return {};
  signedData.close();
  explicitContent.close();
  contentInfo.close();
  return message;
}

bool writeFileReplacing(const std::string& path, const ByteVector& bytes) {
  std::vector<char> name(path.begin(), path.end());
  const char suffix[] = ".XXXXXX";
  name.insert(name.end(), suffix, suffix + sizeof suffix);
  // A fresh name in the same folder, made by us (O_EXCL), never a link.
  const int fd = mkostemp(name.data(), O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // The user's data or keys: readable by the user alone.
  bool ok = fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) ok = false;
    done += n > 0 ? static_cast<size_t>(n) : 0;
  }
  int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  // rename replaces whatever stands at the name, a link included, without
  // writing through it.
  if (ok && std::rename(name.data(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(name.data());
    errno = error;
  }
  return ok;
}

}  // namespace qv
