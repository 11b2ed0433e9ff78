// The library lets out exactly its names, each in a wide (W) and a narrow
// (A) form.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

namespace {

// The check is an equality of two sets, so a name missing from the library and a name let out by
// accident both fail it. One set is read from the dynamic symbol table with nm, the other is built
// from the list of base names below.
TEST(Exports, ExactlyTheLibrarysNamesInBothForms) {
  const std::string lib = QV_BINARY_DIR "/lib/libVLTQAV.so";
  ASSERT_TRUE(std::filesystem::exists(lib)) << "no " << lib;
  // The path stands in single quotes so that a blank in the build directory does not split it for
  // the shell. Complaints from nm are dropped, which leaves symbol lines alone to be parsed.
  FILE* nm = ::popen(("nm -D --defined-only '" + lib + "' 2>/dev/null").c_str(), "r");
  ASSERT_NE(nm, nullptr) << "nm cannot be run";
  std::set<std::string> exported;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, nm)) {
    std::string text(buffer);
    // A line of nm ends in the symbol name after its last blank. Without a blank, rfind gives
    // npos, and npos + 1 wraps round to 0, so the whole line is taken.
    const std::size_t space = text.rfind(' ');
    std::string name = text.substr(space + 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    // A symbol version follows the name after '@' or '@@' and is cut off, since the expected names
    // carry none.
    const std::size_t at = name.find('@');
    if (at != std::string::npos) name.resize(at);
    // The bare name VLTQAV is left out of the comparison, so its presence or absence does not
    // change the result.
    if (!name.empty() && name != "VLTQAV") exported.insert(name);
  }
  // popen succeeds as soon as the shell starts, so a missing nm or a file it cannot read shows up
  // in this exit status.
  ASSERT_EQ(::pclose(nm), 0) << "nm failed";

  std::set<std::string> expected;
  for (const char* base : {"OpenQAVKey",
                           "OpenQAVSubkey",
                           "ZefRegOpenNonVolatileKey",
                           "CloseQAVKey",
                           "SetRegistryAccess",
                           "qav_AllowAllAccess",
                           "qav_RegQueryValueEx",
                           "qav_RegSetValueEx",
                           "qav_RegDeleteValue",
                           "qav_RegDeleteKey",
                           "qav_RegCreateKeyEx",
                           "qav_RegOpenKeyEx",
                           "qav_RegNotifyChangeKeyValue",
                           "qav_RegEnumKeyEx",
                           "qav_read",
                           "qav_readDWORD",
                           "qav_write",
                           "qav_writeString",
                           "qav_writeDWORD",
                           "qav_delete",
                           "qav_deleteSubkey",
                           "qav_notify",
                           "qav_DeleteSubkeys",
                           "qav_DeleteKeyAndSubkeys",
                           "PrinterRegistryKeyPresent",
                           "PrinterNameFromHandle",
                           "MapFileContentsString",
                           "qav_createRequest",
                           "qav_waitForRequestResult",
                           "qav_applicationRequest",
                           "qav_requestProcessed",
                           "qav_findSubkey",
                           "qav_processAllRequests",
                           "qav_findAndProcessRequests",
                           "qav_setAppReqReturn",
                           "qav_setAppReqReturnDWORD",
                           "qav_setAppReqProcessed",
                           "GetCardsInProgressList",
                           "SetCardsInProgressList",
                           "GetCardCompletionList",
                           "SetCardCompletionList",
                           "GetCardPurgedList",
                           "SetCardPurgedList",
                           "GetCardInProgress",
                           "GetByPrinterJobID",
                           "GetCardCompletion",
                           "GetPrintProcessorCurrentCard",
                           "SetPrintProcessorCurrentCard",
                           "PrinterReadyForCard",
                           "SetPrinterReadyForCard",
                           "PrintProcessorHalted",
                           "SetPrintProcessorHalt",
                           "HaltPrintProcessor",
                           "PrintProcessorBusy"}) {
    // Each base name yields two entries: "qav_read" gives "qav_readW" and "qav_readA". A new
    // export therefore needs one line in the list and both forms in the library.
    expected.insert(std::string(base) + "W");
    expected.insert(std::string(base) + "A");
  }
  EXPECT_EQ(exported, expected);
}

}  // namespace
