// Certificates between the CERT box and certificate objects.
#include <ostream>

#include "app/vekt.h"

void vekt::certificateToBox(qv::Certificate& cert, int i) {
  BYTE buffer[kBlobLimit];
  const DWORD capacity = kBlobLimit - 1;
  // A certificate longer than the buffer is not copied: say so rather than
  // leave the box with bytes that are not the certificate's.
  if (cert.context && cert.context->cbCertEncoded > capacity) {
    box(i)->AspectText<TextBox>::setText("The certificate has " + std::to_string(cert.context->cbCertEncoded) +
                                         " bytes, more than the " + std::to_string(capacity) +
                                         " bytes a box takes here.");
    return;
  }
  DWORD length = 0;
  if (cert.context) {
    length = capacity;
    cert.copyEncoded(buffer, length);
  }
  setBoxBytes(buffer, static_cast<int>(length), i);
}

bool vekt::certificateFromCertBox(qv::Certificate& cert, std::ostream& messages) {
  qv::ByteVector bytes;
  if (!boxBytesWithin(kCert, kBlobLimit, bytes, messages)) return false;
  if (cert.createFromEncoded(bytes.data(), static_cast<DWORD>(bytes.size()))) return true;
  messages << "Invalid certificate format in [CERT].\n";
  qv::printLastError(messages);
  return false;
}
