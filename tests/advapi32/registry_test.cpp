// Keys and values: round trips in both text forms, case, sizes, listing,
// deletion, bad input and volatile keys across a simulated reboot.
#include <cstring>
#include <thread>
#include <vector>

#include "advapi32/reg_fixture.h"
#include "qv/settings.h"

namespace {

// Copies the UTF-16 code units as raw bytes, because the registry calls count string data in
// bytes. The vector starts zeroed and memcpy fills only the text, so the two spare bytes are the
// terminator. "Card printer" has 12 units and gives 26 bytes.
std::vector<BYTE> bytesOf(std::u16string_view s, bool terminator = true) {
  std::vector<BYTE> out((s.size() + (terminator ? 1 : 0)) * 2, 0);
  std::memcpy(out.data(), s.data(), s.size() * 2);
  return out;
}

}  // namespace

// Takes each case through the same steps: write, ask for type and size alone, read into an exact
// fit, then read with one byte too few. The sizes run from nothing to a million bytes.
TEST_F(RegistryTest, ValuesRoundTripWithSizesAndShortBuffers) {
  struct Case {
    const char16_t* name;
    DWORD type;
    std::vector<BYTE> data;
  };
  // The empty name is the key's default value. The multi-string needs its explicit length of 5, as
  // its first NUL would otherwise end it. With the terminator from bytesOf it becomes a, NUL, b,
  // c, NUL, NUL: 12 bytes, with the double NUL that closes such a list.
  const Case cases[] = {
      {u"Text", REG_SZ, bytesOf(u"Card printer")},
      {u"", REG_SZ, bytesOf(u"default value")},
      {u"Number", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
      {u"Blob", REG_BINARY, {0, 1, 2, 0xFF, 0, 7}},
      {u"Empty", REG_BINARY, {}},
      {u"Multi", REG_MULTI_SZ, bytesOf(std::u16string(u"a\0bc\0", 5))},
      {u"Big", REG_BINARY, std::vector<BYTE>(70000, 0xA5)},
      {u"Largest", REG_BINARY, std::vector<BYTE>(1000000, 0x5A)},
  };
  HKEY k = create(HKEY_LOCAL_MACHINE, u"Software\\Values");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    ASSERT_EQ(RegSetValueExW(k, c.name, 0, c.type, c.data.data(), DWORD(c.data.size())), ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    // With no data pointer the call reports only type and size, and succeeds although size comes
    // in as 0.
    ASSERT_EQ(RegQueryValueExW(k, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.data.size());
    // Guard bytes after the buffer must survive every read.
    std::vector<BYTE> buf(c.data.size() + 8, 0xEE);
    // Announces the exact data size and not the eight spare bytes, so the read must accept a
    // perfect fit and leave the first spare byte at 0xEE. The empty value passes a size of 0 here
    // and must still succeed.
    size = DWORD(c.data.size());
    ASSERT_EQ(RegQueryValueExW(k, c.name, nullptr, &type, buf.data(), &size), ERROR_SUCCESS);
    EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), buf.begin()));
    EXPECT_EQ(buf[c.data.size()], 0xEE);
    // The empty value cannot be one byte short: its size minus 1 would wrap round to a huge count.
    if (!c.data.empty()) {
      std::vector<BYTE> small(c.data.size() + 4, 0xEE);
      size = DWORD(c.data.size() - 1);
      // Cleared so that the check below proves the failing call itself wrote the type. That call
      // must also give the full size and stay within the announced room: for the four-byte number
      // it may use three bytes, so small[3] keeps 0xEE.
      type = 0;
      EXPECT_EQ(RegQueryValueExW(k, c.name, nullptr, &type, small.data(), &size), ERROR_MORE_DATA);
      EXPECT_EQ(size, c.data.size());
      EXPECT_EQ(type, c.type);
      EXPECT_EQ(small[c.data.size() - 1], 0xEE);
    }
  }
  // A second write replaces the value, type included.
  ASSERT_EQ(setDword(k, u"Text", 9), ERROR_SUCCESS);
  // The old string took 26 bytes and would not fit the four that getDword offers, so reading 9
  // shows that its data is gone.
  EXPECT_EQ(getDword(k, u"Text"), 9u);
  ASSERT_EQ(RegDeleteValueW(k, u"Number"), ERROR_SUCCESS);
  // With every output pointer null, the query is a plain test of whether the value exists.
  EXPECT_EQ(RegQueryValueExW(k, u"Number", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueW(k, u"Number"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
}

// Writes through the narrow calls and reads through the wide ones, then the narrow ones again.
// Byte 0xE9 has to arrive as U+00E9 in key names and string data alike, while binary data passes
// through untouched.
TEST_F(RegistryTest, NarrowFormsConvertNamesAndStrings) {
  HKEY a = nullptr;
  DWORD disp = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Caf\xE9", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &a, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  const char text[] = "r\xE9sum\xE9";  // 6 characters and the terminator
  // The size counts the terminator, so 7 bytes go in. The hex escape in the text ends where it
  // should only because the s after it is no hex digit.
  ASSERT_EQ(RegSetValueExA(a, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), ERROR_SUCCESS);
  DWORD raw = 0x01020304;
  ASSERT_EQ(RegSetValueExA(a, "Raw", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&raw), 4), ERROR_SUCCESS);

  HKEY w = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Caf\u00E9", 0, KEY_READ, &w), ERROR_SUCCESS);
  char16_t wide[16] = {};
  DWORD size = sizeof wide, type = 0;
  ASSERT_EQ(RegQueryValueExW(w, u"Name", nullptr, &type, reinterpret_cast<BYTE*>(wide), &size), ERROR_SUCCESS);
  // Seven characters with the terminator, at two bytes each.
  EXPECT_EQ(size, 14u);
  EXPECT_EQ(std::u16string(wide), u"r\u00E9sum\u00E9");

  char narrow[16] = {};
  // Three bytes are too few for the seven needed. The size reported back must be in narrow bytes,
  // 7, and not the 14 that the wide call gives for the same value.
  size = 3;
  EXPECT_EQ(RegQueryValueExA(a, "Name", nullptr, &type, reinterpret_cast<BYTE*>(narrow), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, sizeof text);
  size = sizeof narrow;
  ASSERT_EQ(RegQueryValueExA(a, "Name", nullptr, &type, reinterpret_cast<BYTE*>(narrow), &size), ERROR_SUCCESS);
  EXPECT_EQ(size, sizeof text);
  EXPECT_STREQ(narrow, text);
  DWORD back = 0;
  size = 4;
  ASSERT_EQ(RegQueryValueExA(a, "Raw", nullptr, &type, reinterpret_cast<BYTE*>(&back), &size), ERROR_SUCCESS);
  EXPECT_EQ(back, raw);
  ASSERT_EQ(RegDeleteValueA(a, "Raw"), ERROR_SUCCESS);
  RegCloseKey(a);
  RegCloseKey(w);
  // 0xC9 is the capital of 0xE9, so ignoring case must reach beyond ASCII. The key still holds a
  // value, which does not prevent its deletion; only subkeys do.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\CAF\xC9"), ERROR_SUCCESS);
}

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheirSpelling) {
  HKEY k = create(HKEY_LOCAL_MACHINE, u"Software\\Quorvelan\\\u00C4rger");
  ASSERT_EQ(setDword(k, u"MixedCase", 1), ERROR_SUCCESS);
  ASSERT_EQ(setDword(k, u"mixedcase", 2), ERROR_SUCCESS);  // the same value
  RegCloseKey(k);

  HKEY again = nullptr;
  DWORD disp = 0;
  // Creating a path that differs only in case must open the existing key. The disposition is what
  // tells the two outcomes apart.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\quorvelan\\\u00E4RGER", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &again, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  EXPECT_EQ(getDword(again, u"MIXEDCASE"), 2u);
  char16_t name[64];
  // On entry this is the room in characters, terminator included; on return it is the length
  // without it. That is why the string is built from name and cch.
  DWORD cch = 64;
  // The second write changed the data to 2 but keeps the spelling of the first.
  ASSERT_EQ(RegEnumValueW(again, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name, cch), u"MixedCase");
  // The previous call left 9 in cch, so the room is set again within the argument. Having no item
  // at index 1 proves that both writes went to one value.
  EXPECT_EQ(RegEnumValueW(again, 1, name, &(cch = 64), nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  RegCloseKey(again);

  HKEY parent = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\QUORVELAN", 0, KEY_READ, &parent), ERROR_SUCCESS);
  cch = 64;
  ASSERT_EQ(RegEnumKeyExW(parent, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name, cch), u"\u00C4rger");
  RegCloseKey(parent);
}

TEST_F(RegistryTest, EnumerationIsOrderedAndReportsShortBuffers) {
  HKEY k = create(HKEY_CURRENT_USER, u"List");
  // Closing a handle leaves its key in place. The keys are made out of order, so the list below
  // shows sorting by name and not by creation.
  for (const char16_t* n : {u"beta", u"Alpha", u"gamma"}) RegCloseKey(create(k, n));
  ASSERT_EQ(setDword(k, u"v2", 2), ERROR_SUCCESS);
  ASSERT_EQ(setDword(k, u"V1", 1), ERROR_SUCCESS);

  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    char16_t name[32];
    DWORD cch = 32;
    // Both name and cch are fresh in each round, since the call overwrites cch with the length. An
    // unexpected error ends the test here, where the loop would otherwise never stop.
    LONG err = RegEnumKeyExW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (err == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(err, ERROR_SUCCESS);
    names.emplace_back(name, cch);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma"}));

  char16_t tiny[5];
  DWORD cch = 5;  // "Alpha" needs 6 with its terminator
  EXPECT_EQ(RegEnumKeyExW(k, 0, tiny, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

  char16_t vname[8];
  // Two bytes are too few for a DWORD, so the call must fail and raise cb to 4. Both counts are
  // set again before the retry because they are outputs too.
  DWORD vcch = 8, type = 0, v = 0, cb = 2;
  EXPECT_EQ(RegEnumValueW(k, 0, vname, &vcch, nullptr, &type, reinterpret_cast<BYTE*>(&v), &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 4u);
  vcch = 8, cb = 4;
  ASSERT_EQ(RegEnumValueW(k, 0, vname, &vcch, nullptr, &type, reinterpret_cast<BYTE*>(&v), &cb), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(vname, vcch), u"V1");
  EXPECT_EQ(v, 1u);

  DWORD subKeys = 0, maxSub = 0, values = 0, maxName = 0, maxData = 0;
  FILETIME ft{};
  // The longest names are counted in characters without a terminator: 5 for "Alpha" or "gamma", 2
  // for "V1" or "v2". The largest data is counted in bytes.
  ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &values, &maxName, &maxData,
                             nullptr, &ft),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 3u);
  EXPECT_EQ(maxSub, 5u);
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(maxName, 2u);
  EXPECT_EQ(maxData, 4u);
  // FILETIME counts 100 ns steps from 1601 and its low half wraps about every 429 seconds, so a
  // real time has a high half that is not zero.
  EXPECT_NE(ft.dwHighDateTime, 0u);

  char aname[8];
  DWORD acch = 8;
  ASSERT_EQ(RegEnumKeyExA(k, 2, aname, &acch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(aname, "gamma");
  RegCloseKey(k);
}

TEST_F(RegistryTest, DeletingKeys) {
  // Creates the missing parents too, so Del and Del\A exist although only the handle to B is
  // returned.
  HKEY top = create(HKEY_LOCAL_MACHINE, u"Del\\A\\B");
  RegCloseKey(top);
  HKEY a = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Del\\A", 0, KEY_ALL_ACCESS, &a), ERROR_SUCCESS);
  // A key with subkeys stays.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Del\\A"), ERROR_ACCESS_DENIED);
  // The path is relative to the open handle. With B gone, A has no subkeys left and can be deleted
  // while a is still open.
  ASSERT_EQ(RegDeleteKeyW(a, u"B"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(a, u"B"), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Del\\A"), ERROR_SUCCESS);
  // The open handle now names a deleted key.
  EXPECT_EQ(setDword(a, u"x", 1), ERROR_KEY_DELETED);
  EXPECT_EQ(RegQueryValueExW(a, u"x", nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  HKEY sub = nullptr;
  EXPECT_EQ(RegCreateKeyExW(a, u"C", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr), ERROR_KEY_DELETED);
  // A handle to a deleted key refuses work but must still be closed, and closing it succeeds.
  EXPECT_EQ(RegCloseKey(a), ERROR_SUCCESS);

  HKEY t = create(HKEY_LOCAL_MACHINE, u"Tree\\x\\y\\z");
  ASSERT_EQ(setDword(t, u"deep", 1), ERROR_SUCCESS);
  RegCloseKey(t);
  // Opens the Tree key that the deeper create made on its way, since creating an existing key only
  // opens it.
  HKEY tree = create(HKEY_LOCAL_MACHINE, u"Tree");
  ASSERT_EQ(setDword(tree, u"top", 1), ERROR_SUCCESS);
  // Without a sub path the key stays, emptied.
  ASSERT_EQ(RegDeleteTreeW(tree, nullptr), ERROR_SUCCESS);
  // Starts at 9 so that the zeros below must come from the call.
  DWORD subKeys = 9, values = 9;
  ASSERT_EQ(RegQueryInfoKeyW(tree, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 0u);
  EXPECT_EQ(values, 0u);
  RegCloseKey(tree);
  // With a sub path the named key goes as well, unlike the call with a null path above.
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Tree"), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Tree", 0, KEY_READ, &t), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, BadInputIsRefusedClearly) {
  HKEY k = create(HKEY_LOCAL_MACHINE, u"Input");
  HKEY out = nullptr;
  // One character more than the 255 a key name may have.
  std::u16string longName(256, u'n');
  struct Case {
    const char* what;
    LONG got;
    LONG want;
  };
  DWORD size = 4;
  BYTE buf[4];
  HKEY closed = create(HKEY_LOCAL_MACHINE, u"Input\\Closed");
  RegCloseKey(closed);
  // The calls run in order while the array is being filled, and the loop afterwards only compares.
  // One wrong result therefore does not hide the rest. "Data without size" asks for a value that
  // does not exist, so its expected error also shows that arguments are checked before the lookup.
  const Case cases[] = {
      {"no result pointer", RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Input", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER},
      {"leading backslash", RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\Input", 0, KEY_READ, &out), ERROR_BAD_PATHNAME},
      {"empty component", RegCreateKeyExW(k, u"a\\\\b", 0, nullptr, 0, KEY_READ, nullptr, &out, nullptr),
       ERROR_BAD_PATHNAME},
      {"name too long", RegCreateKeyExW(k, longName.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &out, nullptr),
       ERROR_BAD_PATHNAME},
      {"unknown handle", RegSetValueExW(reinterpret_cast<HKEY>(&size), u"v", 0, REG_BINARY, buf, 1),
       ERROR_INVALID_HANDLE},
      {"closed handle", RegQueryValueExW(closed, u"v", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE},
      {"closing twice", RegCloseKey(closed), ERROR_INVALID_HANDLE},
      {"data without size", RegQueryValueExW(k, u"v", nullptr, nullptr, buf, nullptr), ERROR_INVALID_PARAMETER},
      {"size without data", RegSetValueExW(k, u"v", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER},
      {"unknown options", RegCreateKeyExW(k, u"x", 0, nullptr, 0x100, KEY_READ, nullptr, &out, nullptr),
       ERROR_INVALID_PARAMETER},
      {"root cannot go", RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED},
      {"no notify filter", RegNotifyChangeKeyValue(k, FALSE, 0, nullptr, TRUE), ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // A handle only does what it was opened for.
  HKEY ro = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Input", 0, KEY_READ, &ro), ERROR_SUCCESS);
  EXPECT_EQ(setDword(ro, u"v", 1), ERROR_ACCESS_DENIED);
  // No value v was ever stored, so access denied instead of file not found shows that the handle's
  // rights are checked first. The query through wo relies on the same order.
  EXPECT_EQ(RegDeleteValueW(ro, u"v"), ERROR_ACCESS_DENIED);
  HKEY wo = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Input", 0, KEY_SET_VALUE, &wo), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(wo, u"v", nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
  // KEY_SET_VALUE does not include the right to be notified. The filter and event are supplied so
  // that the missing right is what remains to be refused.
  EXPECT_EQ(
      RegNotifyChangeKeyValue(wo, FALSE, REG_NOTIFY_CHANGE_NAME, CreateEventW(nullptr, TRUE, FALSE, nullptr), TRUE),
      ERROR_ACCESS_DENIED);
  RegCloseKey(ro);
  RegCloseKey(wo);
  RegCloseKey(k);
}

TEST_F(RegistryTest, EmptySubPathOpensTheSameKeyAgain) {
  HKEY k = create(HKEY_LOCAL_MACHINE, u"Same");
  ASSERT_EQ(setDword(k, u"v", 5), ERROR_SUCCESS);
  HKEY again = nullptr;
  ASSERT_EQ(RegOpenKeyExW(k, u"", 0, KEY_READ, &again), ERROR_SUCCESS);
  // Opening an empty path gives a second handle, not the same one. Closing k below must therefore
  // leave this one usable.
  EXPECT_NE(again, k);
  EXPECT_EQ(getDword(again, u"v"), 5u);
  RegCloseKey(k);
  EXPECT_EQ(getDword(again, u"v"), 5u);  // independent of the first handle
  RegCloseKey(again);
}

TEST_F(RegistryTest, VolatileKeysVanishAtTheNextBoot) {
  // State is made persistent first, so that it outlives the reboot when the volatile branch below
  // it goes.
  RegCloseKey(create(HKEY_LOCAL_MACHINE, u"State"));
  HKEY v = create(HKEY_LOCAL_MACHINE, u"State\\QAV\\PrinterStatus", REG_OPTION_VOLATILE);
  ASSERT_EQ(setDword(v, u"LM Loaded", 1), ERROR_SUCCESS);
  HKEY child = nullptr;
  // A persistent key under a volatile one would lose its parent at the next boot, so the create is
  // refused.
  EXPECT_EQ(
      RegCreateKeyExW(v, u"Persistent", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &child, nullptr),
      ERROR_CHILD_MUST_BE_VOLATILE);
  ASSERT_EQ(
      RegCreateKeyExW(v, u"ErrorStatus", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &child, nullptr),
      ERROR_SUCCESS);
  RegCloseKey(child);
  RegCloseKey(v);
  HKEY n = create(HKEY_LOCAL_MACHINE, u"State\\OptionStation\\Type");
  ASSERT_EQ(setDword(n, u"Option Station 1", 3), ERROR_SUCCESS);
  RegCloseKey(n);

  // Reopening the hive in the same boot keeps everything.
  setBoot("boot-1");
  HKEY k = nullptr;
  // Looks up the deepest volatile key, which can only be found if its volatile parents are still
  // there too.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"State\\QAV\\PrinterStatus\\ErrorStatus", 0, KEY_READ, &k),
            ERROR_SUCCESS);
  RegCloseKey(k);

  setBoot("boot-2");
  // QAV was never created by name, only as a missing parent of PrinterStatus. Its absence shows
  // that such parents take on the volatile option.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"State\\QAV", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"State\\OptionStation\\Type", 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(getDword(k, u"Option Station 1"), 3u);
  RegCloseKey(k);
  // The volatile tree is rebuilt by whoever comes first.
  HKEY rebuilt = nullptr;
  DWORD disp = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"State\\QAV\\PrinterStatus", 0, nullptr, REG_OPTION_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &rebuilt, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  LONG err = 0;
  // Only the error matters here. The key is new, so the value set before the reboot must not come
  // back with it.
  getDword(rebuilt, u"LM Loaded", &err);
  EXPECT_EQ(err, ERROR_FILE_NOT_FOUND);
  RegCloseKey(rebuilt);
}

TEST_F(RegistryTest, HivesAreSeparate) {
  HKEY m = create(HKEY_LOCAL_MACHINE, u"Where");
  ASSERT_EQ(setDword(m, u"hive", 1), ERROR_SUCCESS);
  RegCloseKey(m);
  HKEY u = nullptr;
  // The same path in the other roots must not find the key, so each root has its own contents.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Where", 0, KEY_READ, &u), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_CONFIG, u"Where", 0, KEY_READ, &u), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(qv::reg::hiveFile(HKEY_LOCAL_MACHINE), dir_ + "/machine.db");
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/machine.db"));
}

TEST_F(RegistryTest, ADamagedHiveIsReportedAndLeftAlone) {
  const std::string file = dir_ + "/machine.db";
  // Whatever its size, a file that is not a database is nobody's to make anew.
  const struct {
    const char* what;
    // A std::string, since the contents hold NULs; the explicit length of 16 keeps the one that
    // ends the signature. The last case adds 84 zero bytes and makes 100, the size of an SQLite
    // file header, with nothing after it.
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"a few bytes", "QV"},
      {"junk", std::string(5000, 'Q')},
      {"a database's signature alone", std::string("SQLite format 3\0", 16)},
      {"a header and no pages", std::string("SQLite format 3\0", 16) + std::string(84, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A server left from the previous round still holds the hive file, so it must end before the
    // file is overwritten. The next registry call then starts a new server, which meets the
    // damaged file. In the first round there may be no server to end.
    releaseHivesIfServed();
    {
      FILE* f = fopen(file.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      fwrite(c.bytes.data(), 1, c.bytes.size(), f);
      fclose(f);
    }
    HKEY k = nullptr;
    // Create is tried as well as open, because it is the call that might be tempted to make a new
    // database over the file.
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Any", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Any", 0, KEY_READ, &k), ERROR_REGISTRY_CORRUPT);
    FILE* f = fopen(file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Larger than the longest case of 5000 bytes, so the comparison also notices a file that has
    // grown.
    std::string back(6000, '\0');
    back.resize(fread(back.data(), 1, back.size(), f));
    fclose(f);
    EXPECT_EQ(back, c.bytes);
    // Another process hears the same from the server.
    EXPECT_EQ(inChild([] {
                // The child reports through its exit status: 0 for the expected error, 1 for
                // anything else.
                HKEY other = nullptr;
                return RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Any", 0, KEY_READ, &other) == ERROR_REGISTRY_CORRUPT ? 0 : 1;
              }),
              0);
    // The other hives are unaffected.
    HKEY u = create(HKEY_CURRENT_USER, u"Fine");
    EXPECT_NE(u, nullptr);
    RegCloseKey(u);
  }
  // Only a missing file is made.
  releaseHivesIfServed();
  // Succeeds only if the damaged file is still there, so this also checks that nobody removed it.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  HKEY made = create(HKEY_LOCAL_MACHINE, u"Any");
  EXPECT_NE(made, nullptr);
  RegCloseKey(made);
}

TEST_F(RegistryTest, AHandleOpenedBeforeForkWorksInTheChild) {
  HKEY k = create(HKEY_LOCAL_MACHINE, u"Inherited");
  ASSERT_EQ(setDword(k, u"before", 1), ERROR_SUCCESS);
  // The handle is copied into the lambda and used by the child as it is, without reopening. Each
  // step has its own exit status, so a failure tells which one went wrong: 1 for reading, 2 for
  // writing, 3 for closing.
  int rc = inChild([k] {
    DWORD v = 0, size = 4;
    if (RegQueryValueExW(k, u"before", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size) || v != 1) return 1;
    v = 2;
    if (RegSetValueExW(k, u"after", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4)) return 2;
    return RegCloseKey(k) == ERROR_SUCCESS ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
  // The child has closed its copy of k by now, which must not close the parent's. Reading 2 also
  // shows that the child's write reached the same key.
  EXPECT_EQ(getDword(k, u"after"), 2u);  // and the parent's connection still works
  RegCloseKey(k);
}

// Four threads work through one shared handle, each on a value and a volatile subkey of its own
// name. Since no other thread writes that value, each must read back exactly the number it has
// just written.
TEST_F(RegistryTest, ThreadsShareHandlesAndConnections) {
  HKEY shared = create(HKEY_LOCAL_MACHINE, u"Threads");
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Thread 2 uses "T2" for both its value and its subkey; the two kinds of name do not
      // collide.
      std::u16string name = u"T" + std::u16string(1, char16_t(u'0' + t));
      for (DWORD i = 0; i < 200; ++i) {
        if (setDword(shared, name.c_str(), i) != ERROR_SUCCESS) ++failures;
        HKEY own = nullptr;
        // The first round creates the subkey and the other 199 open it again, so handles are made
        // and closed all the while.
        if (RegCreateKeyExW(shared, name.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &own,
                            nullptr) != ERROR_SUCCESS) {
          ++failures;
          // There is no handle to close in this round.
          continue;
        }
        LONG err = 0;
        if (getDword(shared, name.c_str(), &err) != i || err != ERROR_SUCCESS) ++failures;
        if (RegCloseKey(own) != ERROR_SUCCESS) ++failures;
      }
    });
  // Joined by hand, as the counter and the key may only be judged once every thread has finished.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  DWORD subKeys = 0, values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(shared, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // The 800 rounds must leave one subkey and one value per thread, without duplicates from creates
  // that ran at the same time.
  EXPECT_EQ(subKeys, 4u);
  EXPECT_EQ(values, 4u);
  RegCloseKey(shared);
}

// Does without the fixture, which would set the registry directory that this test needs unset. It
// therefore saves and restores the environment itself. hiveFile only has to name the paths, so the
// directories need not exist.
TEST(HiveLocation, DefaultsSuitRootAndOrdinaryUsers) {
  struct Saved {
    const char* name;
    std::string value;
    bool set;
  };
  std::vector<Saved> saved;
  for (const char* n :
       {"QV_SETTING_REGISTRY_DIR", "QV_SETTING_REGISTRY_USER_DIR", "HOME", "XDG_DATA_HOME", "QUORVELAN_SETTINGS"}) {
    // The text is copied because later setenv calls may invalidate the pointer. The flag tells a
    // variable that was unset from one that was empty.
    const char* v = getenv(n);
    saved.push_back({n, v ? v : "", v != nullptr});
  }
  unsetenv("QV_SETTING_REGISTRY_DIR");
  unsetenv("QV_SETTING_REGISTRY_USER_DIR");
  setenv("QUORVELAN_SETTINGS", "/nonexistent/settings.ini", 1);
  qv::reloadSettings();
  setenv("HOME", "/home/someone", 1);
  unsetenv("XDG_DATA_HOME");
  // Root's too: the machine's hives are its server's, never a client's own.
  const std::string machine = "/home/someone/.local/share/quorvelan/registry";
  EXPECT_EQ(qv::reg::hiveFile(HKEY_LOCAL_MACHINE), machine + "/machine.db");
  EXPECT_EQ(qv::reg::hiveFile(HKEY_CURRENT_CONFIG), machine + "/config.db");
  EXPECT_EQ(qv::reg::hiveFile(HKEY_CURRENT_USER), "/home/someone/.local/share/quorvelan/registry/user.db");
  setenv("XDG_DATA_HOME", "/data", 1);
  // XDG_DATA_HOME takes the place of .local/share under the home directory.
  EXPECT_EQ(qv::reg::hiveFile(HKEY_CURRENT_USER), "/data/quorvelan/registry/user.db");
  setenv("QV_SETTING_REGISTRY_DIR", "/srv/reg", 1);
  EXPECT_EQ(qv::reg::hiveFile(HKEY_LOCAL_MACHINE), "/srv/reg/machine.db");
  // A directory set for the whole registry may serve several users, so the file name carries the
  // effective user id: user-1000.db for id 1000.
  EXPECT_EQ(qv::reg::hiveFile(HKEY_CURRENT_USER), "/srv/reg/user-" + std::to_string(geteuid()) + ".db");
  setenv("QV_SETTING_REGISTRY_USER_DIR", "/srv/me", 1);
  // The user directory wins over the general one, and the file name drops the id again.
  EXPECT_EQ(qv::reg::hiveFile(HKEY_CURRENT_USER), "/srv/me/user.db");
  EXPECT_EQ(qv::reg::hiveFile(HKEY_CLASSES_ROOT), "");
  // Variables that were unset are removed again, not left as empty strings. The settings are
  // reloaded only after this loop, so that they are read from the restored environment.
  for (const Saved& s : saved) s.set ? setenv(s.name, s.value.c_str(), 1) : unsetenv(s.name);
  qv::reloadSettings();
}
