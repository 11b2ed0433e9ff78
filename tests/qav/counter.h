// The printer and its card-count key that the store's tests work on.
#pragma once

#include <gtest/gtest.h>
#include <qav/qav.h>
#include <qv/spool.h>

namespace qavtest {

// Adds `printer` and opens its card count with `value` written as 1 (a
// fatal failure when any of it fails: wrap in ASSERT_NO_FATAL_FAILURE).
inline void openCardCount(const char16_t* printer, const char16_t* value, HKEY& key) {
  ASSERT_EQ(qv::spool::addPrinter(printer), ERROR_SUCCESS);
  key = OpenQAVKeyW(printer, u"PrinterStatus\\CardCount");
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(qav_writeDWORDW(key, value, 1), ERROR_SUCCESS);
}

// Adds `printer` with its card count's "Counter" at 0.
inline void seedCounter(const char16_t* printer) {
  ASSERT_EQ(qv::spool::addPrinter(printer), ERROR_SUCCESS);
  HKEY key = OpenQAVKeyW(printer, u"PrinterStatus\\CardCount");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(qav_writeDWORDW(key, u"Counter", 0), ERROR_SUCCESS);
  CloseQAVKeyW(key);
}

}  // namespace qavtest
