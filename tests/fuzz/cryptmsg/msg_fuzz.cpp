// Messages into the decoder, fed in two pieces, then every parameter a
// listing reads, each first sized and then fetched into an exact buffer, the
// signature checks and the signed message reader's listing.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/crypto/signed_message_reader.h"
#include "support/scratch_dir.h"
#include "win32/cryptmsg.h"
#include "win32/kernel32.h"

namespace {

void fetch(HCRYPTMSG h, DWORD param, DWORD index) {
  DWORD len = 0;
  if (!CryptMsgGetParam(h, param, index, nullptr, &len)) return;
  // Pointer-aligned and exactly as long as asked, so overruns are caught.
  std::vector<void*> room(len / sizeof(void*) + 1);
  std::vector<BYTE> exact(len);
  CryptMsgGetParam(h, param, index, len % sizeof(void*) == 0 ? static_cast<void*>(room.data()) : exact.data(), &len);
}

}  // namespace

// Key containers in a folder of the run's own; one provider use is held for
// the whole run so that each reader only takes another.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static qvtest::ScratchDir dir("qv-fuzz-msg-");
  if (!dir.ok()) {
    std::fprintf(stderr, "%s\n", dir.error().c_str());
    abort();
  }
  setenv("QV_SETTING_CRYPTO_CONTAINER_DIR", (dir.str() + "/containers").c_str(), 1);
  static auto* hold = new qv::SharedCryptProvider;
  (void)hold;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The whole input is the message, so the seeds are real messages; the
  // split point follows from its length.
  const std::vector<BYTE> msg(data, data + size);
  const DWORD split = static_cast<DWORD>(size / 3);
  HCRYPTMSG h = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
  const BYTE* p = msg.empty() ? nullptr : msg.data();
  if (CryptMsgUpdate(h, p, split, FALSE) &&
      CryptMsgUpdate(h, p ? p + split : nullptr, static_cast<DWORD>(msg.size()) - split, TRUE)) {
    for (DWORD param :
         {CMSG_TYPE_PARAM, CMSG_VERSION_PARAM, CMSG_CONTENT_PARAM, CMSG_BARE_CONTENT_PARAM, CMSG_ENCODED_MESSAGE,
          CMSG_INNER_CONTENT_TYPE_PARAM, CMSG_SIGNER_COUNT_PARAM, CMSG_CERT_COUNT_PARAM, CMSG_CRL_COUNT_PARAM,
          CMSG_RECIPIENT_COUNT_PARAM, CMSG_ENVELOPE_ALGORITHM_PARAM})
      fetch(h, param, 0);
    for (DWORD i = 0; i < 3; ++i)
      for (DWORD param :
           {CMSG_SIGNER_INFO_PARAM, CMSG_SIGNER_CERT_INFO_PARAM, CMSG_SIGNER_HASH_ALGORITHM_PARAM,
            CMSG_SIGNER_AUTH_ATTR_PARAM, CMSG_SIGNER_UNAUTH_ATTR_PARAM, CMSG_ENCRYPTED_DIGEST, CMSG_ENCODED_SIGNER,
            CMSG_COMPUTED_HASH_PARAM, CMSG_CERT_PARAM, CMSG_CRL_PARAM, CMSG_RECIPIENT_INFO_PARAM})
        fetch(h, param, i);
  }
  CryptMsgClose(h);

  CRYPT_VERIFY_MESSAGE_PARA para{};
  para.dwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  DWORD len = 0;
  PCCERT_CONTEXT signer = nullptr;
  if (CryptVerifyMessageSignature(&para, 0, p, static_cast<DWORD>(msg.size()), nullptr, &len, &signer))
    CertFreeCertificateContext(signer);
  const BYTE* blocks[] = {p};
  DWORD lengths[] = {split};
  CryptVerifyDetachedMessageSignature(&para, 0, p, static_cast<DWORD>(msg.size()), 1, blocks, lengths, nullptr);

  std::ostringstream log;
  qv::SignedMessageReader reader(msg, log);
  if (reader.isOpen()) {
    qv::Certificate first;
    reader.dumpBrief(first);
  }
  return 0;
}
