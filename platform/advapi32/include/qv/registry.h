// Helpers of our registry beyond the Win32 interface: where the hives are,
// and the boot id.
#pragma once

#include <string>

#include "win32/advapi32.h"

namespace qv::reg {

// File of the database behind a predefined root ("" for a root we do not keep).
std::string hiveFile(HKEY root);

// Nothing to forget in a client: the hive connections are the object
// server's, which is told the hive files and boot id again at the next call
// after they changed and opens the hives anew. Tests call it after changing
// the hive directory or the boot id.
void closeHives();

// The boot id that volatile keys are stamped with.
std::string bootId();

// While one lives, each registry call of this thread runs in the object
// server with `mutex` held for that call alone, when the mutex can be had
// at once (free, or this thread's already): a wait, the call and a release
// in one round trip. A call that fails in the server keeps a mutex taken
// for it: held() turns true, the thread owns the mutex and releases it with
// ReleaseMutex. When the mutex cannot be had, the call is not made, it
// returns ERROR_LOCK_VIOLATION and notTaken() turns true; the caller then
// takes the mutex itself. Meant for calls that are one request each (value
// get, set and delete; key open, create, delete and close).
class UnderMutex {
 public:
  explicit UnderMutex(HANDLE mutex);
  ~UnderMutex();
  UnderMutex(const UnderMutex&) = delete;
  UnderMutex& operator=(const UnderMutex&) = delete;
  bool notTaken() const { return notTaken_; }
  bool held() const { return held_; }
  HANDLE mutex() const { return mutex_; }
  void markNotTaken() { notTaken_ = true; }
  void markHeld() { held_ = true; }
  // The innermost one of this thread, or null.
  static UnderMutex* current();

 private:
  HANDLE mutex_;
  bool notTaken_ = false;
  bool held_ = false;
  UnderMutex* outer_;
};

}  // namespace qv::reg
