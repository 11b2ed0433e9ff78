// The process-wide provider context shared by the key, certificate and
// message wrappers, and the thin CryptoAPI operations they call.
#pragma once

#include <iosfwd>
#include <string>

#include "engine/bytes/bytes.h"
#include "engine/system_error/system_error.h"  // printLastError
#include "win32/crypt32.h"
#include "win32/kernel32.h"
#include "win32/wincrypt.h"

namespace qv {

// Each object holds one use of the shared context; the first acquires it and
// imports the plain-key exchange key, the last use releases it.
class SharedCryptProvider {
 public:
  SharedCryptProvider();
  virtual ~SharedCryptProvider();
  SharedCryptProvider(const SharedCryptProvider&) = delete;
  SharedCryptProvider& operator=(const SharedCryptProvider&) = delete;

  // One attempt: CryptAcquireContextA, retried once with CRYPT_NEWKEYSET when
  // the container does not exist yet. `container` may be null (default).
  static bool acquire(const char* provider, DWORD flags, const char* container, DWORD type, HCRYPTPROV& out);
  // Imports the exchange key blob of the setting `crypto.exchange_key` (hex).
  // When the setting is not set at all, a new key is made and stored in the
  // user's settings file first; set to nothing, there is no key.
  static bool importExponentOneKey();
  static bool isReady() { return ready; }

  // Why the last attempt to load the exchange key failed, naming the
  // setting; empty when it was loaded.
  static const std::string& exchangeKeyProblem() { return keyProblem; }
  // Attempts to load the exchange key so far (each use that found the
  // shared context not ready makes one).
  static unsigned exchangeKeyAttempts() { return attempts; }
  // What to tell the user once about a key made for them; empty after.
  static std::string takeExchangeKeyNotice();

  // The key container the shared context opens: the program's own, so that
  // importing the exchange key never replaces a user's key pair.
  static constexpr const char* kProgramContainer = "Quorvelan shared";

  std::string providerName() const;
  std::string containerName() const;
  DWORD providerType() const;
  // Lists the provider's algorithms; true when `alg` with default bit length
  // `bits` is among them.
  bool listAlgorithms(ALG_ID alg, DWORD bits, std::ostream& out) const;

  // `length` holds the capacity on entry and the blob's length on return.
  bool exportKey(HCRYPTKEY key, HCRYPTKEY exportKey, DWORD blobType, DWORD flags, BYTE* buffer, DWORD& length) const;
  bool importKey(const BYTE* data, DWORD length, HCRYPTKEY importKey, DWORD flags, HCRYPTKEY& target) const;
  bool generateKey(ALG_ID alg, DWORD flags, HCRYPTKEY& target) const;
  bool getUserKey(DWORD keySpec, HCRYPTKEY& target) const;
  // `buffer` receives the record and the bytes it points to; `length` is
  // its capacity on entry.
  bool exportPublicKeyInfo(DWORD keySpec, CERT_PUBLIC_KEY_INFO* buffer, DWORD& length) const;
  bool decryptFinal(HCRYPTKEY key, BYTE* data, DWORD& length, DWORD flags) const;
  bool encryptFinal(HCRYPTKEY key, BYTE* data, DWORD& length, DWORD capacity, DWORD flags) const;

  // The hash value goes into `output`, which holds `capacity` bytes.
  bool hashData(const BYTE* data, DWORD length, BYTE* output, DWORD& outputLength, ALG_ID alg,
                DWORD capacity = 9999) const;
  bool verifySignature(HCRYPTKEY publicKey, const BYTE* data, DWORD length, const BYTE* signature,
                       DWORD signatureLength, DWORD flags, ALG_ID alg) const;

  // Imports the certificate's SubjectPublicKeyInfo into the shared context,
  // tracing the call on `out` ("ok" on success, nothing more on failure).
  bool importCertPublicKey(std::ostream& out, PCCERT_CONTEXT cert, HCRYPTKEY& key) const;
  // Signs `info` with the container key of `keySpec` and encodes the
  // certificate; `length` is the capacity in and the length out.
  bool signAndEncodeCertificate(DWORD keySpec, CERT_INFO* info, BYTE* output, DWORD& length) const;

  static inline HCRYPTPROV sharedContext = 0;
  static inline HCRYPTKEY exchangeKey = 0;
  static bool makeExchangeKey(ByteVector& blob);
  static bool importBlob(const ByteVector& blob);

  static inline bool ready = false;
  static inline int useCount = 0;
  static inline std::string keyProblem;
  static inline std::string keyNotice;
  static inline unsigned attempts = 0;

  bool holdsUse = false;
};

// Hash of a file's contents, read in blocks of 4096 bytes, on the shared context.
bool hashFile(const std::string& path, ByteVector& output, ALG_ID alg);

// SHA-1 signature (little-endian, as CryptoAPI gives it) with the shared
// container's key of `keySpec`; `signatureLength` is capacity in, length out.
bool signHashSha1(DWORD keySpec, DWORD flags, const BYTE* data, DWORD length, BYTE* signature, DWORD& signatureLength);

// The named system store, opened on the shared context; null when it does not open.
HCERTSTORE openSystemStore(const std::string& name);

void reverseBytes(BYTE* buffer, int length);

}  // namespace qv
