// The transaction lister and the CBEFF listing on inputs of about 2.5 MB:
// a Type-1 + Type-2 + one large binary Type-4 record, and a CBEFF whose
// face record carries a large image. Goal: well under 20 ms each.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/bio/efts.h"
#include "engine/card/cbeff.h"

namespace {

using Bytes = std::vector<unsigned char>;
constexpr std::size_t kImage = 2500000;

std::string tagged(int type, const std::string& rest) {
  for (std::size_t digits = 1;; ++digits) {
    const std::string head = std::to_string(type) + ".001:";
    const std::size_t total = head.size() + digits + 1 + rest.size() + 1;
    if (std::to_string(total).size() == digits) return head + std::to_string(total) + '\x1d' + rest + '\x1c';
  }
}

void putBigEndian(Bytes& v, std::size_t at, std::uint64_t value, int n) {
  for (int i = 0; i < n; ++i)
    v[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (8 * (n - 1 - i)));
}

Bytes transaction() {
  const std::string t1 = tagged(1, std::string("1.002:0400\x1d") +
                                       "1.003:1\x1f"
                                       "2\x1e"
                                       "2\x1f"
                                       "00\x1e"
                                       "4\x1f"
                                       "01" +
                                       "\x1d"
                                       "1.004:CAR\x1d"
                                       "1.005:20240101");
  const std::string t2 = tagged(2, "2.002:00");
  Bytes file(t1.begin(), t1.end());
  file.insert(file.end(), t2.begin(), t2.end());
  Bytes image(kImage, 0x5A);
  putBigEndian(image, 0, image.size(), 4);
  image[4] = 1;
  file.insert(file.end(), image.begin(), image.end());
  return file;
}

Bytes faceCbeff() {
  Bytes face(46 + kImage, 0x33);
  const char id[] = {'F', 'A', 'C', 0, '0', '1', '0', 0};
  std::copy(id, id + 8, face.begin());
  putBigEndian(face, 8, face.size(), 4);
  putBigEndian(face, 12, 1, 2);
  putBigEndian(face, 18, 0, 2);
  Bytes cbeff(88, 0);
  cbeff[0] = 3;
  cbeff[1] = 0x0D;
  putBigEndian(cbeff, 2, face.size(), 4);
  putBigEndian(cbeff, 6, 700, 2);
  putBigEndian(cbeff, 10, 0x0501, 2);
  cbeff.insert(cbeff.end(), face.begin(), face.end());
  cbeff.resize(cbeff.size() + 700, 0x44);
  return cbeff;
}

void BM_EftsList2_5MB(benchmark::State& state) {
  const Bytes file = transaction();
  for (auto _ : state) {
    qv::EftsLister lister(file);
    std::string text = lister.listRecords();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_EftsList2_5MB)->Unit(benchmark::kMillisecond);

void BM_CbeffList2_5MB(benchmark::State& state) {
  const Bytes object = faceCbeff();
  const bool verbose = state.range(0) != 0;
  for (auto _ : state) {
    std::ostringstream out;
    qv::CbeffObject cbeff(object, out);
    cbeff.print(out, verbose);
    std::string text = out.str();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_CbeffList2_5MB)->Arg(0)->Arg(1)->ArgName("verbose")->Unit(benchmark::kMillisecond);

// The verbose listing is 7.5 MB of hex text; most of the plain form's time
// goes to growing the caller's string stream. Here the caller sizes it first
// and moves the text out, which leaves the decoder's own work.
void BM_CbeffListVerboseSizedStream2_5MB(benchmark::State& state) {
  const Bytes object = faceCbeff();
  for (auto _ : state) {
    std::string buffer;
    buffer.reserve(3 * object.size() + 4096);
    std::ostringstream out(std::move(buffer));
    qv::CbeffObject cbeff(object, out);
    cbeff.print(out, true);
    std::string text = std::move(out).str();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_CbeffListVerboseSizedStream2_5MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
