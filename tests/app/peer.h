// Runs a real program (a peer such as sha256sum, base64 or openssl) with
// bytes on its standard input and collects its standard output. Exchange
// goes through files, so large data cannot block on a full pipe.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inPath, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath, O_WRONLY | O_TRUNC, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(outPath, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  run.out = ss.str();
  std::remove(inPath);
  std::remove(outPath);
  return run;
}
