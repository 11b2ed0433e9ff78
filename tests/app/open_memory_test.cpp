// Memory on the user's path: File > Open of a large file into a box.
#include <malloc.h>

#include <fstream>
#include <string>

#include "app/command_ids.h"
#include "key_fixture.h"

namespace {

class OpenMemoryTest : public KeyWindowTest {
 protected:
  // Starts the peak resident size afresh; the resident size now (kB).
  long startPeak();
  // File > Open of `path` into IN_DAT.
  void open(const std::string& path) {
    main->box(vekt::kInDat)->setFocus();
    qv::ui::test::answerNextFileDialog(path);
    ASSERT_TRUE(qv::ui::test::clickMenuItem(hwnd, cmd::open));
    qv::ui::processEvents();
  }
};

// A value of /proc/self/status in kB ("VmHWM", "VmRSS").
long statusKb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

long OpenMemoryTest::startPeak() {
  vekt::giveLargeBuffersBack();
  qv::ui::processEvents();
  malloc_trim(0);
  const long now = statusKb("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";
  EXPECT_LE(statusKb("VmHWM"), now + 1024) << "the peak starts afresh";
  return now;
}

// The box takes the text File > Open made of the file: beside the file's
// bytes and that text, the peak holds no copy of it.
TEST_F(OpenMemoryTest, OpenHandsTheBoxItsTextWithoutACopy) {
  constexpr std::size_t kBytes = 3000000;
  const std::string path = (dir / "big.bin").string();
  {
    const qv::ByteVector data = patternBytes(kBytes);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), kBytes);
  }
  const long before = startPeak();
  open(path);
  const long grown = statusKb("VmHWM") - before;
  EXPECT_GT(text(vekt::kInDat).size(), kBytes * 2) << status();
  // The file's bytes and their text are 12 MB (11.5 MiB); a copy of the
  // text would take the peak past 17 MiB.
  EXPECT_LT(grown, 14 * 1024 + 512) << grown << " kB";
}

// Verify of a message File > Open put into IN_DAT: besides what IN_DAT
// holds, the peak holds the content once and OUT_DAT's text, not copies.
TEST_F(OpenMemoryTest, VerifyHoldsTheContentOnce) {
  constexpr std::size_t kBytes = 3000000;
  const std::string data = file("data.bin", patternBytes(kBytes)), key = (dir / "key.pem").string(),
                    cert = (dir / "cert.pem").string(), message = (dir / "signed.p7").string();
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=memory", "-days", "1", "-keyout", key, "-out",
           cert});
  openssl({"cms", "-sign", "-binary", "-nodetach", "-md", "sha256", "-outform", "DER", "-in", data, "-signer", cert,
           "-inkey", key, "-out", message});
  open(message);
  const long before = startPeak();
  main->box(vekt::kInDat)->setFocus();
  ASSERT_TRUE(qv::ui::test::clickMenuItem(hwnd, cmd::verifySignedMessage));
  qv::ui::processEvents();
  while (!qv::ui::editShowsWholeText(main->box(vekt::kOutDat)->handle())) qv::ui::processEvents();
  const long grown = statusKb("VmHWM") - before;
  EXPECT_EQ(text(vekt::kOutDat).rfind("\r\nVerifyMessage() gave true.\r\n", 0), 0u)
      << text(vekt::kOutDat).substr(0, 300);
  // The content (3 MB; the message's bytes are freed first) and OUT_DAT's
  // 9 MB of text: 12 MB (11.7 MiB) at once. A copy of the content would
  // take the peak past 15 MB.
  EXPECT_LT(grown, 14000) << grown << " kB";
}

}  // namespace
