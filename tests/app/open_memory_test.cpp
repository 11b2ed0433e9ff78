// Memory on the user's path: File > Open of a large file into a box.
#include <malloc.h>

#include <fstream>
#include <string>

#include "app/command_ids.h"
#include "window_fixture.h"

namespace {

class OpenMemoryTest : public WindowTest {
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

}  // namespace
