// Runs a real program (a peer such as sha256sum, base64 or openssl) with
// bytes on its standard input and collects its standard output. Exchange
// goes through files, so large data cannot block on a full pipe.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/program.h"

struct PeerRun {
  int exitCode = -1;  // -1: the program could not be started
  std::string out;
};

inline PeerRun runPeer(const std::vector<std::string>& args, const std::string& input = {}) {
  char inPath[] = "/tmp/qv-peer-in-XXXXXX";
  char outPath[] = "/tmp/qv-peer-out-XXXXXX";
  const int inFd = mkstemp(inPath);
  const int outFd = mkstemp(outPath);
  PeerRun run;
  if (inFd < 0 || outFd < 0) return run;
  close(inFd);
  close(outFd);
  std::ofstream(inPath, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));

  const int stdinFd = open(inPath, O_RDONLY | O_CLOEXEC);
  const int stdoutFd = open(outPath, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (stdinFd >= 0 && stdoutFd >= 0) run.exitCode = qvtest::waitProgram(qvtest::startProgram(args, stdinFd, stdoutFd));
  if (stdinFd >= 0) close(stdinFd);
  if (stdoutFd >= 0) close(stdoutFd);
  std::ifstream in(outPath, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  run.out = ss.str();
  std::remove(inPath);
  std::remove(outPath);
  return run;
}
