/*
 * Drives the window's hash commands on the IN_DAT box and on a file picked in a dialog, and holds
 * each digest against what a command-line peer prints for the same bytes. A test picks the
 * algorithm by its menu command first and then starts the hash, so the choice has to last from one
 * command to the next. Failures and a cancelled dialog are checked by what is left in OUT_DAT and
 * the status bar.
 */
#include <fstream>
#include <string>

#include "app/command_ids.h"
#include "peer.h"
#include "window_fixture.h"

namespace {

struct HashChoice {
  unsigned item;
  const char* name;
  const char* peer;
};
const HashChoice kHashes[] = {
    {cmd::hashSha1, "Sha-1", "sha1sum"},
    {cmd::hashSha256, "Sha-256", "sha256sum"},
    {cmd::hashMd5, "MD5", "md5sum"},
};

// The digest a peer program prints for the bytes, as plain hex.
std::string peerDigest(const char* program, const qv::ByteVector& data) {
  const PeerRun run = runPeer({program}, asString(data));
  EXPECT_EQ(run.exitCode, 0) << program;
  // The peers print the digest, blanks and then a file name, so the text up to the first blank is
  // the digest.
  return run.out.substr(0, run.out.find(' '));
}

class HashCommandsTest : public WindowTest {};

TEST_F(HashCommandsTest, HashOfTheBoxEqualsThePeers) {
  // From empty to 150000 bytes, the whole box is hashed.
  for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{100001}, std::size_t{150000}}) {
    const qv::ByteVector data = patternBytes(size);
    for (const HashChoice& h : kHashes) {
      setBytes(vekt::kInDat, data);
      command(h.item);
      command(cmd::hashData);
      EXPECT_EQ(plainHex(bytes(vekt::kOutDat)), peerDigest(h.peer, data)) << h.name << " " << size;
      EXPECT_EQ(status(), std::string(h.name) + " hash of " + std::to_string(size) + " bytes.");
      EXPECT_EQ(asString(bytes(vekt::kInDat)), asString(data)) << "IN_DAT stays";
    }
  }
}

TEST_F(HashCommandsTest, HashOfAFileEqualsThePeers) {
  // 12305 bytes: three blocks of 4096 and 17 over, so a reader that dropped a partial last block
  // would give another digest.
  const qv::ByteVector data = patternBytes(3 * 4096 + 17);
  const std::string path = (dir / "data.bin").string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before a command reads it.
  std::ofstream(path, std::ios::binary) << asString(data);
  for (const HashChoice& h : kHashes) {
    command(h.item);
    // Queued before the command, which asks for the file while it runs.
    qv::ui::test::answerNextFileDialog(path);
    command(cmd::hashFile);
    EXPECT_EQ(plainHex(bytes(vekt::kOutDat)), peerDigest(h.peer, data)) << h.name;
    EXPECT_EQ(status(), std::string(h.name) + " hash of " + path);
  }
  ASSERT_FALSE(qv::ui::test::shownDialogs().empty());
  EXPECT_EQ(qv::ui::test::shownDialogs().back().kind, "open");
}

TEST_F(HashCommandsTest, AFileThatCannotBeHashedSaysWhyAndGivesNoHash) {
  // No algorithm is picked here, so the status line expected below also pins Sha-1 as the starting
  // choice.
  const struct {
    std::optional<std::string> answer;
    std::string outDat;
  } cases[] = {
      {(dir / "missing").string(), "Could not read " + (dir / "missing").string() + "."},
      {dir.string(), dir.string() + " is not a regular file."},
      {std::string("/dev/zero"), "/dev/zero is not a regular file."},
  };
  for (const auto& c : cases) {
    setText(vekt::kOutDat, "old");
    qv::ui::test::answerNextFileDialog(c.answer);
    command(cmd::hashFile);
    EXPECT_EQ(text(vekt::kOutDat), c.outDat);
    EXPECT_EQ(status(), "Sha-1 hash of " + c.answer.value_or(""));
  }
}

// A cancelled dialog hashes nothing: OUT_DAT keeps its text and the status
// bar names no hash.
TEST_F(HashCommandsTest, ACancelledFileDialogChangesNothing) {
  setText(vekt::kOutDat, "old");
  statusBarText("earlier");
  qv::ui::test::answerNextFileDialog(std::nullopt);
  command(cmd::hashFile);
  EXPECT_EQ(text(vekt::kOutDat), "old");
  EXPECT_EQ(status(), "");
}

}  // namespace
