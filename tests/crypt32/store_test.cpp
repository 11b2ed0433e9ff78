/*
 * Checks the certificate store functions of the Win32 crypto API together with the files that back
 * them. The stores are files in one folder shared by the tests, so a test that depends on a
 * store's contents empties or overwrites it first. Fixtures become contexts through load, and
 * subjects turns an open store into a list of names, so that order and duplicates are compared in
 * one step. Several tests close a store and open it again, which shows that the state came from
 * disk and not from the handle.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "crypt32/cert_fixture.h"

using namespace certfix;

namespace {

// The variable must be set before this is called: getenv returns null for an unset one, and a
// std::string can't be built from null.
std::string storeDir() { return getenv("QV_SETTING_CRYPTO_STORE_DIR"); }

PCCERT_CONTEXT load(const char* rel) {
  // The new context has its own copy of the encoded bytes, so der may end with this function. The
  // caller frees the context.
  const Bytes der = pemDer(rel);
  return CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
}

std::vector<std::string> subjects(HCERTSTORE s) {
  std::vector<std::string> out;
  PCCERT_CONTEXT c = nullptr;
  // Each call releases the context passed in and returns the next one, so nothing is left to free
  // when the loop ends with null.
  while ((c = CertEnumCertificatesInStore(s, c)) != nullptr) {
    char buf[256];
    CertGetNameStringA(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buf, sizeof buf);
    out.push_back(buf);
  }
  return out;
}

void wipe(const char* name) {
  HCERTSTORE s = CertOpenSystemStoreA(0, name);
  ASSERT_NE(s, nullptr);
  // Deleting releases the context, so it can't be handed back to the enumeration; each round
  // starts again at null and takes whatever is first now. A failed ASSERT leaves only this helper,
  // not the test that called it.
  PCCERT_CONTEXT c;
  while ((c = CertEnumCertificatesInStore(s, nullptr)) != nullptr) ASSERT_TRUE(CertDeleteCertificateFromStore(c));
  CertCloseStore(s, 0);
}

TEST(Store, KeepsOrderCopiesAndPropertiesAcrossOpens) {
  wipe("MY");
  PCCERT_CONTEXT a = load("piv-golden/piv-auth.crt");
  PCCERT_CONTEXT b = load("piv-ca/root-ca.crt");
  char16_t container[] = u"key_contain_100";
  // The empty u"" in front makes the joined literal a char16_t string, although the macro itself
  // is a narrow one.
  char16_t prov[] = u"" MS_ENHANCED_PROV_A;
  CRYPT_KEY_PROV_INFO info{container, prov, PROV_RSA_FULL, 0, 0, nullptr, AT_SIGNATURE};
  ASSERT_TRUE(CertSetCertificateContextProperty(b, CERT_KEY_PROV_INFO_PROP_ID, 1, &info));
  {
    HCERTSTORE s = CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(CertAddCertificateContextToStore(s, b, CERT_STORE_ADD_ALWAYS, nullptr));
    ASSERT_TRUE(CertAddCertificateContextToStore(s, a, CERT_STORE_ADD_ALWAYS, nullptr));
    ASSERT_TRUE(CertAddCertificateContextToStore(s, b, CERT_STORE_ADD_ALWAYS, nullptr));  // twice: two copies
    // Cleared so that the code read below can only come from the refused add.
    SetLastError(0);
    EXPECT_FALSE(CertAddCertificateContextToStore(s, a, CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);
    CertCloseStore(s, 0);
  }
  CertFreeCertificateContext(a);
  CertFreeCertificateContext(b);

  HCERTSTORE s = CertOpenSystemStoreA(0, "my");  // names are case-blind
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(subjects(s),
            (std::vector<std::string>{"ICAM Test Card Root CA", "ICAM PIV Authentication", "ICAM Test Card Root CA"}));
  PCCERT_CONTEXT first = CertEnumCertificatesInStore(s, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->hCertStore, s);
  DWORD n = 0;
  ASSERT_TRUE(CertGetCertificateContextProperty(first, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n));
  // Slots of pointer size give the structure its alignment, and the extra one covers the
  // division's remainder: with 8-byte pointers, n = 100 gives 13 slots, 104 bytes. The strings lie
  // in the same block, so mem must outlive got.
  std::vector<void*> mem(n / sizeof(void*) + 1);
  auto* got = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(mem.data());
  ASSERT_TRUE(CertGetCertificateContextProperty(first, CERT_KEY_PROV_INFO_PROP_ID, got, &n));
  EXPECT_EQ(std::u16string(got->pwszContainerName), u"key_contain_100");
  EXPECT_EQ(std::u16string(got->pwszProvName), u"" MS_ENHANCED_PROV_A);
  EXPECT_EQ(got->dwKeySpec, static_cast<DWORD>(AT_SIGNATURE));
  EXPECT_EQ(got->dwProvType, static_cast<DWORD>(PROV_RSA_FULL));

  // Deleting the first leaves the other two in their order; the call
  // releases the caller's reference.
  EXPECT_TRUE(CertDeleteCertificateFromStore(first));
  EXPECT_EQ(subjects(s), (std::vector<std::string>{"ICAM PIV Authentication", "ICAM Test Card Root CA"}));
  CertCloseStore(s, 0);
  s = CertOpenSystemStoreA(0, "MY");
  EXPECT_EQ(subjects(s).size(), 2u);
  CertCloseStore(s, 0);

  // Only the owner may enter the folder or read a store. The file carries the store's name in
  // upper case.
  struct stat st;
  ASSERT_EQ(stat(storeDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((storeDir() + "/MY.store").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Deleting during a walk: the walk goes on with the next certificate.
TEST(Store, DeletingWhileWalking) {
  wipe("Walk");
  HCERTSTORE s = CertOpenSystemStoreA(0, "Walk");
  for (const char* f :
       {"piv-ca/root-ca.crt", "piv-golden/piv-auth.crt", "piv-ca/root-ca.crt", "piv-ca/signing-ca.crt"}) {
    PCCERT_CONTEXT c = load(f);
    ASSERT_TRUE(CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_ALWAYS, nullptr));
    CertFreeCertificateContext(c);
  }
  int seen = 0;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(s, c)) != nullptr) {
    ++seen;
    char name[128];
    CertGetNameStringA(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof name);
    if (std::string(name) == "ICAM Test Card Root CA") {
      // The delete releases the reference it is given and the next enumeration step releases c, so
      // each needs one of its own. Without the duplicate the walk would go on from a released
      // context.
      ASSERT_TRUE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(c)));
    }
  }
  EXPECT_EQ(seen, 4);
  EXPECT_EQ(subjects(s), (std::vector<std::string>{"ICAM PIV Authentication", "ICAM Test Card Signing CA"}));
  CertCloseStore(s, 0);
}

TEST(Store, ContextsOutliveTheirStoreHandle) {
  wipe("Keep");
  HCERTSTORE s = CertOpenSystemStoreA(0, "Keep");
  PCCERT_CONTEXT a = load("piv-golden/key-mgmt.crt");
  // Receives a reference to the store's copy, which the test must free itself, here after the
  // store handle is closed.
  PCCERT_CONTEXT added = nullptr;
  ASSERT_TRUE(CertAddCertificateContextToStore(s, a, CERT_STORE_ADD_ALWAYS, &added));
  ASSERT_NE(added, nullptr);
  EXPECT_NE(added, a);  // the store keeps its own copy
  CertFreeCertificateContext(a);
  CertCloseStore(s, 0);
  EXPECT_EQ(added->cbCertEncoded, pemDer("piv-golden/key-mgmt.crt").size());
  CertFreeCertificateContext(added);
}

TEST(Store, TypedNamesStayInsideTheFolder) {
  // Names with path separators, parent folders, a leading dot, spaces and UTF-8 letters: each must
  // open and take a certificate.
  const char* names[] = {"../escape", "a/b", "..", ".hidden", "name with spaces", "\xc3\xa9t\xc3\xa9"};
  for (const char* n : names) {
    HCERTSTORE s = CertOpenSystemStoreA(0, n);
    ASSERT_NE(s, nullptr) << n;
    PCCERT_CONTEXT a = load("piv-ca/root-ca.crt");
    ASSERT_TRUE(CertAddCertificateContextToStore(s, a, CERT_STORE_ADD_ALWAYS, nullptr)) << n;
    CertFreeCertificateContext(a);
    CertCloseStore(s, 0);
  }
  const std::filesystem::path dir = storeDir();
  // The walk is recursive, so a subfolder made from "a/b" would show up as an entry that is not a
  // regular file.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    EXPECT_TRUE(e.is_regular_file()) << e.path();
    EXPECT_EQ(e.path().parent_path(), dir) << e.path();
    const std::string file = e.path().filename().string();
    EXPECT_TRUE(file == ".lock" || (file[0] != '.' && file.ends_with(".store"))) << file;
  }
  // "../escape" joined to the folder unchanged would have put its file here, one level up.
  for (const auto& e : std::filesystem::directory_iterator(dir.parent_path()))
    EXPECT_TRUE(e.path().filename() == "stores" || e.path().filename() == "containers") << e.path();
  EXPECT_FALSE(std::filesystem::exists(dir.parent_path() / "escape.store"));
}

// Another process changed the file after this one opened the store: a change
// here fails instead of writing over theirs.
TEST(Store, ChangeOnDiskIsNotOverwritten) {
  wipe("Shared");
  HCERTSTORE s = CertOpenSystemStoreA(0, "Shared");
  ASSERT_NE(s, nullptr);
  PCCERT_CONTEXT a = load("piv-ca/root-ca.crt");
  ASSERT_TRUE(CertAddCertificateContextToStore(s, a, CERT_STORE_ADD_ALWAYS, nullptr));
  const std::string path = storeDir() + "/SHARED.store";
  std::string theirs = readText(path);
  // The first 8 bytes are the file header, so only the records after it are appended: header, R
  // becomes header, R, R.
  theirs += theirs.substr(8);  // their copy now holds the certificate twice
  writeFile(path, Bytes(theirs.begin(), theirs.end()));
  SetLastError(0);
  EXPECT_FALSE(CertAddCertificateContextToStore(s, a, CERT_STORE_ADD_ALWAYS, nullptr));
  EXPECT_EQ(GetLastError(), CRYPT_E_FILE_ERROR);
  EXPECT_EQ(readText(path), theirs);
  // The refused add must not stay in the open handle's list either.
  EXPECT_EQ(subjects(s).size(), 1u);
  CertCloseStore(s, 0);
  // Opened again, the store shows their state and takes changes.
  s = CertOpenSystemStoreA(0, "Shared");
  EXPECT_EQ(subjects(s).size(), 2u);
  EXPECT_TRUE(CertAddCertificateContextToStore(s, a, CERT_STORE_ADD_ALWAYS, nullptr));
  EXPECT_EQ(subjects(s).size(), 3u);
  CertCloseStore(s, 0);
  CertFreeCertificateContext(a);
}

TEST(Store, DamagedFileFailsToOpenAndIsKept) {
  const std::string path = storeDir() + "/DAMAGED.store";
  // The file is written directly, with no store opened first that could have made the folder.
  std::filesystem::create_directories(storeDir());
  struct Case {
    const char* what;
    Bytes bytes;
  };
  Bytes good = {'Q', 'V', 'C', 'S', 1, 0, 0, 0};
  const Bytes der = pemDer("piv-ca/root-ca.crt");
  Bytes truncated = good;
  const DWORD len = static_cast<DWORD>(der.size());
  // The record's length, low byte first: 1000 is E8 03 00 00. The two zeros hold only for a
  // certificate below 65536 bytes. The full length is promised, but just 100 bytes follow.
  truncated.insert(truncated.end(), {static_cast<BYTE>(len), static_cast<BYTE>(len >> 8), 0, 0});
  truncated.insert(truncated.end(), der.begin(), der.begin() + 100);
  const Case cases[] = {{"not a store", {'h', 'e', 'l', 'l', 'o'}}, {"cut certificate", truncated}};
  for (const Case& k : cases) {
    writeFile(path, k.bytes);
    SetLastError(0);
    EXPECT_EQ(CertOpenSystemStoreA(0, "damaged"), nullptr) << k.what;
    EXPECT_EQ(GetLastError(), CRYPT_E_FILE_ERROR) << k.what;
    const std::string kept = readText(path);
    EXPECT_EQ(Bytes(kept.begin(), kept.end()), k.bytes) << k.what;
  }
  std::filesystem::remove(path);
}

}  // namespace
