// Certificate extensions for new certificates, the extension printer of the
// certificate listing, and authenticated attributes for message signing.
#pragma once

#include <iosfwd>
#include <string>

#include "win32/crypt32.h"
#include "win32/kernel32.h"

namespace qv {

// Up to 10 extensions for a new certificate, each value encoded into a slot
// of its own; `entries` and `count()` are what certificate creation passes
// on. Adding more than 10 is outside the list's use.
class CertExtensionList {
 public:
  static constexpr int kCapacity = 10;
  static constexpr DWORD kSlot = 999;

  CertExtensionList();
  void clear();
  int count() const { return count_; }

  // Encodes into value slot [count]; entry [count]'s value on success.
  bool encodeEntry(const void* structure, LPCSTR structType);
  BYTE* putKeyId(DWORD id);
  bool addKeyAttributes(DWORD keyId, BYTE usage);
  // The two caIssuers locations come from the settings
  // `crypto.ca_issuers_file_url` and `crypto.ca_issuers_ldap_url` (full URLs
  // with their scheme). A location that is not set or has no scheme is left
  // out, and with neither the extension is left out; `notes()` says so.
  bool addAuthorityInfoAccess();
  bool addCertificatePolicy(const char* policyOid);
  bool addAccessAndPolicy(const char* policyOid);
  void addNaciIndicator(bool naciCompleted, bool piv);
  // Key usage extension (OID 2.5.29.15, critical) with the usage byte; a
  // certificate that issues others carries CERT_SIGN here for verifiers.
  bool addKeyUsage(BYTE usage);

  // What was left out while building, one line each; empty when nothing was.
  const std::string& notes() const { return notes_; }

  CERT_EXTENSION entries[kCapacity];

 private:
  int count_ = 0;
  BYTE values_[kCapacity][kSlot];
  BYTE keyIds_[kCapacity][kSlot];
  CERT_KEY_ATTRIBUTES_INFO keyAttributes_[kCapacity];
  std::string notes_;
};

// Up to 10 authenticated attributes, each with one value in a slot of its own.
class SignedAttributeList {
 public:
  static constexpr int kCapacity = 10;
  static constexpr DWORD kSlot = 999;

  SignedAttributeList();
  void clear();
  int count() const { return count_; }
  // The entries, or null when there are none (what CryptSignMessage expects).
  CRYPT_ATTRIBUTE* entriesOrNull() { return count_ > 0 ? entries : nullptr; }
  // contentType whose value is the OID 2.16.840.1.101.3.6.<arc>.
  void addContentType(BYTE arc);
  // id-PIV-CHUIDSecurityObject.
  void addPivContentType() { addContentType(1); }

  CRYPT_ATTRIBUTE entries[kCapacity];

 private:
  int count_ = 0;
  CRYPT_ATTR_BLOB blobs_[kCapacity];
  BYTE values_[kCapacity][kSlot];
};

// The listing text of one extension.
std::string describeExtension(const CERT_EXTENSION& extension);
bool printNaciExtension(std::ostream& out, const char* oid, const CERT_EXTENSION& extension);
bool printAppCertPolicies(std::ostream& out, const char* oid, const CERT_EXTENSION& extension);
void printOtherName(std::ostream& out, const CERT_OTHER_NAME& name);
void printEnhancedKeyUsage(std::ostream& out, const CERT_ENHKEY_USAGE& usage);
void printKeyAttributes(std::ostream& out, const CERT_KEY_ATTRIBUTES_INFO& attributes);
void printKeyUsageBits(std::ostream& out, BYTE usage);

}  // namespace qv
