// The Transform and Compress menus: IN_DAT (and for some OUT_DAT) through
// one engine operation into OUT_DAT. Every command takes the whole box;
// where the engine works on a fixed size, input beyond it is refused with a
// message in OUT_DAT rather than cut.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "app/vekt.h"
#include "engine/asn1/asn1_bytes.h"
#include "engine/asn1/tlv.h"
#include "engine/bignum/bignum.h"
#include "engine/codec/base64.h"
#include "engine/codec/base8192.h"
#include "engine/codec/crc16.h"
#include "engine/codec/gzip_bridge.h"

namespace {

// The decimal conversions work on 1024-bit numbers.
constexpr std::size_t kDecimalBytes = 128;
// 2^1024 has 309 decimal digits.
constexpr std::size_t kDecimalDigits = 309;

// Writes the value in lower-case hex with neither a 0x prefix nor padding, so 0x0811 shows as
// "811".
std::string hexNumber(unsigned value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

// Array source text: `opening`, then each byte as `prefix` and hex, 16 to a line.
std::string arrayCode(const qv::ByteVector& bytes, const char* opening, const char* prefix) {
  // Each byte is widened to unsigned before it is streamed; as an unsigned char it would come out
  // as a character, not as a number.
  std::ostringstream out;
  out << opening << std::hex;
  // Runs up to the byte before the last, so that no comma follows the final one. Writing the bound
  // as i + 1 < size also keeps an empty vector out of the loop, where size - 1 would wrap round.
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    out << prefix << unsigned{bytes[i]} << ", ";
    // Breaks after bytes 16, 32 and so on, but just when another byte follows: 16 bytes stay on
    // one line, and a 17th starts a second.
    if ((i + 1) % 16 == 0) out << "\n";
  }
  if (!bytes.empty()) out << prefix << unsigned{bytes.back()};
  out << " }; \n";
  return out.str();
}

// The CRC of the bytes with each polynomial, initial value and inversion.
std::string crcReport(const qv::ByteVector& bytes) {
  // The repeated 0x8005 and 0x1021 give repeated rows in the report: 8 entries by 2 start values
  // by 2 inversions make 32 rows. With 6 distinct polynomials and 2 start values, the cache below
  // holds the passes over the data to 12.
  static constexpr std::uint16_t kPolynomials[] = {0x1021, 0x8408, 0x0811, 0x8005, 0xA001, 0x4003, 0x8005, 0x1021};
  static constexpr std::uint16_t kInitials[] = {0xFFFF, 0x6363};
  // Each polynomial and start value once: inverting is the last step only.
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::uint16_t> plain;
  auto crc = [&](std::uint16_t polynomial, std::uint16_t initial, bool invert) {
    // Inserts a placeholder 0 if the pair is new, and `fresh` then triggers the real computation.
    // A later request for the same pair, inverted or not, reads the stored value.
    auto [at, fresh] = plain.try_emplace({polynomial, initial}, 0);
    if (fresh) at->second = qv::computeCrc16(bytes, polynomial, initial, false);
    // The ~ works on a value promoted to int, so the cast cuts it back to 16 bits: 0x1234 becomes
    // 0xEDCB.
    return invert ? static_cast<std::uint16_t>(~at->second) : at->second;
  };
  // This headline value comes from the same cache, so its row in the table below costs no second
  // pass.
  std::string report = "  Crc is = " + hexNumber(crc(0x8408, 0x6363, false)) + "\n\n";
  for (std::uint16_t initial : kInitials) {
    for (bool invert : {false, true}) {
      for (std::uint16_t polynomial : kPolynomials) {
        report += hexNumber(polynomial) + " " + hexNumber(initial) + " " + (invert ? "1" : "0") + "  = " +
                  hexNumber(crc(polynomial, initial, invert)) + "\n";
      }
    }
  }
  return report;
}

// Hex text in the boxes' layout, or "" for no bytes.
std::string hexText(const qv::ByteVector& bytes) {
  std::string text;
  qv::appendHex(bytes.data(), bytes.size(), text);
  return text;
}

}  // namespace

std::string vekt::withCrLf(std::string_view text) {
  std::string out;
  // A guess with room for one added CR per 16 characters; a text with shorter lines still works,
  // the string just grows.
  out.reserve(text.size() + text.size() / 16);
  // Whole runs up to each LF are copied at once: listings run to megabytes.
  std::size_t from = 0;
  for (std::size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n', lf + 1)) {
    out.append(text.substr(from, lf - from));
    // Tests the character before the LF in the source, so an existing CR LF gets no second CR. An
    // LF at position 0 has no character before it and is handled first.
    if (lf == 0 || text[lf - 1] != '\r') out.push_back('\r');
    // The LF itself is not copied yet: it opens the next run. For "a\nb" the steps append "a",
    // then CR, then "\nb" after the loop.
    from = lf;
  }
  out.append(text.substr(from));
  return out;
}

void vekt::showReversed(int from, int to) {
  qv::ByteVector bytes = boxBytes(from);
  // The size is taken before the bytes are moved into the lambda, since the vector can't be relied
  // on for it afterwards. The commands below follow the same order.
  const std::size_t size = bytes.size();
  // The lambda owns the bytes and is mutable because it reverses them in place. An empty result
  // means the window was closed meanwhile, so the target box must then be left alone.
  auto hex = makeLongFor(size, Cost::hexListing, "Reversing", [bytes = std::move(bytes)]() mutable {
    std::reverse(bytes.begin(), bytes.end());
    return hexText(bytes);
  });
  if (hex) box(to)->AspectText<TextBox>::setText(std::move(*hex));
}

void vekt::onReverseInToOut() { showReversed(kInDat, kOutDat); }

void vekt::onReverseOutToIn() { showReversed(kOutDat, kInDat); }

void vekt::onSwapData() {
  // Hex moves as its bytes, in the boxes' layout. A text that is not hex
  // all through moves as it stands: read as bytes it would lose all from
  // the first word that is no number.
  struct Made {
    std::string toOut, toIn;
    bool inHex = false, outHex = false;
  };
  // Both texts are read before either box is written; otherwise the second read would return what
  // the first write had put there.
  std::string in = box(kInDat)->getText();
  std::string out = box(kOutDat)->getText();
  const std::size_t size = in.size() + out.size();
  auto made =
      makeLongFor(size, Cost::hexText, "Swapping the texts of", [in = std::move(in), out = std::move(out)]() mutable {
        Made m;
        // A text counts as hex when the hex reading reaches its very end. Both flags must be set
        // before the lines below, which may move the texts away.
        m.inHex = qv::hexTextEnd(in) == in.size();
        m.outHex = qv::hexTextEnd(out) == out.size();
        m.toOut = m.inHex ? hexText(qv::hexToVector(in)) : std::move(in);
        m.toIn = m.outHex ? hexText(qv::hexToVector(out)) : std::move(out);
        return m;
      });
  if (!made) return;
  box(kOutDat)->AspectText<TextBox>::setText(std::move(made->toOut));
  box(kInDat)->AspectText<TextBox>::setText(std::move(made->toIn));
  const bool inHex = made->inHex, outHex = made->outHex;
  // The note comes after the work on purpose: runLong empties the status bar when it ends, so an
  // earlier note would be lost. Two hex texts swap without a note.
  if ((inHex && outHex) || !statusBar()) return;
  statusBar()->setText(!inHex && !outHex ? "Neither box is hex: IN_DAT and OUT_DAT swapped their texts unchanged."
                       : !inHex          ? "IN_DAT is not hex: its text went to OUT_DAT unchanged."
                                         : "OUT_DAT is not hex: its text went to IN_DAT unchanged.");
}

void vekt::onXorAll() {
  // Starting from 0 makes an empty box give the single byte 00. The bytes 12 34 56 give 70: 12 ^
  // 34 is 26, and 26 ^ 56 is 70.
  unsigned char x = 0;
  for (unsigned char b : boxBytes(kInDat)) x ^= b;
  setBoxBytes(&x, 1, kOutDat);
}

// The result replaces OUT_DAT, so running the command twice with the same IN_DAT brings the first
// bytes of OUT_DAT back.
void vekt::onXorInOut() {
  qv::ByteVector in = boxBytes(kInDat);
  qv::ByteVector out = boxBytes(kOutDat);
  // The loop indexes both vectors by OUT_DAT's size, so they must be equally long. With different
  // lengths the command ends here and OUT_DAT keeps its text.
  if (in.size() != out.size()) return;
  const std::size_t size = out.size();
  auto hex = makeLongFor(size, Cost::hexListing, "XOR of", [in = std::move(in), out = std::move(out)]() mutable {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= in[i];
    return hexText(out);
  });
  if (hex) box(kOutDat)->AspectText<TextBox>::setText(std::move(*hex));
}

void vekt::onCrc16() {
  qv::ByteVector bytes = boxBytes(kInDat);
  const std::size_t size = bytes.size();
  // Sixteen passes over the box: long for a box of megabytes.
  const auto report =
      makeLongFor(size, Cost::crc16, "Computing CRCs of", [bytes = std::move(bytes)] { return crcReport(bytes); });
  if (report) box(kOutDat)->setText(*report);
}

void vekt::onBase64Decode() {
  std::string text = box(kInDat)->getText();
  const std::size_t size = text.size();
  auto hex = makeLongFor(size, Cost::hexListing, "Decoding base64 of", [text = std::move(text)] {
    qv::ByteVector bytes;
    // Going through c_str() ends the text at its first NUL. On failure the message is returned in
    // place of the hex, so both outcomes reach OUT_DAT the same way.
    if (!qv::base64Decode(std::string_view(text.c_str()), bytes))
      return std::string("Could not decode the base64 text in IN_DAT");
    return hexText(bytes);
  });
  if (hex) box(kOutDat)->AspectText<TextBox>::setText(std::move(*hex));
}

void vekt::onBase64Encode() {
  qv::ByteVector bytes = boxBytes(kInDat);
  const std::size_t size = bytes.size();
  auto text = makeLongFor(size, Cost::hexListing, "Encoding in base64",
                          [bytes = std::move(bytes)] { return qv::base64Encode(bytes); });
  if (text) box(kOutDat)->AspectText<TextBox>::setText(std::move(*text));
}

void vekt::onDerDecode() {
  qv::ByteVector bytes = inDatBytes();
  const std::size_t size = bytes.size();
  // The listing is built in a stream the work owns, so nothing of the window is used until the
  // finished text is set below.
  auto listing = makeLongFor(size, Cost::asn1Listing, "Decoding the DER of", [bytes = std::move(bytes)] {
    std::ostringstream out;
    qv::Asn1Bytes(bytes).dump(out);
    return out.str();
  });
  if (listing) box(kOutDat)->AspectText<TextBox>::setText(std::move(*listing));
}

void vekt::onBerFormat() {
  qv::ByteVector bytes = inDatBytes();
  const std::size_t size = bytes.size();
  // shownForm does the line ends and NUL replacement as part of the work, which leaves
  // setShownText to put the result in the box on the window's thread.
  auto shown = makeLongFor(size, Cost::asn1Listing, "Formatting the BER of",
                           [bytes = std::move(bytes)] { return shownForm(qv::formatBerListing(bytes)); });
  if (shown) setShownText(kOutDat, std::move(*shown));
}

void vekt::onToCppCode() { showArrayCode(" unsigned char data[]= { ", "0x"); }

// Java's byte is signed, so the literals from 0x80 up need the cast to compile.
void vekt::onToJavaCode() { showArrayCode(" byte[] data= { ", "(byte)0x"); }

void vekt::showArrayCode(const char* opening, const char* prefix) {
  qv::ByteVector bytes = inDatBytes();
  const std::size_t size = bytes.size();
  // `opening` and `prefix` are captured as plain pointers, and the work may outlive this call if
  // the window is closed. Callers must pass text that lives as long as the program, as the string
  // literals above do.
  auto code = makeLongFor(size, Cost::arrayCode, "Writing the code of", [bytes = std::move(bytes), opening, prefix] {
    // arrayCode ends its lines with a bare LF, which becomes CR LF here for the box.
    return withCrLf(arrayCode(bytes, opening, prefix));
  });
  if (code) box(kOutDat)->AspectText<TextBox>::setText(std::move(*code));
}

void vekt::onCleanupHex() {
  struct Made {
    std::size_t bytes = 0;
    std::string hex;
  };
  std::string text = box(kInDat)->getText();
  const std::size_t size = text.size();
  auto made = makeLongFor(size, Cost::hexListing, "Cleaning up the hex of", [text = std::move(text)] {
    Made m;
    qv::ByteVector bytes;
    // A run of hex digits becomes pairs: a blank after every two characters
    // (written afresh: a blank inserted at a time moved the rest each time).
    if (text.size() > 3 && text[2] != ' ') {
      std::string paired;
      paired.reserve(text.size() + text.size() / 2);
      // Takes two characters at a time and puts a blank before each pair but the first: "2B7E15"
      // becomes "2B 7E 15". With an odd length the last append simply takes the one character
      // left.
      for (std::size_t at = 0; at < text.size(); at += 2) {
        if (at) paired.push_back(' ');
        paired.append(text, at, 2);
      }
      bytes = qv::hexToVector(paired);
    } else {
      // Texts of up to three characters, or with a blank in third place, count as already
      // separated and are read as they stand.
      bytes = qv::hexToVector(text);
    }
    m.bytes = bytes.size();
    m.hex = hexText(bytes);
    return m;
  });
  if (!made) return;
  // Set after the work, since runLong clears the status bar when it ends. The count had to travel
  // in Made because the bytes themselves stay inside the lambda.
  statusBar()->setText(std::to_string(made->bytes) + " bytes in IN_DAT");
  box(kOutDat)->AspectText<TextBox>::setText(std::move(made->hex));
}

void vekt::onHexToAscii() {
  qv::ByteVector bytes = inDatBytes();
  const std::size_t size = bytes.size();
  auto shown = makeLongFor(size, Cost::hexListing, "Writing as text", [bytes = std::move(bytes)] {
    // Starts as all dots, and the loop overwrites just the printable ASCII positions, so each byte
    // keeps its place: 41 00 42 shows as "A.B". Line ends in the data become dots too.
    std::string text(bytes.size(), '.');
    for (std::size_t i = 0; i < bytes.size(); ++i)
      if (bytes[i] >= 0x20 && bytes[i] <= 0x7E) text[i] = static_cast<char>(bytes[i]);
    return shownForm(text);
  });
  if (shown) setShownText(kOutDat, std::move(*shown));
}

void vekt::onAsciiToHex() {
  std::string text = box(kInDat)->getText();
  const std::size_t size = text.size();
  auto hex = makeLongFor(size, Cost::asciiToHex, "Writing in hex a text of", [text = std::move(text)] {
    // The view stops at the first NUL, and it points into the text the lambda owns, so it stays
    // valid through the call below.
    const std::string_view chars(text.c_str());
    std::string out;
    qv::formatHex(reinterpret_cast<const unsigned char*>(chars.data()), static_cast<int>(chars.size()), out);
    return out;
  });
  if (hex) box(kOutDat)->AspectText<TextBox>::setText(std::move(*hex));
}

void vekt::onHexToDecimal() {
  const qv::ByteVector bytes = boxBytes(kInDat);
  // Leading zero bytes don't count towards the limit: 130 bytes of which the first two are 00 are
  // accepted as 128. If all are zero, `first` is the end and the count is 0.
  const auto first = std::find_if(bytes.begin(), bytes.end(), [](unsigned char b) { return b != 0; });
  const std::size_t significant = static_cast<std::size_t>(bytes.end() - first);
  if (significant > kDecimalBytes) {
    setBoxText(kOutDat, "Hex to decimal takes numbers of at most " + std::to_string(kDecimalBytes) + " bytes (" +
                            std::to_string(kDecimalBytes * 8) + " bits); IN_DAT holds " + std::to_string(significant) +
                            " bytes without its leading zeros.");
    return;
  }
  setBoxText(kOutDat, qv::bytesToDecimal(bytes));
}

void vekt::onDecimalToHex() {
  const std::string text = box(kInDat)->getText();
  // The number ends at the first character that is no digit, so "12 34" is read as 12. A text that
  // starts with anything else gives no digits and is treated as 0.
  const std::size_t digitsEnd =
      std::find_if(text.begin(), text.end(), [](char c) { return c < '0' || c > '9'; }) - text.begin();
  std::string digits = text.substr(0, digitsEnd);
  // Leading zeros go, so that the count and the comparison below see the bare number. For "000"
  // the search finds nothing and returns npos; the minimum turns that into the whole length,
  // leaving "" to become "0" next.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty()) digits = "0";
  // Filled only when the digit count is within the limit. The test below checks the count first,
  // so it doesn't read this buffer unfilled. The count alone is not enough: 2^1024 has 309 digits
  // too, but its low 1024 bits are all zero and don't convert back to the same digits.
  unsigned char number[kDecimalBytes];
  if (digits.size() <= kDecimalDigits) qv::decimalToBytes1024(text, number);
  // The conversion keeps the low 1024 bits of a larger number: refuse it.
  if (digits.size() > kDecimalDigits || qv::bytesToDecimal(number, kDecimalBytes) != digits) {
    setBoxText(kOutDat, "Decimal to hex takes numbers below 2^1024 (at most " + std::to_string(kDecimalDigits) +
                            " digits); IN_DAT holds a number of " + std::to_string(digits.size()) + " digits.");
    return;
  }
  // The result has the full 128 bytes, most significant first: 255 shows as 127 bytes of 00 and
  // then FF.
  setBoxBytes(number, static_cast<int>(kDecimalBytes), kOutDat);
}

void vekt::onGzipCompress() { runGzip(true); }

void vekt::onGzipUncompress() { runGzip(false); }

void vekt::runGzip(bool compress) {
  struct Made {
    std::string text;
    std::string said;
  };
  std::string in = box(kInDat)->getText();
  const std::size_t size = in.size();
  auto made = makeLongFor(size, Cost::gzip, compress ? "Compressing a text of" : "Uncompressing a text of",
                          [in = std::move(in), compress] {
                            Made m;
                            // The engine's message is written into Made, not to the status bar,
                            // because this may run off the window's thread. It is shown once the
                            // work has ended.
                            m.text = withCrLf(compress ? qv::gzipHexText(in, &m.said) : qv::gunzipHexText(in, &m.said));
                            return m;
                          });
  if (!made) return;
  box(kOutDat)->AspectText<TextBox>::setText(std::move(made->text));
  // What gzip said (or why its files could not be written) shows in the bar.
  if (!made->said.empty() && statusBar()) statusBar()->setText(made->said);
}

void vekt::onBase8192Compress() {
  std::string in = box(kInDat)->getText();
  const std::size_t size = in.size();
  auto text = makeLongFor(size, Cost::base8192, "Compressing a text of", [in = std::move(in)] {
    const qv::ByteVector bytes = qv::base8192Compress(in);
    // OUT_DAT gets the compressed bytes as hex and, below them, the text got by uncompressing
    // those same bytes. Line ends that are already CR LF stay single.
    return withCrLf(qv::vectorToHex(bytes) + "\n" + qv::base8192Uncompress(bytes));
  });
  if (text) box(kOutDat)->AspectText<TextBox>::setText(std::move(*text));
}

void vekt::onBase8192Uncompress() {
  qv::ByteVector bytes = boxBytes(kInDat);
  const std::size_t size = bytes.size();
  auto text = makeLongFor(size, Cost::base8192, "Uncompressing a text of",
                          [bytes = std::move(bytes)] { return withCrLf(qv::base8192Uncompress(bytes)); });
  if (text) box(kOutDat)->AspectText<TextBox>::setText(std::move(*text));
}
