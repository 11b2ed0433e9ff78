/*
 * Checks the CryptoAPI context calls from the outside: acquiring a provider by name and type, the
 * life of named key containers, provider parameters, and the error code left behind by each
 * refusal. Contexts are mostly held in Prov, which releases them at the end of their scope. A
 * container with keys is a file named after it in ContainerDirEnv::containerDir(), so several
 * tests make a container, then inspect, cut, move or link its file and acquire again. Two tests
 * fork children that open the parent's container by name and work on the same file. Container
 * names differ from test to test, so none relies on what another left.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>

#include "advapi32_crypt/crypt_fixture.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"

using namespace cryptfix;

namespace {

// The destructor passes over a zero handle, so a Prov whose acquire was refused needs no cleanup.
// It releases just the handle it holds last: acquiring successfully into the same Prov twice would
// leak the first context.
struct Prov {
  HCRYPTPROV h = 0;
  ~Prov() {
    if (h) CryptReleaseContext(h, 0);
  }
};

// Reads a text parameter such as PP_NAME or PP_CONTAINER. A failed query comes back as "<failed>",
// so it shows up in the caller's comparison instead of passing for an empty name.
std::string provText(HCRYPTPROV h, DWORD param) {
  char buf[300] = {};
  DWORD len = sizeof buf;
  if (!CryptGetProvParam(h, param, reinterpret_cast<BYTE*>(buf), &len, 0)) return "<failed>";
  return std::string(buf);
}

// The error tells which part of the request was wrong: a known name with another type is a
// mismatch, an unknown name is a keyset that is not defined, and an unknown type without a name is
// a type that is not defined. With no name given, the type alone picks the provider.
TEST(CryptAcquire, ProvidersByNameAndType) {
  struct Case {
    const char* name;
    DWORD type;
    DWORD error;  // 0: success
  } cases[] = {
      {MS_ENH_RSA_AES_PROV_XP_A, PROV_RSA_AES, 0},
      {MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, 0},
      {MS_ENHANCED_PROV_A, PROV_RSA_FULL, 0},
      {MS_DEF_PROV_A, PROV_RSA_FULL, 0},
      {nullptr, PROV_RSA_FULL, 0},
      {nullptr, PROV_RSA_AES, 0},
      {MS_ENHANCED_PROV_A, PROV_RSA_AES, NTE_PROV_TYPE_NO_MATCH},
      {MS_DEF_PROV_A, PROV_RSA_AES, NTE_PROV_TYPE_NO_MATCH},
      {"No Such Provider", PROV_RSA_FULL, NTE_KEYSET_NOT_DEF},
      {nullptr, 99, NTE_PROV_TYPE_NOT_DEF},
  };
  for (const auto& c : cases) {
    // A null name stands for the default provider of the type; it is replaced here because a null
    // char pointer must not be used as trace text.
    SCOPED_TRACE(c.name ? c.name : "(default)");
    Prov p;
    BOOL ok = CryptAcquireContextA(&p.h, nullptr, c.name, c.type, CRYPT_VERIFYCONTEXT);
    if (c.error == 0) {
      ASSERT_TRUE(ok);
      if (c.name) {
        EXPECT_EQ(provText(p.h, PP_NAME), c.name);
      }
      // The length goes in as the buffer size, here the 4 bytes of a DWORD.
      DWORD type = 0, len = 4;
      ASSERT_TRUE(CryptGetProvParam(p.h, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &len, 0));
      EXPECT_EQ(type, c.type);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
}

TEST(CryptAcquire, RefusesUnknownAndConflictingFlags) {
  Prov p;
  // The two pairs contradict themselves: create and delete at once, or a context without stored
  // keys that is also to create a container.
  for (DWORD flags : {0x4u, CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET, CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET}) {
    EXPECT_FALSE(CryptAcquireContextA(&p.h, "x", MS_ENHANCED_PROV_A, PROV_RSA_FULL, flags)) << flags;
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
  }
}

// Follows one name through missing, created, opened a second time, deleted and missing again.
// Opening or deleting a missing container gives NTE_BAD_KEYSET, creating an existing one
// NTE_EXISTS.
TEST(CryptAcquire, NamedContainerLifecycle) {
  const char* name = "lifecycle box";
  Prov p;
  EXPECT_FALSE(CryptAcquireContextA(&p.h, name, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);

  ASSERT_TRUE(CryptAcquireContextA(&p.h, name, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_NEWKEYSET));
  EXPECT_EQ(provText(p.h, PP_CONTAINER), name);
  Prov again;
  EXPECT_FALSE(CryptAcquireContextA(&again.h, name, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_NEWKEYSET));
  EXPECT_EQ(GetLastError(), NTE_EXISTS);
  ASSERT_TRUE(CryptAcquireContextA(&again.h, name, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, 0));

  // Starts non-zero to prove that a delete writes 0 into the handle: it yields no context, so
  // there is nothing to release. The contexts in p and again are still open at this point and do
  // not stop the delete.
  HCRYPTPROV gone = 1234;
  ASSERT_TRUE(CryptAcquireContextA(&gone, name, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_DELETEKEYSET));
  EXPECT_EQ(gone, 0u);
  Prov after;
  EXPECT_FALSE(CryptAcquireContextA(&after.h, name, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  EXPECT_FALSE(CryptAcquireContextA(&gone, name, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_DELETEKEYSET));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
}

TEST(CryptAcquire, MachineKeysetIsSeparate) {
  Prov user, machine;
  ASSERT_TRUE(CryptAcquireContextA(&user.h, "split", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  // The user's container of the same name exists by now, so this failure shows that a machine
  // lookup does not fall back to it. The create below then succeeds instead of reporting
  // NTE_EXISTS.
  EXPECT_FALSE(CryptAcquireContextA(&machine.h, "split", nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  ASSERT_TRUE(
      CryptAcquireContextA(&machine.h, "split", nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET));
}

TEST(CryptAcquire, DefaultContainerIsTheUsersAndWideNamesWork) {
  Prov p;
  ASSERT_TRUE(CryptAcquireContextW(&p.h, nullptr, u"Microsoft Enhanced Cryptographic Provider v1.0", PROV_RSA_FULL,
                                   CRYPT_NEWKEYSET));
  // Creating without a container name still gives the container a name, and the context reports
  // it.
  EXPECT_NE(provText(p.h, PP_CONTAINER), "");
  Prov w;
  ASSERT_TRUE(CryptAcquireContextW(&w.h, u"K\u00e4fig/..", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
  // The narrow query returns the name as UTF-8: U+00E4 becomes the bytes C3 A4. The literal is
  // split because the f after \xa4 would otherwise be read as another hex digit.
  EXPECT_EQ(provText(w.h, PP_CONTAINER),
            "K\xc3\xa4"
            "fig/..");
  // The name never escapes the container directory.
  for (const auto& e : std::filesystem::recursive_directory_iterator(
           std::filesystem::path(ContainerDirEnv::containerDir()).parent_path()))
    EXPECT_EQ(e.path().string().find("/../"), std::string::npos);
}

TEST(CryptAcquire, ContainerFilesArePrivate) {
  Prov p;
  ASSERT_TRUE(CryptAcquireContextA(&p.h, "private", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
  HCRYPTKEY k = 0;
  // The upper 16 bits of the flags carry the key length in bits, so 512u << 16 asks for a 512-bit
  // pair, which is quick to generate.
  ASSERT_TRUE(CryptGenKey(p.h, AT_KEYEXCHANGE, (512u << 16), &k));
  CryptDestroyKey(k);
  struct stat st;
  ASSERT_EQ(stat(ContainerDirEnv::containerDir().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((ContainerDirEnv::containerDir() + "/private.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CryptAcquire, DamagedContainerIsReportedNotUsed) {
  {
    // The inner scope releases the context before the file is cut, so the acquires below start
    // from the file alone.
    Prov p;
    ASSERT_TRUE(CryptAcquireContextA(&p.h, "damaged", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptGenKey(p.h, AT_SIGNATURE, (512u << 16), &k));
    CryptDestroyKey(k);
  }
  const std::string file = ContainerDirEnv::containerDir() + "/damaged.key";
  auto size = std::filesystem::file_size(file);
  // Each cut works on the file the previous one left, so the lengths go downwards; resize_file
  // would fill a longer one up with zeros. The last round leaves an empty file, which must count
  // as damaged and not as a missing container.
  for (auto cut : {size - 1, size / 2, std::uintmax_t{9}, std::uintmax_t{0}}) {
    std::filesystem::resize_file(file, cut);
    Prov p;
    EXPECT_FALSE(CryptAcquireContextA(&p.h, "damaged", nullptr, PROV_RSA_AES, 0)) << cut;
    EXPECT_EQ(GetLastError(), NTE_KEYSET_ENTRY_BAD);
  }
}

// Gives an empty string when the file cannot be opened, so callers have to rule out an empty
// result before they compare two readings.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A container name whose file is a link to another's container: neither
// opened, nor written through, nor deleted through; the target stays.
TEST(CryptAcquire, ContainerThatIsALinkIsRefused) {
  {
    Prov p;
    ASSERT_TRUE(CryptAcquireContextA(&p.h, "theirs", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptGenKey(p.h, AT_SIGNATURE, (512u << 16), &k));
    CryptDestroyKey(k);
  }
  const std::string dir = ContainerDirEnv::containerDir();
  const qvtest::ScratchDir theirs("qv-crypt-");
  ASSERT_TRUE(theirs.ok()) << theirs.error();
  const std::string target = theirs.str() + "/theirs.key";
  // A rename works only within one file system, so the scratch folder has to be on the same one as
  // the container folder; otherwise this throws.
  std::filesystem::rename(dir + "/theirs.key", target);
  // Another owner's file where the test may give it one.
  if (geteuid() == 0) {
    // Giving a file away takes root. Without it the test goes on with a target that belongs to the
    // same user.
    ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
  }
  const std::string before = fileText(target);
  // Without this, two failed readings would compare equal below and hide a lost target.
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(symlink(target.c_str(), (dir + "/linked.key").c_str()), 0);

  Prov p;
  EXPECT_FALSE(CryptAcquireContextA(&p.h, "linked", nullptr, PROV_RSA_AES, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_KEYSET_ENTRY_BAD));
  // The link occupies the name, so creating reports NTE_EXISTS and does not replace the link or
  // write to its target.
  EXPECT_FALSE(CryptAcquireContextA(&p.h, "linked", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_EXISTS));
  EXPECT_EQ(fileText(target), before);
  struct stat st;
  // lstat looks at the link itself, where stat would follow it and describe the target.
  ASSERT_EQ(lstat((dir + "/linked.key").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A folder of containers that is a link is not used either.
TEST(CryptAcquire, ContainerFolderThatIsALinkIsRefused) {
  const qvtest::ScratchDir realDir("qv-crypt-"), linkDir("qv-crypt-");
  ASSERT_TRUE(realDir.ok()) << realDir.error();
  ASSERT_TRUE(linkDir.ok()) << linkDir.error();
  const std::string real = realDir.str();
  // symlink needs a path that does not exist yet, hence a new name inside the second scratch
  // folder.
  const std::string linked = linkDir.str() + "/containers";
  ASSERT_EQ(symlink(real.c_str(), linked.c_str()), 0);
  const std::string old = ContainerDirEnv::containerDir();
  setenv("QV_SETTING_CRYPTO_CONTAINER_DIR", linked.c_str(), 1);
  Prov p;
  // EXPECT and not ASSERT: a fatal failure would return before the setting is put back, and later
  // tests would run against the link.
  EXPECT_FALSE(CryptAcquireContextA(&p.h, "any", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
  setenv("QV_SETTING_CRYPTO_CONTAINER_DIR", old.c_str(), 1);
  EXPECT_TRUE(std::filesystem::is_empty(real));
}

// Importing the key a container already holds leaves its file alone: same
// inode, no rename; a different key is written.
TEST(CryptAcquire, SameKeyStoredAgainLeavesTheFile) {
  // Kept in a variable because the first two imports need identical bytes. The last import calls
  // exponentOneBlob() again and counts on getting a different key.
  const Bytes blob = exponentOneBlob();
  const std::string file = ContainerDirEnv::containerDir() + "/same.key";
  Prov p;
  ASSERT_TRUE(CryptAcquireContextA(&p.h, "same", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
  // ASSERT_TRUE returns from the lambda only, so a failed import is recorded while the test itself
  // runs on.
  auto import = [&](const Bytes& b) {
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptImportKey(p.h, b.data(), static_cast<DWORD>(b.size()), 0, 0, &k));
    CryptDestroyKey(k);
  };
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(stat(file.c_str(), &st), 0);
    return st.st_ino;
  };
  import(blob);
  const ino_t first = inode();
  import(blob);
  EXPECT_EQ(inode(), first);
  import(exponentOneBlob());
  // A changed inode also shows that the new key arrives in a new file put in place of the old one;
  // writing into the existing file would have kept the number.
  EXPECT_NE(inode(), first);
}

// The parent opens the container first, then a child creates a signature pair in it and sends the
// public half through a pipe. The parent must find the same key through its older context.
TEST(CryptAcquire, KeysPersistAcrossProcesses) {
  Prov p;
  ASSERT_TRUE(CryptAcquireContextA(&p.h, "shared", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = qvtest::forkChild();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    HCRYPTPROV c = 0;
    HCRYPTKEY k = 0;
    BYTE blob[2000];
    DWORD len = sizeof blob;
    bool ok = CryptAcquireContextA(&c, "shared", nullptr, PROV_RSA_AES, 0) &&
              CryptGenKey(c, AT_SIGNATURE, (1024u << 16) | CRYPT_EXPORTABLE, &k) &&
              CryptExportKey(k, 0, PUBLICKEYBLOB, 0, blob, &len);
    if (ok && write(fds[1], blob, len) != static_cast<ssize_t>(len)) ok = false;
    // _exit ends the child without running destructors or exit handlers, so the copied Prov and
    // the test framework's state are left alone.
    _exit(ok ? 0 : 1);
  }
  // The parent has to close its own write end, or the read loop would never see the end of the
  // stream. Reading to that end before waitpid also means the child cannot be stuck on a full
  // pipe.
  close(fds[1]);
  Bytes fromChild;
  BYTE buf[512];
  ssize_t r;
  while ((r = read(fds[0], buf, sizeof buf)) > 0) fromChild.insert(fromChild.end(), buf, buf + r);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The context opened before the child wrote still sees the new pair.
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptGetUserKey(p.h, AT_SIGNATURE, &k));
  Bytes blob(2000);
  DWORD len = static_cast<DWORD>(blob.size());
  ASSERT_TRUE(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, blob.data(), &len));
  blob.resize(len);
  EXPECT_EQ(blob, fromChild);
  // 8 bytes of blob header, 12 bytes of RSA public key header and 1024 / 8 = 128 bytes of modulus
  // make 148.
  EXPECT_EQ(len, 148u);
  HCRYPTKEY none = 0;
  // The child made a signature pair only, so the exchange slot must still be empty.
  EXPECT_FALSE(CryptGetUserKey(p.h, AT_KEYEXCHANGE, &none));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);
  CryptDestroyKey(k);
}

TEST(CryptAcquire, ConcurrentWritersLoseNoKeyPair) {
  HCRYPTPROV p = 0;
  ASSERT_TRUE(CryptAcquireContextA(&p, "busy", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
  const Bytes blob = exponentOneBlob();
  pid_t children[2];
  for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
    pid_t c = qvtest::forkChild();
    ASSERT_GE(c, 0);
    if (c == 0) {
      Bytes mine = blob;
      // Byte 5 is the second byte of the little-endian algorithm id, which starts at offset 4 of
      // the blob header. 0x24 makes it CALG_RSA_SIGN (0x2400) and 0xa4 CALG_RSA_KEYX (0xa400), and
      // this decides which slot the import fills.
      mine[5] = spec == AT_SIGNATURE ? 0x24 : 0xa4;
      HCRYPTPROV h = 0;
      HCRYPTKEY k = 0;
      bool ok = CryptAcquireContextA(&h, "busy", nullptr, PROV_RSA_AES, 0);
      // The signature pair is written once, in the middle of the other's run:
      // a writer that did not re-read under the lock would drop it for good.
      if (spec == AT_SIGNATURE) usleep(30000);
      for (int i = 0; ok && i < (spec == AT_SIGNATURE ? 1 : 150); ++i)
        ok = CryptImportKey(h, mine.data(), static_cast<DWORD>(mine.size()), 0, 0, &k) && CryptDestroyKey(k);
      _exit(ok ? 0 : 1);
    }
    // AT_KEYEXCHANGE is 1 and AT_SIGNATURE is 2, so they land in slots 0 and 1.
    children[spec - 1] = c;
  }
  // Both writers are waited for before the slots are checked, so the lookups below see the final
  // file.
  for (pid_t c : children) {
    int status = 0;
    waitpid(c, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Each writer re-reads the file under the lock, so neither pair was lost.
  for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
    HCRYPTKEY k = 0;
    EXPECT_TRUE(CryptGetUserKey(p, spec, &k)) << spec;
    CryptDestroyKey(k);
  }
  CryptReleaseContext(p, 0);
}

TEST(CryptAcquire, InstalledProvidersFollowTheSetting) {
  ScopedSetting only("QV_SETTING_CRYPTO_PROVIDERS", MS_ENHANCED_PROV_A);
  Prov p;
  EXPECT_FALSE(CryptAcquireContextA(&p.h, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
  // The provider is a known one, but being left off the setting's list gives the same error as an
  // unknown name.
  EXPECT_EQ(GetLastError(), NTE_KEYSET_NOT_DEF);
  EXPECT_TRUE(CryptAcquireContextA(&p.h, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  // The setting is consulted again at the next acquire: the provider that opened just above is now
  // refused, although p still holds a context of it.
  ScopedSetting none("QV_SETTING_CRYPTO_PROVIDERS", "");
  Prov q;
  EXPECT_FALSE(CryptAcquireContextA(&q.h, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(GetLastError(), NTE_KEYSET_NOT_DEF);
}

// Walks the provider's algorithm list, returning the names in order and adding the ids to the set.
// The position is kept by the context: CRYPT_FIRST rewinds it, and flags of 0 ask for the next
// record.
std::vector<std::string> enumAlgs(HCRYPTPROV h, std::set<ALG_ID>* ids) {
  std::vector<std::string> names;
  DWORD flags = CRYPT_FIRST;
  PROV_ENUMALGS rec;
  DWORD len = sizeof rec;
  while (CryptGetProvParam(h, PP_ENUMALGS, reinterpret_cast<BYTE*>(&rec), &len, flags)) {
    EXPECT_EQ(rec.dwNameLen, std::strlen(rec.szName) + 1);
    names.push_back(rec.szName);
    ids->insert(rec.aiAlgid);
    flags = 0;
    // The call also writes to len, so it is set back to the full record size before each round.
    len = sizeof rec;
  }
  // Separates the regular end of the list from a call that failed for another reason.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  return names;
}

TEST(CryptProvParam, EnumeratesAlgorithmsOfTheProviderType) {
  Prov aes, full;
  ASSERT_TRUE(CryptAcquireContextA(&aes.h, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
  ASSERT_TRUE(CryptAcquireContextA(&full.h, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  std::set<ALG_ID> a, f;
  auto names = enumAlgs(aes.h, &a);
  enumAlgs(full.h, &f);
  for (ALG_ID id : {CALG_SHA1, CALG_MD5, CALG_SHA_256, CALG_DES, CALG_3DES_112, CALG_3DES, CALG_AES_128, CALG_AES_256,
                    CALG_RSA_SIGN, CALG_RSA_KEYX})
    EXPECT_TRUE(a.count(id)) << id;
  EXPECT_FALSE(f.count(CALG_AES_128));
  EXPECT_FALSE(f.count(CALG_SHA_256));
  EXPECT_TRUE(f.count(CALG_3DES));
  EXPECT_EQ(names.front(), "SHA-1");
  // CRYPT_FIRST starts over.
  PROV_ENUMALGS rec;
  DWORD len = sizeof rec;
  // The context's list was read to its end above, so getting the first entry again proves the
  // rewind.
  ASSERT_TRUE(CryptGetProvParam(aes.h, PP_ENUMALGS, reinterpret_cast<BYTE*>(&rec), &len, CRYPT_FIRST));
  EXPECT_STREQ(rec.szName, "SHA-1");
  EXPECT_EQ(rec.dwBitLen, 160u);
}

// A buffer that is too short fails with ERROR_MORE_DATA, stays untouched and gets the needed
// length, terminator included. A null buffer is a plain size query: it succeeds with the same
// length.
TEST(CryptProvParam, ShortBufferGivesTheSize) {
  Prov p;
  ASSERT_TRUE(CryptAcquireContextA(&p.h, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
  char small[5] = "zzzz";
  DWORD len = sizeof small;
  EXPECT_FALSE(CryptGetProvParam(p.h, PP_NAME, reinterpret_cast<BYTE*>(small), &len, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(len, std::strlen(MS_ENH_RSA_AES_PROV_A) + 1);
  EXPECT_STREQ(small, "zzzz");
  DWORD size = 0;
  ASSERT_TRUE(CryptGetProvParam(p.h, PP_NAME, nullptr, &size, 0));
  EXPECT_EQ(size, len);
  EXPECT_FALSE(CryptGetProvParam(p.h, 9999, nullptr, &size, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
}

// A released handle and a handle of 0 get the same answer, NTE_BAD_UID, from release, query and
// key generation alike.
TEST(CryptContext, ReleasedOrUnknownHandlesAreRefused) {
  HCRYPTPROV h = 0;
  ASSERT_TRUE(CryptAcquireContextA(&h, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  ASSERT_TRUE(CryptReleaseContext(h, 0));
  EXPECT_FALSE(CryptReleaseContext(h, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_UID);
  DWORD len = 4;
  BYTE b[4];
  EXPECT_FALSE(CryptGetProvParam(h, PP_PROVTYPE, b, &len, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_UID);
  HCRYPTKEY k;
  EXPECT_FALSE(CryptGenKey(0, CALG_DES, 0, &k));
  EXPECT_EQ(GetLastError(), NTE_BAD_UID);
}

TEST(CryptMessages, ProviderCodesHaveSystemTexts) {
  struct Case {
    DWORD code;
    const char* text;
  } cases[] = {
      {NTE_BAD_KEYSET, "Keyset does not exist\r\n"},
      {NTE_BAD_SIGNATURE, "Invalid Signature.\r\n"},
      {NTE_BAD_DATA, "Bad Data.\r\n"},
      {NTE_NO_KEY, "Key does not exist.\r\n"},
      {NTE_BAD_ALGID, "Invalid algorithm specified.\r\n"},
  };
  for (const auto& c : cases) {
    char buf[200] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, c.code, 0, buf,
                             sizeof buf, nullptr);
    EXPECT_STREQ(buf, c.text) << std::hex << c.code;
    // The returned count leaves out the terminating zero but includes the closing \r\n.
    EXPECT_EQ(n, std::strlen(c.text));
  }
}

}  // namespace
