// The Cert and SignedMessage menus and "CMS decrypt": certificates and CMS
// messages between the boxes and the certificate and message layer.
#include "app/vekt.h"

void vekt::onOcspVerify() { box(kOutDat)->setText("Not implemented for WinXP\n"); }
