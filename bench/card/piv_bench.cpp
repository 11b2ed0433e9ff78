// The CHUID command's work (listing and issuer signature check, with the
// signer's path to the test root) and the security object listing on the
// golden card, beside OpenSSL's CMS verification of the same signatures and
// content: in the library, and as the `openssl cms -verify` program.
// Goal: no slower than `openssl cms -verify`.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine/asn1/tlv.h"
#include "engine/card/chuid.h"
#include "engine/card/piv_security_object.h"
#include "engine/crypto/certificate.h"

// Builds one Card from the fixtures on first use, taking the signatures and the signed content out
// with the engine's own parsers. The same bytes then go to engine calls, to CMS_verify in this
// process, and to the openssl program started with posix_spawnp. The program reads files, so the
// Card also writes its parts to a scratch folder. This setup runs before the timed loops, and a
// failed verification marks the benchmark with an error.
extern char** environ;

namespace {

using Bytes = std::vector<unsigned char>;

std::string fixturePath(const std::string& relative) { return std::string(QV_FIXTURES_DIR) + "/" + relative; }

// A file that cannot be opened gives an empty vector, not an exception, so a wrong fixture path
// shows up later as a parse or verification failure.
Bytes fixture(const std::string& relative) {
  std::ifstream in(fixturePath(relative), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Bytes join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// wrapInTag changes its argument in place; content is a by-value copy, so the caller's bytes stay
// as they were.
Bytes wrapped(Bytes content) {
  qv::wrapInTag(content, 0x53);
  return content;
}

// The inputs shared by the benchmarks. The first two members are loaded by their initializers, so
// they are ready when the constructor body parses them; the other members are derived from them
// there.
struct Card {
  Bytes chuid = wrapped(fixture("piv-golden/chuid.bin"));
  Bytes securityObject = wrapped(fixture("piv-golden/security-object.bin"));
  Bytes chuidSignature, chuidContent, soMessage;
  std::string dir;

  Card() {
    std::ostringstream scratch;
    bool ok = false;
    // The record is needed only to pull out the signature and the content it covers. Its text goes
    // to scratch and is dropped.
    qv::ChuidRecord record(chuid, scratch, ok);
    chuidSignature = record.issuerSignature();
    chuidContent = record.signedContent();
    qv::PivSecurityObject so = qv::buildSecurityObject(securityObject, scratch, ok);
    soMessage = so.container;
    // Files for the openssl program.
    char pattern[] = "/tmp/qv-piv-bench-XXXXXX";
    // mkdtemp rewrites the X characters of pattern in place, so pattern holds the real folder name
    // afterwards. If it fails, the files go straight into /tmp.
    dir = mkdtemp(pattern) ? pattern : "/tmp";
    write("chuid-sig.der", chuidSignature);
    write("chuid-content.bin", chuidContent);
    write("so.der", soMessage);
    // Root and signing CA are joined into one PEM file because the program's -CAfile option takes
    // a single file.
    write("chain.pem", join(fixture("piv-ca/root-ca.crt"), fixture("piv-ca/signing-ca.crt")));
  }
  void write(const std::string& name, const Bytes& data) const {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a child process opens the file.
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
};

const Card& card() {
  // Constructed on the first call and kept until exit. Callers fetch it ahead of their loops to
  // keep file reading and parsing out of the timing.
  static const Card c;
  return c;
}

void useTestRoot() {
  // The last argument 1 replaces a value already in the environment, so the run uses the test root
  // whatever the user has set.
  setenv("QV_SETTING_PIV_TRUST_ANCHORS", fixturePath("piv-ca/root-ca.crt").c_str(), 1);
  setenv("QV_SETTING_PIV_INTERMEDIATE_CERTS", fixturePath("piv-ca/signing-ca.crt").c_str(), 1);
}

void BM_ChuidCommand(benchmark::State& state) {
  useTestRoot();
  const Card& c = card();
  for (auto _ : state) {
    // A fresh stream per pass keeps the listing from growing over the iterations.
    std::ostringstream out;
    bool ok = false;
    qv::ChuidRecord record(c.chuid, out, ok);
    record.print(out, true);
    qv::Certificate signer;
    bool flag = false;
    // The check stays inside the loop because the signature verification is part of the measured
    // work, and a fast failure must not pass for a good time.
    if (!record.verifyIssuerSignature(out, signer, flag)) state.SkipWithError("signature not valid");
    benchmark::DoNotOptimize(out.str());
  }
}
BENCHMARK(BM_ChuidCommand)->Unit(benchmark::kMicrosecond);

void BM_SecurityObjectListing(benchmark::State& state) {
  const Card& c = card();
  for (auto _ : state) {
    std::ostringstream out;
    bool ok = false;
    qv::PivSecurityObject object = qv::buildSecurityObject(c.securityObject, out, ok);
    qv::dumpSecurityObject(out, object);
    benchmark::DoNotOptimize(out.str());
  }
}
BENCHMARK(BM_SecurityObjectListing)->Unit(benchmark::kMicrosecond);

// Returns a certificate the caller owns, or null if the file cannot be opened or parsed. BIO_free
// accepts the null left by a failed open.
X509* pemCert(const std::string& relative) {
  BIO* in = BIO_new_file(fixturePath(relative).c_str(), "r");
  X509* x = in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(in);
  return x;
}

// What `openssl cms -verify` does, in the library: with the chain to the
// test root, or without (-noverify).
void cmsVerify(benchmark::State& state, const Bytes& message, const Bytes* detached, bool chain, X509* signer) {
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509)* certs = sk_X509_new_null();
  if (chain) {
    // As `openssl cms -verify -CAfile <root and signing CA> -purpose any`.
    for (const char* ca : {"piv-ca/root-ca.crt", "piv-ca/signing-ca.crt"}) {
      X509* x = pemCert(ca);
      // The store takes its own reference, so the local one is released right after.
      X509_STORE_add_cert(store, x);
      X509_free(x);
    }
    // Purpose "any" lifts the default S/MIME purpose check on the signer, to match the program's
    // -purpose any.
    X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
  }
  // certs takes over the caller's reference and sk_X509_pop_free releases it at the end, so
  // callers must not free signer themselves. CMS_verify searches this stack for the signer's
  // certificate.
  if (signer) sk_X509_push(certs, signer);
  // CMS_BINARY stops text canonicalization, which would change the digested bytes. Without a chain
  // only the path check of the signer's certificate is left out; the signature itself is still
  // checked.
  const unsigned flags = CMS_BINARY | (chain ? 0u : unsigned{CMS_NO_SIGNER_CERT_VERIFY});
  for (auto _ : state) {
    // d2i_CMS_ContentInfo advances the pointer it is given, so p starts again from the message on
    // each pass. Parsing is timed too, as the program also has to do it.
    const unsigned char* p = message.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(message.size()));
    // For a detached signature the content comes from this read-only view of the caller's bytes.
    // Null means that the content is inside the message.
    BIO* content = detached ? BIO_new_mem_buf(detached->data(), static_cast<int>(detached->size())) : nullptr;
    BIO* out = BIO_new(BIO_s_mem());
    if (CMS_verify(cms, certs, store, content, out, flags) != 1) state.SkipWithError("cms verify failed");
    BIO_free(out);
    BIO_free(content);
    CMS_ContentInfo_free(cms);
  }
  sk_X509_pop_free(certs, X509_free);
  X509_STORE_free(store);
}

void BM_OpensslCmsVerifyChuid(benchmark::State& state) {
  // Range 0 checks the signature alone and range 1 adds the path to the test root, so the
  // difference between the two is the cost of the chain.
  cmsVerify(state, card().chuidSignature, &card().chuidContent, state.range(0) != 0, nullptr);
}
BENCHMARK(BM_OpensslCmsVerifyChuid)->ArgName("chain")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_OpensslCmsVerifySecurityObject(benchmark::State& state) {
  cmsVerify(state, card().soMessage, nullptr, false, pemCert("piv-golden/chuid-signer.crt"));
}
BENCHMARK(BM_OpensslCmsVerifySecurityObject)->Unit(benchmark::kMicrosecond);

// The openssl program itself, started once per iteration.
void runTool(benchmark::State& state, std::vector<std::string> args) {
  std::vector<char*> argv;
  // args is taken by value to give writable strings. argv points into them, so args must not
  // change while argv is in use.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    // posix_spawnp returns an error number, not -1. The order of the tests matters: the child is
    // waited for only if it started, and status is read only once waitpid has filled it.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      state.SkipWithError("openssl cms -verify failed");
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_OpensslCmsVerifyToolChuid(benchmark::State& state) {
  const std::string& d = card().dir;
  runTool(state, {"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", d + "/chuid-sig.der", "-content",
                  d + "/chuid-content.bin", "-CAfile", d + "/chain.pem", "-purpose", "any", "-out", "/dev/null"});
}
BENCHMARK(BM_OpensslCmsVerifyToolChuid)->Unit(benchmark::kMicrosecond);

void BM_OpensslCmsVerifyToolSecurityObject(benchmark::State& state) {
  const std::string& d = card().dir;
  runTool(state, {"openssl", "cms", "-verify", "-binary", "-noverify", "-inform", "DER", "-in", d + "/so.der",
                  "-certfile", fixturePath("piv-golden/chuid-signer.crt"), "-out", "/dev/null"});
}
BENCHMARK(BM_OpensslCmsVerifyToolSecurityObject)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
