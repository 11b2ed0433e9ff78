// The Certstore menu, "Export under [CER]" and the provider's algorithm list.
#include <sstream>

#include "app/vekt.h"

void vekt::onEnumerateAlgorithms() {
  qv::SharedCryptProvider provider;
  std::ostringstream out;
  out << provider.providerName() << "\n\n";
  provider.listAlgorithms(alg::aes128, 128, out);
  box(kOutDat)->setText(out.str());
}
