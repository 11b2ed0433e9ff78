/*
 * Decodes a signed message and either verifies it or writes what it holds to a log. The
 * constructor feeds the bytes to a CryptoAPI decoder and sets `open` once the whole message was
 * taken in. verifyAttached and verifyDetached pass the kept bytes to CryptoAPI again and use the
 * decoder just to count signers, while dump works from the decoder alone. Each verification resets
 * `signers` first, so the results of an earlier one do not linger.
 */
#include "engine/crypto/signed_message_reader.h"

#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "qv/hash_algorithms.h"

namespace qv {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr DWORD kCertCapacity = 9999;

std::string oidText(const char* oid) { return oid ? oid : ""; }

// The signer certificate given by the caller, whatever id the message names.
PCCERT_CONTEXT WINAPI knownSignerCallback(void* arg, DWORD, PCERT_INFO, HCERTSTORE) {
  // The extra reference makes up for the one that is freed with the returned context, so the
  // caller keeps its own.
  return CertDuplicateCertificateContext(static_cast<PCCERT_CONTEXT>(arg));
}

CRYPT_VERIFY_MESSAGE_PARA verifyPara(PCCERT_CONTEXT knownSigner) {
  CRYPT_VERIFY_MESSAGE_PARA para{};
  para.cbSize = 20;
  para.dwMsgAndCertEncodingType = kEncoding;
  // With no callback set, CryptoAPI looks for the signer among the message's own certificates.
  // `para` keeps the bare pointer, so `knownSigner` must outlive the verification.
  if (knownSigner) {
    para.pfnGetSignerCertificate = knownSignerCallback;
    para.pvGetArg = const_cast<CERT_CONTEXT*>(knownSigner);
  }
  return para;
}

// `value` is written on success alone, so a caller's starting value survives a failed query; dump
// relies on that for its certificate count.
bool readDword(HCRYPTMSG h, DWORD param, DWORD& value) {
  DWORD v = 0, len = sizeof v;
  if (!CryptMsgGetParam(h, param, 0, &v, &len)) return false;
  value = v;
  return true;
}

void hexLine(std::ostream& out, const ByteVector& v) { out << vectorToHex(v); }

}  // namespace

SignedMessageReader::SignedMessageReader(const ByteVector& message_, std::ostream& log_, DWORD openFlags)
    : SignedMessageReader(ByteVector(message_), log_, openFlags) {}

SignedMessageReader::SignedMessageReader(ByteVector&& message_, std::ostream& log_, DWORD openFlags)
    : bytes(std::move(message_)), log(&log_) {
  // Message type 0 lets the decoder take the type from the message itself. After a failed update
  // the handle stays for the destructor to close.
  message = CryptMsgOpenToDecode(kEncoding, openFlags, 0, sharedContext, nullptr, nullptr);
  if (!message) {
    *log << "CryptMsgOpenToDecode failed."
         << "\n";
    return;
  }
  // An empty message is never handed over as a buffer; it cannot be one.
  if (bytes.empty() || !CryptMsgUpdate(message, bytes.data(), static_cast<DWORD>(bytes.size()), TRUE)) {
    *log << "CryptMsgUpdate failed while reading Signed Message"
         << "\n";
    return;
  }
  open = true;
}

SignedMessageReader::~SignedMessageReader() {
  if (message) CryptMsgClose(message);
}

// Asks for the size, then for the bytes, and cuts `out` to what the second call wrote. A parameter
// of size 0 counts as absent. A failure may leave old or zeroed bytes in `out`, which is why dump
// clears it before the next try.
bool SignedMessageReader::getParam(DWORD param, ByteVector& out) {
  DWORD len = 0;
  if (!CryptMsgGetParam(message, param, 0, nullptr, &len) || len == 0) return false;
  out.assign(len, 0);
  if (!CryptMsgGetParam(message, param, 0, out.data(), &len)) return false;
  out.resize(len);
  return true;
}

bool SignedMessageReader::verifyAttached(ByteVector& content, Certificate& signer, PCCERT_CONTEXT knownSigner) {
  signers = {};
  if (bytes.empty()) {
    SetLastError(CRYPT_E_ASN1_EOD);
    return false;
  }
  signers.count = messageSignerCount(message);
  CRYPT_VERIFY_MESSAGE_PARA para = verifyPara(knownSigner);
  const DWORD length = static_cast<DWORD>(bytes.size());
  // The content is never longer than the message that carries it, so one
  // check does, where asking for the size first would check twice.
  content.clear();
  // Reserved, advised, then written: `assign` stays within the reserved room, so the memory given
  // to preferLargePages is the memory that gets filled.
  content.reserve(bytes.size());
  preferLargePages(content.data(), bytes.size());
  content.assign(bytes.size(), 0);
  // Room on entry, true length on return: a 1500-byte message with 200 bytes of content starts at
  // 1500 and ends at 200.
  DWORD size = static_cast<DWORD>(content.size());
  PCCERT_CONTEXT who = nullptr;
  // Signer 0's check also brings out the content and the certificate; for a later index the
  // signature is checked with nothing handed out.
  const bool ok = verifyEachSigner(
      [&](DWORD i) {
        if (i > 0) return CryptVerifyMessageSignature(&para, i, bytes.data(), length, nullptr, nullptr, nullptr);
        return CryptVerifyMessageSignature(&para, 0, bytes.data(), length, content.data(), &size, &who);
      },
      signers);
  if (!ok) {
    noteMissingAttribute(bytes, signers);
    // Signer 0's certificate is not handed out when another signer failed.
    const DWORD error = GetLastError();
    // Freeing the certificate may change the last error, so it is saved before and restored after.
    if (who) CertFreeCertificateContext(who);
    SetLastError(error);
    content.clear();
    return false;
  }
  // Empty content is content: it verifies as any other does.
  content.resize(size);
  signer.createFromEncoded(who->pbCertEncoded, who->cbCertEncoded);
  CertFreeCertificateContext(who);
  return true;
}

bool SignedMessageReader::verifyDetached(const ByteVector& content, Certificate& signer, PCCERT_CONTEXT knownSigner) {
  signers = {};
  // Neither an empty message nor empty content is handed over as a buffer.
  if (bytes.empty() || content.empty()) {
    SetLastError(E_INVALIDARG);
    return false;
  }
  signers.count = messageSignerCount(message);
  CRYPT_VERIFY_MESSAGE_PARA para = verifyPara(knownSigner);
  const BYTE* blocks[] = {content.data()};
  DWORD lengths[] = {static_cast<DWORD>(content.size())};
  PCCERT_CONTEXT who = nullptr;
  const bool ok = verifyEachSigner(
      [&](DWORD i) {
        return CryptVerifyDetachedMessageSignature(&para, i, bytes.data(), static_cast<DWORD>(bytes.size()), 1, blocks,
                                                   lengths, i == 0 ? &who : nullptr);
      },
      signers);
  if (!ok) {
    noteMissingAttribute(bytes, signers);
    const DWORD error = GetLastError();
    if (who) CertFreeCertificateContext(who);
    SetLastError(error);
    return false;
  }
  signer.createFromEncoded(who->pbCertEncoded, who->cbCertEncoded);
  CertFreeCertificateContext(who);
  return true;
}

// Prints section by section and goes on past parts that do not read, in several places with the
// system's error in their stead. The result says whether certificate 0 could be read, not whether
// the rest did; `content` and `computedHash` may be filled even when it is false.
bool SignedMessageReader::dump(DWORD& type, Certificate& firstCertificate, ByteVector& content,
                               ByteVector& computedHash) {
  std::ostream& out = *log;
  DWORD version = 0;
  if (readDword(message, CMSG_VERSION_PARAM, version)) {
    out << "The version " << std::dec << version << " ";
  } else {
    // The system's text is a sentence of its own: no "The " before it.
    printLastError(out);
    out << "\n"
        << "The ";
  }
  out << "message is ";
  if (readDword(message, CMSG_TYPE_PARAM, type)) {
    switch (type) {
      case CMSG_DATA:
        out << "encoded data.";
        break;
      case CMSG_SIGNED:
        out << "a signed message.";
        break;
      case CMSG_ENVELOPED:
        out << "an enveloped message";
        break;
      case CMSG_SIGNED_AND_ENVELOPED:
        out << "a signed and enveloped message.";
        break;
      case CMSG_HASHED:
        out << "a hashed message.";
        break;
      default:
        out << "of unknown type" << std::dec << type;
    }
  }
  out << "\n\n";

  const DWORD contentParams[] = {CMSG_BARE_CONTENT_PARAM, CMSG_CONTENT_PARAM, CMSG_ENCODED_MESSAGE};
  // Tried in this order until one reads; the number printed tells which, so 1 means
  // CMSG_CONTENT_PARAM.
  for (int i = 0; i < 3; ++i) {
    if (getParam(contentParams[i], content)) {
      out << "Original message " << i << "\n";
      hexLine(out, content);
      out << "\n\n";
      break;
    }
    content.clear();
  }

  // Decoded records are larger than their 32-bit forms: the room is asked for.
  std::vector<void*> signerRoom;
  DWORD len = 0;
  bool haveSigner = CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &len) != FALSE;
  if (haveSigner) {
    // Pointers as elements give the record the alignment it needs, and + 1 rounds up: 100 bytes
    // with 8-byte pointers take 13 elements, 104 bytes. `si` and the data it points to lie in this
    // room, so it must outlive their use.
    signerRoom.assign(len / sizeof(void*) + 1, nullptr);
    haveSigner = CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, signerRoom.data(), &len) != FALSE;
  }
  if (haveSigner) {
    const auto* si = reinterpret_cast<const CMSG_SIGNER_INFO*>(signerRoom.data());
    const std::string hashOid = oidText(si->HashAlgorithm.pszObjId);
    out << "Hash Algorithm used is ";
    // The SHA-256 signature OID is listed by its own name, not as its hash.
    const HashAlgorithm* hash = hashOid == szOID_RSA_SHA256RSA ? nullptr : hashAlgorithmByOid(hashOid);
    switch (hash ? hash->id : 0) {
      case CALG_MD5:
        out << "CALG_MD5";
        break;
      case CALG_SHA1:
        out << "CALG_SHA1";
        break;
      case CALG_SHA_256:
        out << "CALG_SHA256";
        break;
      default:
        out << (hashOid == "1.2.840.113549.1.1.11" ? "szOID_RSA_SHA256RSA" : hashOid);
    }
    out << "\n";
    const std::string sigOid = oidText(si->HashEncryptionAlgorithm.pszObjId);
    out << "Hash Encryption Algorithm used is " << (sigOid == "1.2.840.113549.1.1.1" ? "CALG_RSA_KEYX" : sigOid);
    // ECDSA and PSS signers get the platform's name of their algorithm too;
    // PKCS #1 v1.5 ones are known by their OID alone.
    if (PCCRYPT_OID_INFO info =
            CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char*>(sigOid.c_str()), CRYPT_SIGN_ALG_OID_GROUP_ID)) {
      const std::u16string name(info->pwszName);
      // The length test keeps size() - 3 from wrapping. A name such as sha1RSA is left out, while
      // sha256ECDSA is printed.
      if (name.size() < 3 || name.compare(name.size() - 3, 3, u"RSA") != 0)
        out << " (" << std::string(name.begin(), name.end()) << ")";
    }
    out << "\n\n";
    out << "Auth ";
    printSignedAttributes(out, si->AuthAttrs);
    out << "Unauth ";
    printSignedAttributes(out, si->UnauthAttrs);
  } else {
    printLastError(out);
  }
  out << "\n\n";

  out << "Computed Hash of original message"
      << "\n";
  if (getParam(CMSG_COMPUTED_HASH_PARAM, computedHash))
    hexLine(out, computedHash);
  else
    printLastError(out);
  out << "\n\n";
  ByteVector digest;
  const bool haveDigest = getParam(CMSG_ENCRYPTED_DIGEST, digest);
  // Kept from the one query, as writing to the log may change the last error and both titles print
  // the same result.
  const DWORD digestError = GetLastError();
  for (const char* title : {"CMSG_ENCRYPTED_DIGEST of original message", "Signature"}) {
    out << title << "\n";
    if (haveDigest) {
      hexLine(out, digest);
    } else {
      SetLastError(digestError);
      printLastError(out);
    }
    out << "\n\n";
  }

  DWORD count = 0;
  if (readDword(message, CMSG_CERT_COUNT_PARAM, count))
    out << std::dec << count << " certificates included."
        << "\n\n";

  // The length is not asked for first: the buffer starts at kCertCapacity bytes and is cut to the
  // true size. A longer certificate makes the call fail.
  auto readCert = [&](DWORD index, ByteVector& der) {
    DWORD n = kCertCapacity;
    der.assign(kCertCapacity, 0);
    if (!CryptMsgGetParam(message, CMSG_CERT_PARAM, index, der.data(), &n)) return false;
    der.resize(n);
    return true;
  };
  auto listCert = [&](Certificate& cert, const ByteVector& der, bool breakBeforeHex) {
    if (cert.createFromEncoded(der.data(), static_cast<DWORD>(der.size())) || cert.context) {
      printCertNames(cert.context, out);
      cert.print(out);
    } else {
      out << " These bytes do not make a certificate."
          << "\n";
    }
    if (breakBeforeHex) out << "\n";
    std::string hex;
    formatHex(der.data(), static_cast<int>(der.size()), hex);
    out << hex << "\n\n";
  };
  ByteVector der;
  // Without a first certificate the listing ends here, with the sections above already written.
  if (!readCert(0, der)) return false;
  out << "Included certificate 0"
      << "\n";
  listCert(firstCertificate, der, true);
  for (DWORD i = 1; i < count; ++i) {
    // One that does not read is passed over, and the rest keep their own index in the log.
    if (!readCert(i, der)) continue;
    out << "Included certificate " << std::dec << i << "\n";
    Certificate other;
    listCert(other, der, false);
  }
  return true;
}

bool SignedMessageReader::dumpBrief(Certificate& firstCertificate) {
  DWORD type = 0;
  ByteVector content, hash;
  return dump(type, firstCertificate, content, hash);
}

void printSignedAttributes(std::ostream& out, const CRYPT_ATTRIBUTES& attributes) {
  out << " Attributes are ";
  if (attributes.cAttr == 0) {
    out << "empty."
        << "\n";
  } else {
    out << "\n";
    for (DWORD i = 0; i < attributes.cAttr; ++i) printSignedAttribute(out, attributes.rgAttr[i]);
  }
  out << "\n";
}

void printSignedAttribute(std::ostream& out, const CRYPT_ATTRIBUTE& attribute) {
  const std::string oid = oidText(attribute.pszObjId);
  // Just the first value is shown. It is DER with its tag and length, so a SHA-1 message digest
  // prints as 04 14 and then the 20 digest bytes. An attribute with no value gives null and 0
  // without touching rgValue.
  const BYTE* value = attribute.cValue ? attribute.rgValue[0].pbData : nullptr;
  const DWORD length = attribute.cValue ? attribute.rgValue[0].cbData : 0;
  if (oid == "1.2.840.113549.1.9.3" || oid == "1.2.840.113549.1.9.4") {
    out << (oid == "1.2.840.113549.1.9.3" ? "szOID_RSA_contentType, " : "szOID_RSA_messageDigest, ") << oid << "\n"
        << bytesToHex(value, static_cast<int>(length)) << "\n\n";
  } else if (oid == "1.2.840.113549.1.9.5") {
    out << "szOID_RSA_signingTime, " << oid << "\n";
  } else if (oid == "2.16.840.1.101.3.6.5") {
    out << "pivSigner-DN, " << oid << "\n";
    std::vector<void*> room;
    DWORD size = 0;
    // The length test keeps an empty value from the decoder; it then takes the same path as one
    // that does not decode. This call gets the size, the next one fills the room.
    bool decoded =
        length && CryptDecodeObject(X509_ASN_ENCODING, CRYPT_X509_NAME, value, length, 0, nullptr, &size) != FALSE;
    if (decoded) {
      room.assign(size / sizeof(void*) + 1, nullptr);
      decoded = CryptDecodeObject(X509_ASN_ENCODING, CRYPT_X509_NAME, value, length, 0, room.data(), &size) != FALSE;
    }
    if (decoded) {
      printX509Name(out, *reinterpret_cast<const CERT_NAME_INFO*>(room.data()));
      out << "\n";
    } else {
      out << "Could not decode X509_NAME."
          << "\n"
          << bytesToHex(value, static_cast<int>(length)) << "\n\n";
    }
  } else {
    out << "Could not decode this attribute oid " << oid << "\n\n";
  }
}

void printX509Name(std::ostream& out, const CERT_NAME_INFO& name) {
  for (DWORD r = 0; r < name.cRDN; ++r) {
    const CERT_RDN& rdn = name.rgRDN[r];
    for (DWORD a = 0; a < rdn.cRDNAttr; ++a) {
      const CERT_RDN_ATTR& attr = rdn.rgRDNAttr[a];
      out << "  " << oidText(attr.pszObjId) << "  ";
      // These two types hold one byte per character and can be written as they are. A value of
      // another type, or an empty one, leaves its OID alone on the line. The length comes from
      // cbData, so no terminating zero is needed.
      if ((attr.dwValueType == CERT_RDN_PRINTABLE_STRING || attr.dwValueType == CERT_RDN_IA5_STRING) &&
          attr.Value.cbData)
        out.write(reinterpret_cast<const char*>(attr.Value.pbData), attr.Value.cbData);
      out << "\n";
    }
  }
}

}  // namespace qv
