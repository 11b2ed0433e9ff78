// Value helpers and wrappers on one process: typed reads, sizes, string
// lengths, recursive deletion and the printer helpers.
#include <qav/qav.h>
#include <qv/spool.h>

#include <cstring>

#include "qav/proc.h"
#include "qav/reg_util.h"

namespace {

using namespace qavtest;

// Fixture for the value helpers. Tests that need a state key go through withKey, which adds a
// printer first; the others call inChild directly.
class Values : public ProcessTest {
 protected:
  // Runs body with an open state key of a fresh printer.
  void withKey(const std::function<void(HKEY)>& body) {
    // An ASSERT that fails in this lambda leaves the lambda, so body never runs with a null key.
    // An ASSERT that fails inside body leaves just body, so the key is still closed below.
    inChild([&] {
      ASSERT_EQ(qv::spool::addPrinter(u"Card V"), ERROR_SUCCESS);
      HKEY key = OpenQAVKeyW(u"Card V", u"PrintProcessorStatus");
      ASSERT_NE(key, nullptr);
      body(key);
      EXPECT_TRUE(CloseQAVKeyW(key));
    });
  }
};

// The type and the size both decide: four bytes pass as REG_DWORD or REG_BINARY, while four bytes
// of REG_SZ are refused, and so is binary data of 0, 2 or 8 bytes.
TEST_F(Values, ReadDwordAcceptsOnlyFourByteNumbers) {
  withKey([](HKEY key) {
    const struct {
      const char16_t* name;
      DWORD type;
      std::vector<BYTE> data;
      LONG expected;
      // The number read, or the 77 put there beforehand when the read has to fail without touching
      // its output. Bytes 1, 2, 0, 0 give 1 + 2 * 256 = 0x0201.
      DWORD value;
    } cases[] = {
        {u"Dword", REG_DWORD, {1, 2, 0, 0}, ERROR_SUCCESS, 0x0201},
        {u"Binary4", REG_BINARY, {5, 0, 0, 0}, ERROR_SUCCESS, 5},
        {u"Binary2", REG_BINARY, {5, 0}, ERROR_GEN_FAILURE, 77},
        {u"Binary8", REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8}, ERROR_GEN_FAILURE, 77},
        {u"Text4", REG_SZ, {u'a', 0, 0, 0}, ERROR_GEN_FAILURE, 77},
        {u"Empty", REG_BINARY, {}, ERROR_GEN_FAILURE, 77},
    };
    // Writing all six before reading makes each read pick its value by name. For Empty the size is
    // 0 and data() may be null, and that write has to succeed too.
    for (const auto& c : cases)
      ASSERT_EQ(qav_RegSetValueExW(key, c.name, 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size())),
                ERROR_SUCCESS);
    for (const auto& c : cases) {
      DWORD value = 77;
      EXPECT_EQ(qav_readDWORDW(key, c.name, &value), c.expected);
      EXPECT_EQ(value, c.value);
    }
    // A missing value gives the same general error as one of the wrong shape, unlike the plain
    // query in the next test, which tells the two apart.
    DWORD value = 77;
    EXPECT_EQ(qav_readDWORDW(key, u"Missing", &value), ERROR_GEN_FAILURE);
    EXPECT_EQ(value, 77u);
    // The narrow call finds the value stored under the wide name.
    EXPECT_EQ(qav_readDWORDA(key, "Dword", &value), ERROR_SUCCESS);
    EXPECT_EQ(value, 0x0201u);
  });
}

TEST_F(Values, QueryReportsMissingValuesAndShortBuffers) {
  withKey([](HKEY key) {
    // The length goes in as the buffer's capacity and comes out as the size of the data, so it is
    // set again before each call.
    DWORD length = 4;
    BYTE buffer[4];
    EXPECT_EQ(qav_RegQueryValueExW(key, u"Missing", nullptr, nullptr, buffer, &length), ERROR_FILE_NOT_FOUND);
    const BYTE data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(qav_writeW(key, u"Ten", data, sizeof data), ERROR_SUCCESS);
    length = sizeof buffer;
    // Ten bytes do not fit in four. The call fails but still reports 10, which tells a caller how
    // large the next buffer has to be.
    EXPECT_EQ(qav_readW(key, u"Ten", buffer, &length), ERROR_MORE_DATA);
    EXPECT_EQ(length, 10u);
    BYTE big[16] = {};
    length = sizeof big;
    EXPECT_EQ(qav_readA(key, "ten", big, &length), ERROR_SUCCESS);  // names fold case
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(std::memcmp(big, data, sizeof data), 0);
  });
}

// Sizes are in bytes of UTF-16 with the terminator: "Halt" is (4 + 1) * 2 = 10, and an empty
// string is still 2. Text written through the narrow call is stored wide too, so "abc" takes 8.
TEST_F(Values, StringLengthsIncludeTheTerminator) {
  withKey([](HKEY key) {
    ASSERT_EQ(qav_writeStringW(key, u"Empty", u""), ERROR_SUCCESS);
    ASSERT_EQ(qav_writeStringW(key, u"Word", u"Halt"), ERROR_SUCCESS);
    ASSERT_EQ(qav_writeStringA(key, "Narrow", "abc"), ERROR_SUCCESS);
    EXPECT_EQ(qav_writeStringW(key, u"Null", nullptr), ERROR_INVALID_PARAMETER);
    const struct {
      const char16_t* name;
      DWORD bytes;
    } cases[] = {{u"Empty", 2}, {u"Word", 10}, {u"Narrow", 8}};
    for (const auto& c : cases) {
      DWORD type = 0;
      DWORD length = 0;
      // A null buffer with length 0 asks for type and size alone, and succeeds instead of
      // reporting more data.
      EXPECT_EQ(qav_RegQueryValueExW(key, c.name, nullptr, &type, nullptr, &length), ERROR_SUCCESS);
      EXPECT_EQ(type, REG_SZ);
      EXPECT_EQ(length, c.bytes);
    }
    char text[8] = {};
    DWORD length = sizeof text;
    // The stored bytes are wide, so a plain copy would end after "a"; the match shows that the
    // narrow read converts the text back.
    EXPECT_EQ(qav_readA(key, "Narrow", text, &length), ERROR_SUCCESS);
    EXPECT_STREQ(text, "abc");
    // Both forms work on one set of values: once the wide delete has removed Word, the narrow one
    // finds nothing.
    EXPECT_EQ(qav_deleteW(key, u"Word"), ERROR_SUCCESS);
    EXPECT_EQ(qav_deleteA(key, "Word"), ERROR_FILE_NOT_FOUND);
  });
}

// Two depths of deletion: DeleteSubkeys empties the named key and keeps it, DeleteKeyAndSubkeys
// removes that key as well.
TEST_F(Values, DeleteKeyAndSubkeysRemovesEveryLevel) {
  withKey([](HKEY key) {
    HKEY deep = OpenQAVSubkeyW(key, TRUE, u"Req\\L1\\L2\\L3");
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(qav_writeDWORDW(deep, u"X", 1), ERROR_SUCCESS);
    EXPECT_TRUE(CloseQAVKeyW(deep));
    // A second branch below L1 makes the deletion go through a key with more than one subkey.
    HKEY side = OpenQAVSubkeyA(key, TRUE, "Req\\L1\\Side");
    ASSERT_NE(side, nullptr);
    EXPECT_TRUE(CloseQAVKeyW(side));

    EXPECT_EQ(qav_DeleteSubkeysW(key, u"Req"), ERROR_SUCCESS);
    HKEY req = OpenQAVSubkeyW(key, FALSE, u"Req");
    ASSERT_NE(req, nullptr);
    WCHAR name[64];
    DWORD length = 64;
    // Index 0 is already past the end, so Req has no subkeys left although it still opens.
    EXPECT_EQ(qav_RegEnumKeyExW(req, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(CloseQAVKeyW(req));

    // The tree is built again so that the second function also has several levels to remove.
    deep = OpenQAVSubkeyW(key, TRUE, u"Req\\L1\\L2\\L3");
    ASSERT_NE(deep, nullptr);
    EXPECT_TRUE(CloseQAVKeyW(deep));
    EXPECT_EQ(qav_DeleteKeyAndSubkeysA(key, "Req"), ERROR_SUCCESS);
    // Opened with FALSE, since TRUE would create the key again and hide whether it was gone.
    EXPECT_EQ(OpenQAVSubkeyW(key, FALSE, u"Req"), nullptr);
  });
}

TEST_F(Values, DeletingAMissingTreeReportsTheFailure) {
  withKey([](HKEY key) {
    EXPECT_EQ(qav_DeleteSubkeysW(key, u"NotThere"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(qav_DeleteKeyAndSubkeysW(key, u"NotThere"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(qav_deleteSubkeyW(key, u"NotThere"), ERROR_FILE_NOT_FOUND);
  });
}

TEST_F(Values, OpenWithoutCreateDoesNotCreate) {
  withKey([](HKEY key) {
    EXPECT_EQ(OpenQAVSubkeyW(key, FALSE, u"Absent"), nullptr);
    // The create flag does not help without a parent key: the result is still null.
    EXPECT_EQ(OpenQAVSubkeyW(nullptr, TRUE, u"Absent"), nullptr);
    HKEY made = nullptr;
    DWORD disposition = 0;
    EXPECT_EQ(qav_RegCreateKeyExW(key, u"Made", 0, nullptr, REG_OPTION_VOLATILE, KEY_READ | KEY_WRITE, nullptr, &made,
                                  &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_TRUE(CloseQAVKeyW(made));
    // Closing the first handle did not remove the volatile key, so the same call under the narrow
    // name opens it and says so in the disposition.
    EXPECT_EQ(qav_RegCreateKeyExA(key, "Made", 0, nullptr, REG_OPTION_VOLATILE, KEY_READ, nullptr, &made, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_TRUE(CloseQAVKeyW(made));
  });
}

TEST_F(Values, CloseReportsABadHandle) {
  inChild([] {
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Test", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    // A key from the plain registry call closes through the wrapper as well; it need not come from
    // OpenQAVKeyW.
    EXPECT_TRUE(CloseQAVKeyW(key));
    EXPECT_FALSE(CloseQAVKeyW(nullptr));
  });
}

TEST_F(Values, PrinterNameFromHandle) {
  inChild([] {
    ASSERT_EQ(qv::spool::addPrinter(u"Card N"), ERROR_SUCCESS);
    HANDLE printer = nullptr;
    // OpenPrinterW takes a pointer to non-const characters, so the name is a writable array and
    // not a literal.
    WCHAR name[] = u"Card N";
    ASSERT_TRUE(OpenPrinterW(name, &printer, nullptr));
    WCHAR out[MAX_PATH + 1];
    // With '#' everywhere, the string can end after six characters only if the call writes the
    // terminator itself.
    std::fill(std::begin(out), std::end(out), u'#');
    EXPECT_TRUE(PrinterNameFromHandleW(out, printer));
    EXPECT_EQ(std::u16string(out), u"Card N");
    char narrow[MAX_PATH];
    EXPECT_TRUE(PrinterNameFromHandleA(narrow, printer));
    EXPECT_STREQ(narrow, "Card N");
    ClosePrinter(printer);
    // Marked again to show that a failing call empties the output and does not leave the earlier
    // name in it.
    out[0] = u'#';
    EXPECT_FALSE(PrinterNameFromHandleW(out, nullptr));
    EXPECT_EQ(out[0], 0);
    // With no output buffer the call has to fail without writing.
    EXPECT_FALSE(PrinterNameFromHandleW(nullptr, nullptr));
  });
}

}  // namespace
