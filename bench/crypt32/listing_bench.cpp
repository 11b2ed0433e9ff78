// Listing every certificate of the system's CA bundle (Certificate::printAll
// of each) against `openssl crl2pkcs7 -nocrl -certfile <bundle> | openssl
// pkcs7 -print_certs -text -noout` on the same bundle.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "engine/crypto/certificate.h"

extern char** environ;

namespace {

const char kBundle[] = "/etc/ssl/certs/ca-certificates.crt";

using Bytes = std::vector<BYTE>;

void put32(Bytes& b, DWORD v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<BYTE>(v >> (8 * i)));
}

void putLe(Bytes& b, const BIGNUM* v, size_t n) {
  const size_t at = b.size();
  b.resize(at + n);
  BN_bn2lebinpad(v, b.data() + at, static_cast<int>(n));
}

// A 512-bit exponent-one exchange key, so that the shared context is ready.
std::string exchangeKeyHex() {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *p = BN_new(), *q = BN_new(), *n = BN_new(), *one = BN_new(), *qinv = BN_new();
  BN_one(one);
  do {
    BN_generate_prime_ex(p, 256, 0, nullptr, nullptr, nullptr);
    BN_generate_prime_ex(q, 256, 0, nullptr, nullptr, nullptr);
    BN_mul(n, p, q, ctx);
  } while (BN_num_bits(n) != 512 || BN_cmp(p, q) == 0);
  BN_mod_inverse(qinv, q, p, ctx);
  Bytes b = {PRIVATEKEYBLOB, CUR_BLOB_VERSION, 0, 0};
  put32(b, CALG_RSA_KEYX);
  put32(b, 0x32415352);
  put32(b, 512);
  put32(b, 1);
  putLe(b, n, 64);
  putLe(b, p, 32);
  putLe(b, q, 32);
  putLe(b, one, 32);
  putLe(b, one, 32);
  putLe(b, qinv, 32);
  putLe(b, one, 64);
  BN_free(p), BN_free(q), BN_free(n), BN_free(one), BN_free(qinv);
  BN_CTX_free(ctx);
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (BYTE c : b) s += d[c >> 4], s += d[c & 15];
  return s;
}

struct Bundle {
  std::vector<Bytes> certs;
  std::string dir;
  Bundle() {
    BIO* bio = BIO_new_file(kBundle, "r");
    if (!bio) return;
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      const int n = i2d_X509(x, nullptr);
      Bytes der(static_cast<size_t>(n));
      BYTE* p = der.data();
      i2d_X509(x, &p);
      certs.push_back(std::move(der));
      X509_free(x);
    }
    BIO_free(bio);
    char tmpl[] = "/tmp/qv-bench-list-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    setenv("QV_SETTING_CRYPTO_CONTAINER_DIR", (dir + "/containers").c_str(), 1);
    setenv("QV_SETTING_CRYPTO_EXCHANGE_KEY", exchangeKeyHex().c_str(), 1);
  }
  ~Bundle() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

Bundle& bundle() {
  static Bundle b;
  return b;
}

void BM_ListCaBundle(benchmark::State& state) {
  Bundle& b = bundle();
  if (b.certs.empty()) {
    state.SkipWithError("no CA bundle");
    return;
  }
  qv::SharedCryptProvider keep;  // the shared context for the whole run, as the program holds it
  if (!qv::SharedCryptProvider::isReady()) {
    state.SkipWithError("shared provider not ready");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::ostringstream out;
    for (const Bytes& der : b.certs) {
      qv::Certificate c;
      if (!c.createFromEncoded(der.data(), static_cast<DWORD>(der.size()))) {
        state.SkipWithError("a CA certificate did not load");
        return;
      }
      c.printAll(out);
    }
    bytes = out.str().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["certificates"] = static_cast<double>(b.certs.size());
  state.counters["listing_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListCaBundle)->Unit(benchmark::kMillisecond)->UseRealTime();

pid_t spawn(std::vector<std::string> args, int in, int out) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

bool exitedOk(pid_t pid) {
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The two openssl programs joined by a pipe, without a shell.
void BM_OpensslListCaBundle(benchmark::State& state) {
  if (bundle().certs.empty()) {
    state.SkipWithError("no CA bundle");
    return;
  }
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      break;
    }
    const pid_t first = spawn({"openssl", "crl2pkcs7", "-nocrl", "-certfile", kBundle}, -1, fds[1]);
    const pid_t second = spawn({"openssl", "pkcs7", "-print_certs", "-text", "-noout"}, fds[0], devnull);
    close(fds[0]);
    close(fds[1]);
    const bool ok = exitedOk(first) & exitedOk(second);
    if (!ok) {
      state.SkipWithError("openssl failed");
      break;
    }
  }
  close(devnull);
  state.counters["certificates"] = static_cast<double>(bundle().certs.size());
}
BENCHMARK(BM_OpensslListCaBundle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
