// Card lists and print-processor state values.
#include <qav/printer_side.h>
#include <qav/qav.h>
#include <qv/spool.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "qav/proc.h"
#include "qav/reg_util.h"

namespace {

using namespace qavtest;

// HaltingByPrinterName spells this name out again, as a narrow string and inside a registry path,
// so a change here must be made there too.
constexpr char16_t kPrinter[] = u"Card P1";

// Gives each test a printer of its own making: SetUp adds it in one child, and the test bodies
// then run in later ones. What a test sees must therefore have been stored with the printer, not
// kept in memory.
class Cards : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    inChild([] { ASSERT_EQ(qv::spool::addPrinter(kPrinter), ERROR_SUCCESS); });
  }

  // Runs `body` in a child with the printer's "PrintProcessorStatus" open.
  void withKey(const std::function<void(HKEY)>& body) {
    // The key is opened and closed inside the same child, because a handle belongs to the process
    // that opened it. A failed ASSERT in `body` returns from `body` alone, so the key is still
    // closed afterwards.
    inChild([&] {
      HKEY key = OpenQAVKeyW(kPrinter, u"PrintProcessorStatus");
      ASSERT_NE(key, nullptr);
      body(key);
      EXPECT_TRUE(CloseQAVKeyW(key));
    });
  }
};

// `own` lands in the field read back as `writerWord`; the first three values are the keys
// GetCardInProgress searches by, and `job` is the one GetByPrinterJobID searches by.
CardRecord card(DWORD a, DWORD b, DWORD c, DWORD job, DWORD own) { return CardRecord{a, b, c, job, own}; }

// A list with count 3 and a fourth record beyond the count.
CardsInProgressList listOfThree() {
  CardsInProgressList list{};
  list.count = 3;
  list.cards[0] = card(1, 2, 3, 11, 0xA1);
  list.cards[1] = card(4, 5, 6, 12, 0xA2);
  list.cards[2] = card(0xFFFFFFFF, 8, 9, 13, 0xA3);
  list.cards[3] = card(10, 11, 12, 14, 0xA4);
  return list;
}

// Job 14 and the keys 10, 11, 12 are really stored, in the fourth record, so only the count of 3
// can keep a lookup from finding them.
TEST_F(Cards, LookupsSeeOnlyTheCountedRecords) {
  withKey([](HKEY key) {
    const CardsInProgressList list = listOfThree();
    ASSERT_EQ(SetCardsInProgressListW(key, &list), ERROR_SUCCESS);
    struct Case {
      DWORD job;
      LONG rc;
      int index;  // record expected, -1 for none
    };
    // Job 13 is in the last counted record and job 11 in the first. Job 0 would match the zeroed
    // records behind the fourth if the search ran past the count.
    for (const Case& c : {Case{13, ERROR_SUCCESS, 2}, Case{11, ERROR_SUCCESS, 0}, Case{14, ERROR_NO_DATA, -1},
                          Case{0, ERROR_NO_DATA, -1}}) {
      // The record sits in a larger buffer: nothing after it may change.
      BYTE buffer[sizeof(CardRecord) + 8];
      // The fill is not zero, so a miss that leaves the record untouched can be told from one that
      // clears it, and a write past its end shows in the last 8 bytes.
      std::memset(buffer, 0xCC, sizeof buffer);
      auto* out = reinterpret_cast<CardRecord*>(buffer);
      EXPECT_EQ(GetByPrinterJobIDW(key, c.job, out), c.rc) << c.job;
      // A miss must hand back a record of zeros, not leave the caller's old bytes in place.
      const CardRecord expected = c.index < 0 ? CardRecord{} : list.cards[c.index];
      EXPECT_EQ(std::memcmp(out, &expected, sizeof expected), 0) << c.job;
      for (std::size_t i = sizeof(CardRecord); i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xCC);
    }
    CardRecord out;
    EXPECT_EQ(GetCardInProgressW(key, 0xFFFFFFFF, 8, 9, &out), ERROR_SUCCESS);
    EXPECT_EQ(out.writerWord, 0xA3u);
    // Two of the three keys match the third record here; all three have to.
    EXPECT_EQ(GetCardInProgressA(key, 0xFFFFFFFF, 8, 10, &out), ERROR_NO_DATA);
    EXPECT_EQ(GetCardInProgressW(key, 10, 11, 12, &out), ERROR_NO_DATA);
  });
}

TEST_F(Cards, TheCountNeverLeadsPastTheStoredBytesOrTheCapacity) {
  withKey([](HKEY key) {
    struct Case {
      LONG count;
      DWORD storedCards;  // records the stored value holds
      DWORD job;          // searched
      LONG rc;
    };
    // Record i holds job 100 + i; records not stored read as zero.
    const Case cases[] = {
        {0, 12, 100, ERROR_NO_DATA},   {-5, 12, 100, ERROR_NO_DATA},
        {500, 12, 111, ERROR_SUCCESS},  // the twelfth record is still looked at
        {3, 1, 0, ERROR_NO_DATA},       // zeros beyond the stored record are no match
        {3, 1, 100, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
      CardsInProgressList list{};
      list.count = c.count;
      // Job 111 is in the last record, index 11. With a count of 500 the search must still reach
      // it, yet stop at the capacity.
      for (DWORD i = 0; i < QAV_CARDS_IN_PROGRESS; ++i) list.cards[i] = card(i, i, i, 100 + i, i);
      // One stored record gives the count plus a single record, so a count of 3 then claims two
      // records that the value does not hold.
      const DWORD bytes = sizeof(LONG) + c.storedCards * sizeof(CardRecord);
      ASSERT_EQ(qav_writeW(key, u"CardsInProgress", &list, bytes), ERROR_SUCCESS);
      CardRecord out;
      EXPECT_EQ(GetByPrinterJobIDW(key, c.job, &out), c.rc) << c.count << " " << c.storedCards;
    }
    // A value larger than the list is refused, not cut.
    std::vector<BYTE> tooLarge(sizeof(CardsInProgressList) + 20, 0);
    // This sets the count to 1 with an all-zero first record. Had the value been cut to fit, the
    // search for job 0 would succeed, so ERROR_MORE_DATA shows it was refused.
    tooLarge[0] = 1;
    ASSERT_EQ(qav_writeW(key, u"CardsInProgress", tooLarge.data(), DWORD(tooLarge.size())), ERROR_SUCCESS);
    CardRecord out;
    EXPECT_EQ(GetByPrinterJobIDW(key, 0, &out), ERROR_MORE_DATA);
    CardsInProgressList list;
    EXPECT_EQ(GetCardsInProgressListW(key, &list), ERROR_MORE_DATA);
    // No list at all.
    ASSERT_EQ(qav_deleteW(key, u"CardsInProgress"), ERROR_SUCCESS);
    // A missing value has its own error, distinct from the ERROR_NO_DATA of a list without a
    // match.
    EXPECT_EQ(GetByPrinterJobIDW(key, 0, &out), ERROR_FILE_NOT_FOUND);
    // The value is still missing at this point, so the null output pointer has to be reported
    // ahead of that.
    EXPECT_EQ(GetByPrinterJobIDW(key, 0, nullptr), ERROR_INVALID_PARAMETER);
  });
}

TEST_F(Cards, CompletedCardsAreFoundByTheirTwoKeys) {
  withKey([](HKEY key) {
    auto list = std::make_unique<CardCompletionList>();
    *list = CardCompletionList{};
    list->count = QAV_CARDS_COMPLETED;
    for (DWORD i = 0; i < QAV_CARDS_COMPLETED; ++i) {
      list->cards[i].firstKey = i;
      list->cards[i].secondKey = 1000 + i;
      // Each record gets its own fill byte, so returning the wrong one fails the comparison:
      // record 99 has keys 99 and 1099 and data bytes of 99.
      std::memset(list->cards[i].writerData, int(i), sizeof list->cards[i].writerData);
    }
    ASSERT_EQ(SetCardCompletionListW(key, list.get()), ERROR_SUCCESS);
    CardCompletionRecord out;
    EXPECT_EQ(GetCardCompletionW(key, 99, 1099, &out), ERROR_SUCCESS);
    EXPECT_EQ(std::memcmp(&out, &list->cards[99], sizeof out), 0);
    // Key 99 and key 1098 both exist, but in neighbouring records; a match needs both in the same
    // one. `out` still holds the previous hit, which the miss must clear.
    EXPECT_EQ(GetCardCompletionA(key, 99, 1098, &out), ERROR_NO_DATA);
    const CardCompletionRecord zero{};
    EXPECT_EQ(std::memcmp(&out, &zero, sizeof out), 0);

    auto back = std::make_unique<CardCompletionList>();
    EXPECT_EQ(GetCardCompletionListA(key, back.get()), ERROR_SUCCESS);
    EXPECT_EQ(std::memcmp(back.get(), list.get(), sizeof *back), 0);
  });
}

TEST_F(Cards, WholeListsRoundTripAndShortOnesLeaveTheRestAlone) {
  withKey([](HKEY key) {
    CardPurgedList purged;
    // The fill reaches the records beyond the count of 7 too, so comparing the whole structure
    // shows that the list is copied in full and not just up to its count.
    std::memset(&purged, 0x3C, sizeof purged);
    purged.count = 7;
    ASSERT_EQ(SetCardPurgedListW(key, &purged), ERROR_SUCCESS);
    CardPurgedList back{};
    EXPECT_EQ(GetCardPurgedListA(key, &back), ERROR_SUCCESS);
    EXPECT_EQ(std::memcmp(&back, &purged, sizeof back), 0);

    // A stored list of one record fills only the front of the caller's list.
    const CardsInProgressList full = listOfThree();
    ASSERT_EQ(qav_writeW(key, u"CardsInProgress", &full, sizeof(LONG) + sizeof(CardRecord)), ERROR_SUCCESS);
    CardsInProgressList list;
    std::memset(&list, 0x77, sizeof list);
    EXPECT_EQ(GetCardsInProgressListW(key, &list), ERROR_SUCCESS);
    // The count comes back as stored, 3, although just one record was there to read. Callers
    // cannot take it as the number of records filled in.
    EXPECT_EQ(list.count, 3);
    EXPECT_EQ(std::memcmp(&list.cards[0], &full.cards[0], sizeof(CardRecord)), 0);
    const auto* rest = reinterpret_cast<const BYTE*>(&list.cards[1]);
    // Unlike the single-record lookups, which clear their output on a miss, the list getter leaves
    // the bytes it has no data for as they were.
    for (std::size_t i = 0; i < sizeof list.cards - sizeof(CardRecord); ++i) ASSERT_EQ(rest[i], 0x77) << i;
    EXPECT_EQ(SetCardsInProgressListW(key, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetCardsInProgressListW(key, nullptr), ERROR_INVALID_PARAMETER);
  });
}

TEST_F(Cards, CurrentCardAndBusyState) {
  withKey([](HKEY key) {
    CardRecord current;
    std::memset(&current, 0x55, sizeof current);
    // Nothing has written a current card yet, so this read must fail and also clear the 0x55 fill.
    EXPECT_EQ(GetPrintProcessorCurrentCardW(key, &current), ERROR_FILE_NOT_FOUND);
    const CardRecord zero{};
    EXPECT_EQ(std::memcmp(&current, &zero, sizeof current), 0);

    struct Case {
      const char* what;
      std::vector<BYTE> currentCard;  // empty: no value
      int mainActive;                 // -1: no value
      BOOL busy;
    };
    // Either value alone makes the processor busy. A current card counts even when shorter than a
    // record (8 bytes), but not when longer (24 bytes against 20).
    const Case cases[] = {
        {"nothing", {}, -1, FALSE},
        {"main loop active", {}, 1, TRUE},
        {"main loop idle", {}, 0, FALSE},
        {"a current card", std::vector<BYTE>(20, 1), 0, TRUE},
        {"a current card too large", std::vector<BYTE>(24, 1), -1, FALSE},
        {"a short current card", std::vector<BYTE>(8, 1), -1, TRUE},
    };
    for (const Case& c : cases) {
      // Both values are removed first so that no case inherits state from the one before. The
      // results go unchecked because a value may not exist, as in the first pass.
      qav_deleteW(key, u"PrintProcessorCurrentCard");
      qav_deleteW(key, u"PPMainActive");
      if (!c.currentCard.empty()) {
        ASSERT_EQ(qav_writeW(key, u"PrintProcessorCurrentCard", c.currentCard.data(), DWORD(c.currentCard.size())),
                  ERROR_SUCCESS);
      }
      if (c.mainActive >= 0) {
        ASSERT_EQ(qav_writeDWORDW(key, u"PPMainActive", DWORD(c.mainActive)), ERROR_SUCCESS);
      }
      EXPECT_EQ(PrintProcessorBusyW(key), c.busy) << c.what;
      EXPECT_EQ(PrintProcessorBusyA(key), c.busy) << c.what;
    }

    const CardRecord set = card(1, 2, 3, 4, 5);
    // The last case left an 8-byte current card behind; setting a full record must replace it
    // entirely for the comparison below to hold.
    ASSERT_EQ(SetPrintProcessorCurrentCardA(key, &set), ERROR_SUCCESS);
    EXPECT_EQ(GetPrintProcessorCurrentCardW(key, &current), ERROR_SUCCESS);
    EXPECT_EQ(std::memcmp(&current, &set, sizeof set), 0);
  });
}

TEST_F(Cards, FlagsReadAsDwords) {
  withKey([](HKEY key) {
    // A flag that was never written reads as not set.
    EXPECT_FALSE(PrinterReadyForCardW(key));
    EXPECT_FALSE(PrintProcessorHaltedW(key));
    ASSERT_EQ(SetPrinterReadyForCardW(key, 1), ERROR_SUCCESS);
    // Any nonzero number should count as halted, so 2 is used here instead of 1.
    ASSERT_EQ(SetPrintProcessorHaltA(key, 2), ERROR_SUCCESS);
    EXPECT_TRUE(PrinterReadyForCardA(key));
    EXPECT_TRUE(PrintProcessorHaltedW(key));
    ASSERT_EQ(SetPrintProcessorHaltW(key, 0), ERROR_SUCCESS);
    EXPECT_FALSE(PrintProcessorHaltedA(key));
    // A flag that is not four bytes long is not set.
    const BYTE two[2] = {1, 1};
    // The flag was set to 1 above, so this overwrites a valid value. Both bytes are nonzero, which
    // leaves the length as the reason it reads as not set.
    ASSERT_EQ(qav_writeW(key, u"PrinterReadyForCard", two, sizeof two), ERROR_SUCCESS);
    EXPECT_FALSE(PrinterReadyForCardW(key));
  });
}

TEST_F(Cards, HaltingByPrinterName) {
  inChild([] {
    EXPECT_EQ(HaltPrintProcessorW(kPrinter), ERROR_SUCCESS);
    // Reading the registry directly pins down where the halt flag is stored and that it is 1,
    // independently of the library's own getter.
    EXPECT_EQ(readDword(kPrinters + u"Card P1\\QAV\\PrintProcessorStatus", u"Halt"), std::optional<DWORD>(1));
    HKEY key = OpenQAVKeyA("Card P1", "PrintProcessorStatus");
    ASSERT_NE(key, nullptr);
    // The flag is cleared first; otherwise the check after the narrow call would pass on what the
    // wide call had left.
    ASSERT_EQ(SetPrintProcessorHaltW(key, 0), ERROR_SUCCESS);
    EXPECT_EQ(HaltPrintProcessorA("Card P1"), ERROR_SUCCESS);
    EXPECT_TRUE(PrintProcessorHaltedW(key));
    EXPECT_TRUE(CloseQAVKeyW(key));
    // A printer that does not exist, or none at all: a failure, never success.
    EXPECT_NE(HaltPrintProcessorW(u"No Such Printer"), ERROR_SUCCESS);
    EXPECT_NE(HaltPrintProcessorW(nullptr), ERROR_SUCCESS);
    // The failed call must not have created a key for the unknown printer as a side effect.
    EXPECT_FALSE(keyExists(kPrinters + u"No Such Printer"));
  });
}

}  // namespace
