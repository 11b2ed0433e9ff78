#include "engine/crypto/cms_builder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace qv {

namespace {

constexpr char kPivFascnAttr[] = "2.16.840.1.101.3.6.6";
constexpr char kBiometricObject[] = "2.16.840.1.101.3.6.2";
constexpr char kNoSignerName[] = "1.3.27.1.1.1";
constexpr char kSignedBytesFile[] = "dataforsig.bin";

Asn1Bytes blob(const BYTE* p, DWORD n) { return p && n ? Asn1Bytes(p, n) : Asn1Bytes(); }

// Attribute SEQUENCE { OID, SET { value } } with the value already encoded.
void appendAttribute(Asn1Bytes& out, const std::string& oid, Asn1Bytes value) {
  value.wrapSet();
  Asn1Bytes attribute;
  attribute.appendOid(oid);
  attribute.append(value);
  attribute.wrapSequence();
  out.append(attribute);
}

// Every wrap encloses all that is held, so each part is built on its own.
Asn1Bytes algorithm(const char* oid) {
  Asn1Bytes a;
  a.appendAlgorithmId(oid);
  return a;
}

// A refused object identifier text is the caller's: no message is made of it.
bool refuseBadText(const Asn1Bytes& built) {
  if (built.ok()) return false;
  SetLastError(static_cast<DWORD>(E_INVALIDARG));
  return true;
}

}  // namespace

void buildSignedAttributes(Asn1Bytes& out, const ByteVector& digest, PCCERT_CONTEXT signerCertificate,
                           const std::string& contentType, const std::string& signerNameAttributeType,
                           const ByteVector& fascn) {
  Asn1Bytes type;
  type.appendOid(contentType);
  appendAttribute(out, szOID_RSA_contentType, type);
  Asn1Bytes digestValue;
  digestValue.appendOctetString(digest);
  appendAttribute(out, szOID_RSA_messageDigest, digestValue);
  if (contentType != kNoSignerName) {
    const CERT_NAME_BLOB& subject = signerCertificate->pCertInfo->Subject;
    appendAttribute(out, signerNameAttributeType, blob(subject.pbData, subject.cbData));
  }
  if (contentType == kBiometricObject) {
    Asn1Bytes value;
    value.appendOctetString(fascn);
    appendAttribute(out, kPivFascnAttr, value);
  }
}

bool buildSignerInfo(Asn1Bytes& out, const ByteVector& content, CryptProvider& provider, DWORD keySpec,
                     PCCERT_CONTEXT signerCertificate, const std::string& contentType,
                     const std::string& signerNameAttributeType, const ByteVector& fascn) {
  const ByteVector digest = provider.hashToVector(content, CALG_SHA1);
  if (digest.empty()) return false;
  Asn1Bytes attributes;
  buildSignedAttributes(attributes, digest, signerCertificate, contentType, signerNameAttributeType, fascn);
  if (refuseBadText(attributes)) return false;
  // The attributes are signed as a SET; the message holds them as [0].
  Asn1Bytes toSign = attributes;
  toSign.wrapSet();
  writeFileReplacing(kSignedBytesFile, toSign.bytes());
  const ByteVector signature = provider.signToVector(keySpec, 0, toSign.toVector(), CALG_SHA1);
  if (signature.empty()) return false;

  const CERT_INFO& info = *signerCertificate->pCertInfo;
  Asn1Bytes signerId = blob(info.Issuer.pbData, info.Issuer.cbData);
  // The serial as the certificate holds it, reversed but not shortened.
  signerId.appendIntegerBytesReversed(info.SerialNumber.pbData, info.SerialNumber.cbData);
  signerId.wrapSequence();
  Asn1Bytes si;
  si.appendInteger(1);
  si.append(signerId);
  si.append(algorithm(szOID_OIWSEC_sha1));
  attributes.wrapContext0();
  si.append(attributes);
  si.append(algorithm(szOID_RSA_RSA));
  si.appendOctetStringReversed(signature);  // the provider gives it little-endian
  si.wrapSequence();
  si.wrapSet();
  if (refuseBadText(si)) return false;
  out.append(si);
  return true;
}

ByteVector buildCmsSignedData(const ByteVector& content, bool includeContent, CryptProvider& provider, DWORD keySpec,
                              PCCERT_CONTEXT signerCertificate, bool includeCertificate, const std::string& contentType,
                              const std::string& signerNameAttributeType, const ByteVector& fascn) {
  if (!signerCertificate || !signerCertificate->pCertInfo) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return {};
  }
  Asn1Bytes encapsulated;
  encapsulated.appendOid(contentType);
  // Checked before anything is hashed, signed or written.
  if (refuseBadText(encapsulated)) return {};
  if (includeContent) {
    Asn1Bytes wrapped;
    wrapped.appendOctetString(content);
    wrapped.wrapContext0();
    encapsulated.append(wrapped);
  }
  encapsulated.wrapSequence();

  Asn1Bytes signedData;
  signedData.appendInteger(3);
  Asn1Bytes digestAlgorithms;
  digestAlgorithms.appendAlgorithmIdSet(szOID_OIWSEC_sha1);
  signedData.append(digestAlgorithms);
  signedData.append(encapsulated);
  if (includeCertificate) {
    Asn1Bytes certificate = blob(signerCertificate->pbCertEncoded, signerCertificate->cbCertEncoded);
    certificate.wrapContext0();
    signedData.append(certificate);
  }
  if (!buildSignerInfo(signedData, content, provider, keySpec, signerCertificate, contentType, signerNameAttributeType,
                       fascn))
    return {};
  signedData.wrapSequence();
  signedData.wrapContext0();
  Asn1Bytes contentInfo;
  contentInfo.appendOid(szOID_RSA_signedData);
  contentInfo.append(signedData);
  contentInfo.wrapSequence();
  if (refuseBadText(contentInfo)) return {};
  return contentInfo.toVector();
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
