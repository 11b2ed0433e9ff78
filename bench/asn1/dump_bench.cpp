// Listing of about 5 MB of DER: the system certificates, repeated, under one
// SEQUENCE. Set QV_BENCH_DER_OUT to a path to keep the input for comparison
// with other tools.
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <vector>

#include "engine/asn1/asn1_bytes.h"
#include "engine/asn1/tlv.h"
#include "engine/bytes/files.h"

namespace {

constexpr std::size_t kTarget = 5 * 1000 * 1000;

// If the folder cannot be opened, the error code makes the loop end without an entry, and the
// empty result sends sample() to the generated elements. Files that do not parse as a PEM
// certificate are skipped.
std::vector<qv::ByteVector> systemCertificates() {
  std::vector<qv::ByteVector> ders;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/share/ca-certificates/mozilla", ec)) {
    BIO* bio = BIO_new_file(entry.path().c_str(), "r");
    if (bio == nullptr) continue;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) continue;
    unsigned char* out = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself; the bytes are copied into the
    // vector and the buffer is then freed here.
    int n = i2d_X509(cert, &out);
    if (n > 0) ders.emplace_back(out, out + n);
    OPENSSL_free(out);
    X509_free(cert);
  }
  return ders;
}

// Without system certificates: small made-up structures of the same kinds.
qv::ByteVector generatedElement(std::mt19937& gen) {
  qv::Asn1Bytes inner;
  inner.appendInteger(static_cast<std::int32_t>(gen() & 0xFFFF));
  inner.appendOid("1.2.840.113549.1.1.5");
  inner.appendNull();
  qv::ByteVector bytes(40);
  for (auto& b : bytes) b = static_cast<unsigned char>(gen());
  inner.appendOctetString(bytes);
  inner.wrapSequence();
  if (!inner.ok()) {
    std::fputs("the sample's object identifier was refused\n", stderr);
    std::exit(1);
  }
  return inner.toVector();
}

// Built on the first call and kept, so the benchmark function can be entered repeatedly without
// building the input again.
const qv::ByteVector& sample() {
  static const qv::ByteVector der = [] {
    std::vector<qv::ByteVector> parts = systemCertificates();
    qv::ByteVector all;
    all.reserve(kTarget + 100000);
    std::mt19937 gen(3);
    // Only whole elements are added, so the content ends at or a little past the target and never
    // in the middle of one. A generated element is about 60 bytes, which makes over 80,000 of
    // them.
    while (all.size() < kTarget) {
      if (parts.empty()) {
        const qv::ByteVector e = generatedElement(gen);
        all.insert(all.end(), e.begin(), e.end());
      } else {
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
      }
    }
    // 0x30 is the tag of a SEQUENCE. It goes on last, since its length covers everything gathered
    // above.
    qv::wrapInTag(all, 0x30);
    if (const char* keep = std::getenv("QV_BENCH_DER_OUT")) qv::writeBytesToFile(keep, all);
    return all;
  }();
  return der;
}

void BM_DumpDer(benchmark::State& state) {
  const qv::Asn1Bytes bytes(sample());
  for (auto _ : state) {
    // A new stream for each pass, so no pass adds to the text of the one before.
    std::ostringstream out;
    bytes.dump(out);
    benchmark::DoNotOptimize(out.str().size());
  }
  // The rate counts bytes of DER read, not characters of listing written.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
  state.counters["der_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DumpDer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
