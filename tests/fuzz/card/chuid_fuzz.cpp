/*
 * Builds a record from arbitrary bytes, then prints it and tries its issuer signature whatever ok
 * says. The signed content must never be longer than the input.
 */
#include <sstream>
#include <vector>

#include "engine/card/chuid.h"
#include "engine/crypto/certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::vector<unsigned char> bytes(data, data + size);
  std::ostringstream out;
  bool ok = false;
  qv::ChuidRecord record(bytes, out, ok);
  record.print(out, true);
  const std::vector<unsigned char> content = record.signedContent();
  if (content.size() > bytes.size()) __builtin_trap();
  qv::Certificate signer;
  bool flag = false;
  record.verifyIssuerSignature(out, signer, flag);
  return 0;
}
