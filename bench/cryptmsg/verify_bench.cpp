// Checking the signature of a 3,000,000-byte attached SignedData message, here
// and with `openssl cms -verify -noverify` on the same file, for an RSA and an
// ECDSA P-256 signer. The message is made by openssl with a fresh key in a
// scratch folder.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/crypto/signed_message_reader.h"
#include "win32/cryptmsg.h"

// Prepares a signed message per key type by running openssl, then verifies it in three ways: with
// CryptVerifyMessageSignature directly, through SignedMessageReader, and by starting openssl
// again. Each Fixture is built on first use and shared by the benchmarks for that key type, so
// they check identical bytes. A benchmark whose message could not be made is skipped with an
// error. Rates count the content size, not the slightly larger message.
extern char** environ;

namespace {

constexpr size_t kContent = 3000000;

// Runs a program with both output streams discarded. Returns its exit code, or -1 if it could not
// start or was ended by a signal, so 0 is the one success value.
int runQuiet(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Owns a scratch folder with the content, key, certificate and message. newKey holds the openssl
// options that choose the key type. ok stays false unless all steps succeed.
struct Fixture {
  std::string dir, message;
  std::vector<BYTE> bytes;
  bool ok = false;
  explicit Fixture(std::vector<std::string> newKey) {
    char tmpl[] = "/tmp/qv-bench-msg-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    // The reader's provider keeps its containers here, not in the user's.
    setenv("QV_SETTING_CRYPTO_CONTAINER_DIR", (dir + "/containers").c_str(), 1);
    const std::string data = dir + "/data.bin", key = dir + "/key.pem", cert = dir + "/cert.pem";
    message = dir + "/signed.p7";
    std::vector<char> content(kContent);
    std::mt19937 gen(7);
    for (char& c : content) c = static_cast<char>(gen());
    // The temporary stream closes at the end of the statement, so the data is on file before
    // openssl reads it.
    std::ofstream(data, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    std::vector<std::string> req = {"openssl", "req", "-x509",   "-nodes", "-subj", "/CN=bench",
                                    "-days",   "1",   "-keyout", key,      "-out",  cert};
    // The key options go last; the rest of the request is the same for RSA and ECDSA.
    req.insert(req.end(), newKey.begin(), newKey.end());
    // Signing is tried only after the key and certificate exist. -nodetach puts the content inside
    // the message, and -binary keeps openssl from translating line ends in it.
    ok = runQuiet(req) == 0 && runQuiet({"openssl", "cms", "-sign", "-binary", "-nodetach", "-md", "sha256", "-outform",
                                         "DER", "-in", data, "-signer", cert, "-inkey", key, "-out", message}) == 0;
    std::ifstream in(message, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    // An attached message holds all the content plus certificate and signature, so anything of
    // 3,000,000 bytes or fewer is truncated or lacks the content.
    ok = ok && bytes.size() > kContent;
  }
  ~Fixture() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  // Key generation and signing take place on the first call, ahead of the caller's loop. The
  // folder is removed at exit.
  static Fixture f({"-newkey", "rsa:2048"});
  return f;
}

Fixture& ecFixture() {
  static Fixture f({"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
  return f;
}

// Calls the Win32-style function with an output buffer already large enough, so one call both
// checks and copies and no sizing call is needed.
void verifyAttached(benchmark::State& state, Fixture& f) {
  if (!f.ok) {
    state.SkipWithError("openssl could not make the message");
    return;
  }
  // Zeroed so that no signer callback is set. The API then takes the signer's certificate from the
  // message itself.
  CRYPT_VERIFY_MESSAGE_PARA para{};
  para.cbSize = sizeof para;
  para.dwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  std::vector<BYTE> content(kContent);
  for (auto _ : state) {
    // len is the buffer capacity on entry and the content length on return, so it has to be set
    // again for each call.
    DWORD len = static_cast<DWORD>(content.size());
    PCCERT_CONTEXT signer = nullptr;
    if (!CryptVerifyMessageSignature(&para, 0, f.bytes.data(), static_cast<DWORD>(f.bytes.size()), content.data(), &len,
                                     &signer)) {
      state.SkipWithError("verification failed");
      return;
    }
    // A successful call hands over a certificate context that the caller must free; without this
    // each iteration would leak one.
    CertFreeCertificateContext(signer);
    benchmark::DoNotOptimize(content.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kContent));
}
void BM_VerifyAttached3MB(benchmark::State& state) { verifyAttached(state, fixture()); }
BENCHMARK(BM_VerifyAttached3MB)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_VerifyAttached3MB_EcdsaP256(benchmark::State& state) { verifyAttached(state, ecFixture()); }
BENCHMARK(BM_VerifyAttached3MB_EcdsaP256)->Unit(benchmark::kMillisecond)->UseRealTime();

// The program's road: the reader sizes the content, then checks and copies it.
void BM_ReaderVerifyAttached3MB(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("openssl could not make the message");
    return;
  }
  // Copied once, outside the loop, into the byte type the reader takes.
  const qv::ByteVector message(f.bytes.begin(), f.bytes.end());
  for (auto _ : state) {
    std::ostringstream log;
    // Built anew per pass, so opening the message is part of the time, as it is in the direct call
    // and in the openssl process.
    qv::SignedMessageReader reader(message, log);
    qv::ByteVector content;
    qv::Certificate signer;
    if (!reader.verifyAttached(content, signer)) {
      state.SkipWithError("verification failed");
      return;
    }
    benchmark::DoNotOptimize(content.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kContent));
}
BENCHMARK(BM_ReaderVerifyAttached3MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The time includes starting the process and reading the message file, which the in-process
// benchmarks do not pay for.
void opensslVerify(benchmark::State& state, Fixture& f) {
  if (!f.ok) {
    state.SkipWithError("openssl could not make the message");
    return;
  }
  for (auto _ : state) {
    if (runQuiet({"openssl", "cms", "-verify", "-noverify", "-binary", "-inform", "DER", "-in", f.message, "-out",
                  "/dev/null"}) != 0) {
      state.SkipWithError("openssl cms -verify failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kContent));
}
void BM_OpensslCmsVerify3MB(benchmark::State& state) { opensslVerify(state, fixture()); }
BENCHMARK(BM_OpensslCmsVerify3MB)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_OpensslCmsVerify3MB_EcdsaP256(benchmark::State& state) { opensslVerify(state, ecFixture()); }
BENCHMARK(BM_OpensslCmsVerify3MB_EcdsaP256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the allocator is set before a fixture or buffer
// exists. Setting the threshold by hand also turns off glibc's own adjustment; at 131,072 bytes, a
// 3,000,000-byte buffer is mapped and unmapped each time.
int main(int argc, char** argv) {
  // glibc raises its mmap threshold after the first large free, so later
  // benchmarks would reuse warm heap pages and earlier ones would not. Pinned
  // at its start value, every 3 MB buffer is fresh memory in all three, as in
  // a new openssl process.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  benchmark::Initialize(&argc, argv);
  // An unknown option ends the run with status 1 before any key is made.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
