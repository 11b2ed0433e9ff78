// File hashing in 4096-byte blocks, the symmetric cipher over a full box
// buffer, and RSA signing, through the provider layer.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/crypto/shared_provider.h"

namespace {

// Measures hashFile on a generated file, CryptEncrypt on a buffer and CryptSignHashA on a short
// input, with the algorithm or key size given as the benchmark's argument. main fills this folder
// name and points the container and settings paths into it before a benchmark runs, then deletes
// the folder after the last one. Each benchmark makes its own file or key outside its timed loop.
std::string gDir;

void BM_HashFile(benchmark::State& state) {
  const ALG_ID alg = static_cast<ALG_ID>(state.range(0));
  const size_t size = 16u << 20;
  const std::string path = gDir + "/data.bin";
  {
    // The inner block frees this 16 MiB buffer and closes the file before timing starts. In blocks
    // of 4096 bytes the file is 4096 reads.
    std::vector<char> data(size, 'q');
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
  }
  qv::SharedCryptProvider provider;
  qv::ByteVector out;
  for (auto _ : state) {
    if (!qv::hashFile(path, out, alg)) state.SkipWithError("hashFile failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_HashFile)->Arg(CALG_SHA1)->Arg(CALG_SHA_256)->Arg(CALG_MD5)->Unit(benchmark::kMillisecond);

void BM_EncryptBoxBuffer(benchmark::State& state) {
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  // CRYPT_VERIFYCONTEXT asks for a temporary context without a named container, so the generated
  // key goes away with it.
  CryptAcquireContextA(&prov, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT);
  CryptGenKey(prov, static_cast<ALG_ID>(state.range(0)), 0, &key);
  std::vector<BYTE> buf(100000);
  for (auto _ : state) {
    // len is input length on entry and output length on return, so it is reset per pass. Padding
    // takes 99,000 bytes to 99,008 for both ciphers: AES fills up its 16-byte block, while 3DES,
    // already at a multiple of 8, adds a whole block. That fits the 99,999 allowed.
    DWORD len = 99000;
    // TRUE marks the final block, which adds the padding and readies the key for a new message.
    // Encryption is in place, so the next pass encrypts this pass's output.
    if (!CryptEncrypt(key, 0, TRUE, 0, buf.data(), &len, 99999)) state.SkipWithError("encrypt failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 99000));
  CryptDestroyKey(key);
  CryptReleaseContext(prov, 0);
}
BENCHMARK(BM_EncryptBoxBuffer)->Arg(CALG_AES_128)->Arg(CALG_3DES);

void BM_SignSha1(benchmark::State& state) {
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  HCRYPTHASH hash = 0;
  CryptAcquireContextA(&prov, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT);
  // The upper 16 bits of the flags carry the key length in bits, hence the shift: 1024 becomes
  // 0x04000000.
  CryptGenKey(prov, AT_SIGNATURE, static_cast<DWORD>(state.range(0)) << 16, &key);
  const BYTE data[64] = {1};
  // An RSA signature is as long as the modulus, 256 bytes for the 2048-bit key, so 512 covers both
  // sizes.
  BYTE sig[512];
  for (auto _ : state) {
    DWORD len = sizeof sig;
    // A hash object takes no more data once it has been signed, so each pass creates and destroys
    // its own. That small cost is part of the time.
    CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash);
    CryptHashData(hash, data, sizeof data, 0);
    if (!CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig, &len)) state.SkipWithError("sign failed");
    CryptDestroyHash(hash);
  }
  CryptDestroyKey(key);
  CryptReleaseContext(prov, 0);
}
BENCHMARK(BM_SignSha1)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Containers of the run go to a scratch folder, not the user's.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-crypto-bench-XXXXXX").string();
  // mkdtemp replaces the X characters inside the string, so tmpl names the new folder from here
  // on.
  if (!mkdtemp(tmpl.data())) return 1;
  gDir = tmpl;
  setenv("QV_SETTING_CRYPTO_CONTAINER_DIR", (gDir + "/containers").c_str(), 1);
  // A key made on first need would go to this settings file, not the user's.
  setenv("QUORVELAN_SETTINGS", (gDir + "/settings.ini").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(gDir, ec);
  return 0;
}
