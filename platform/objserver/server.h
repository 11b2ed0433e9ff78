// The object server's loop, started by its program.
#pragma once

#include <cstdint>
#include <string>

namespace qv::objserver {

struct Options {
  bool privateMode = false;  // one user's own server: serves that user only, ends when unused
  std::string registryDir;   // the machine's hives (not used by a private server's clients)
  // The machine server's hive folder, which a private server never opens.
  std::string machineRegistryDir = "/var/lib/quorvelan/registry";
  std::uint64_t idleMs = 3000;
};

// Serves clients on a listening socket until a private server falls idle.
int serve(const Options& options, int listenFd);

// Object ids, event secrets and session cookies (never 0): from the kernel's
// random source, so what a client sees of its own tells nothing of others'.
std::uint64_t randomId();

}  // namespace qv::objserver
