// System certificate stores.
#include "cert_internal.h"

namespace qv::cert {

struct StoreObject {};

void storeChanged(StoreObject&) {}

}  // namespace qv::cert
