// Menu commands run in the main window (offscreen), each against the peer
// program that does the same work, with the ratio of their throughputs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/command_ids.h"
#include "app/vekt.h"
#include "qv/ui.h"

extern char** environ;

namespace {

constexpr std::size_t kFileSize = 200u << 20;

std::string gDir;
vekt* gWindow = nullptr;

vekt& window() {
  if (!gWindow) {
    SmartWin::Application::instance();
    qv::ui::test::setScripted(true);
    gWindow = new vekt;
    gWindow->createMainWindow();
  }
  return *gWindow;
}

const std::string& bigFile() {
  static const std::string path = [] {
    const std::string p = gDir + "/data.bin";
    std::vector<char> block(1 << 20);
    unsigned x = 1;
    for (char& c : block) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
    std::ofstream out(p, std::ios::binary);
    for (std::size_t i = 0; i < kFileSize / block.size(); ++i) out.write(block.data(), block.size());
    return p;
  }();
  return path;
}

// Runs a program with its output thrown away; true when it exits with 0.
bool run(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const bool started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!started) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_HashFileCommand(benchmark::State& state) {
  vekt& w = window();
  const std::string& path = bigFile();
  w.setHashAlgorithm(cmd::hashSha256);
  for (auto _ : state) {
    qv::ui::test::answerNextFileDialog(path);
    w.onMenuCommand(w.menu, cmd::hashFile);
    if (w.box(vekt::kOutDat)->getText().size() != 32 * 3 + 2) state.SkipWithError("no hash");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_HashFileCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpensslDgstSha256(benchmark::State& state) {
  const std::string& path = bigFile();
  for (auto _ : state) {
    if (!run({"openssl", "dgst", "-sha256", path})) state.SkipWithError("openssl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_OpensslDgstSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints, after the runs, each command's throughput as a share of its peer's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    ratio("BM_HashFileCommand", "BM_OpensslDgstSha256");
  }

 private:
  // Each run of `ours` against the peer's run with the same arguments and
  // aggregate.
  void ratio(const std::string& ours, const std::string& peer) {
    for (const auto& [name, rate] : rates_) {
      if (name.rfind(ours, 0) != 0 || name.find("_stddev") != std::string::npos ||
          name.find("_cv") != std::string::npos)
        continue;
      const std::string peerName = peer + name.substr(ours.size());
      auto it = rates_.find(peerName);
      if (it == rates_.end() || it->second <= 0) continue;
      std::printf("%s / %s = %.1f%%\n", name.c_str(), peerName.c_str(), 100.0 * rate / it->second);
    }
  }
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  char pattern[] = "/tmp/qv-app-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  gDir = pattern;
  setenv("QV_SETTING_CRYPTO_CONTAINER_DIR", (gDir + "/containers").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(gDir);
  return 0;
}
