// Helpers of our registry beyond the Win32 interface: where the hives are,
// and dropping the open hive connections (after a change of settings).
#pragma once

#include <string>

#include "win32/advapi32.h"

namespace qv::reg {

// File of the database behind a predefined root ("" for a root we do not keep).
std::string hiveFile(HKEY root);

// Forget the hive connections of this process, so that the next open of a
// root reads the settings again. Open key handles keep the connection they
// were opened on. Tests call it after changing the hive directory or the
// boot id.
void closeHives();

// The boot id that volatile keys are stamped with.
std::string bootId();

}  // namespace qv::reg
