// Listing every certificate of the system's CA bundle (Certificate::printAll
// of each) against `openssl crl2pkcs7 -nocrl -certfile <bundle> | openssl
// pkcs7 -print_certs -text -noout` on the same bundle.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "engine/crypto/certificate.h"
#include "support/hex.h"
#include "support/key_blob.h"
#include "support/program.h"

namespace {

// Loads the CA bundle once into DER buffers and times parsing and printing all of them through
// qv::Certificate, then times two openssl programs doing the listing from the bundle file. Both
// benchmarks go through bundle(), which also prepares the environment for the crypto provider.
// Without a readable bundle both are skipped with an error.
const char kBundle[] = "/etc/ssl/certs/ca-certificates.crt";

using Bytes = std::vector<BYTE>;

// Certificates plus the scratch folder for key containers. If the bundle cannot be opened, the
// constructor leaves both empty and sets no environment.
struct Bundle {
  std::vector<Bytes> certs;
  std::string dir;
  Bundle() {
    BIO* bio = BIO_new_file(kBundle, "r");
    if (!bio) return;
    // The loop ends at the first null, which is the end of the file or an entry that cannot be
    // parsed.
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      // The first call only returns the length. The second writes the bytes and moves p past them,
      // which is why it gets a copy of the pointer.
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
    // The exponent-one exchange key, so that the shared context is ready.
    setenv("QV_SETTING_CRYPTO_EXCHANGE_KEY", qv::test::toHex(qv::test::exponentOneBlob()).c_str(), 1);
  }
  // Runs at program exit, as the object is a function-local static. The error_code overload keeps
  // a failed removal from throwing out of the destructor.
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
  // Must come before the provider below: building the bundle sets the container folder and
  // exchange key in the environment.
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
    // Overwritten on each pass, so the counter gives the size of one listing, not a sum.
    bytes = out.str().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["certificates"] = static_cast<double>(b.certs.size());
  state.counters["listing_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListCaBundle)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two openssl programs joined by a pipe, without a shell.
void BM_OpensslListCaBundle(benchmark::State& state) {
  if (bundle().certs.empty()) {
    state.SkipWithError("no CA bundle");
    return;
  }
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) {
    int fds[2];
    // Close-on-exec keeps the raw pipe ends out of the children. A stray write end in the second
    // program would keep it from ever seeing the end of its input.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      break;
    }
    const pid_t first =
        qvtest::startProgram({"openssl", "crl2pkcs7", "-nocrl", "-certfile", kBundle}, -1, fds[1], true);
    const pid_t second =
        qvtest::startProgram({"openssl", "pkcs7", "-print_certs", "-text", "-noout"}, fds[0], devnull, true);
    // The parent drops its copies before waiting, because the second program reads until the last
    // write end is closed.
    close(fds[0]);
    close(fds[1]);
    // A plain & evaluates both sides, so the second child is waited for even when the first has
    // failed.
    const bool ok = (qvtest::waitProgram(first) == 0) & (qvtest::waitProgram(second) == 0);
    if (!ok) {
      state.SkipWithError("openssl failed");
      break;
    }
  }
  close(devnull);
  state.counters["certificates"] = static_cast<double>(bundle().certs.size());
}
// Wall time is used because the work is done in child processes, whose CPU time is not this
// process's own.
BENCHMARK(BM_OpensslListCaBundle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
