// Printer errors: status entries to error codes, the most urgent codes, and
// the clear action of the first one.
#include <algorithm>
#include <cstring>
#include <vector>

#include "internal.h"
#include "qv/byte_reader.h"

namespace mgpr {

namespace {

// Turns the raw entries under a printer's status keys into error codes, keeps the most urgent ones
// and runs the clear action of the first. Two tables drive this: status rows map a group and value
// to a code with its priorities, and error rows map a code to its text, insert and action. Both
// are unrolled from compact runs on first use and only read afterwards; building the error rows
// needs the status rows, so it pulls them in itself. CollectPrinterErrors gathers and filters the
// codes, and ClearErrors acts on what is left.
struct StatusCodeRow {
  DWORD group;
  DWORD value;
  DWORD code;
  DWORD priority;
  DWORD secondPriority;
};

// Runs of rows where consecutive values give consecutive codes, in table
// order: first code, group, first value, length, priority, second priority.
struct StatusRun {
  // The field order must match the initialisers below, where code comes before group and value;
  // StatusCodeRow has a different order.
  DWORD code, group, value, length, priority, secondPriority;
};

// The first run covers values 0, 1 and 2 of group 0x0B00 and gives 0x800002F8, 0x800002F9 and
// 0x800002FA. Order matters because lookups take the first match: group 0x0F10 has value 99 twice,
// so a lookup gives 0x80000393 and never 0x80000398. A lower priority number is more urgent.
constexpr StatusRun kStatusRuns[] = {
    {0x800002F8, 0x0B00, 0, 3, 5, 3},      {0xC00002FB, 0x0B00, 3, 1, 4, 3},      {0x800002FC, 0x0B00, 4, 3, 5, 3},
    {0x800002FF, 0x0B00, 7, 1, 5, 2},      {0x80000300, 0x0800, 34, 1, 5, 2},     {0x80000301, 0x0800, 35, 1, 5, 3},
    {0x80000302, 0x0800, 37, 1, 5, 3},     {0x80000385, 0x0F10, 1, 1, 9, 3},      {0x80000386, 0x0F10, 2, 1, 11, 3},
    {0xC0000387, 0x0F10, 4, 1, 4, 3},      {0x80000388, 0x0F10, 8, 1, 9, 3},      {0xC000038A, 0x0F10, 32, 1, 4, 3},
    {0xC000038B, 0x0F10, 64, 1, 4, 3},     {0xC000038C, 0x0F10, 128, 1, 4, 3},    {0xC000038E, 0x0F10, 96, 1, 4, 3},
    {0xC000038F, 0x0F10, 256, 1, 4, 3},    {0xC0000390, 0x0F10, 102, 1, 4, 3},    {0x40000391, 0x0F10, 97, 1, 10, 3},
    {0xC0000392, 0x0F10, 98, 1, 4, 3},     {0x80000393, 0x0F10, 99, 1, 11, 3},    {0x40000395, 0x0F10, 512, 1, 11, 3},
    {0x40000396, 0x0F10, 8192, 1, 11, 3},  {0x40000397, 0x0F10, 16384, 1, 11, 3}, {0x80000398, 0x0F10, 99, 1, 11, 3},
    {0x40000399, 0x0F10, 32768, 1, 11, 3}, {0x4000039A, 0x0F10, 100, 2, 11, 3},   {0x4000039C, 0x0F10, 4096, 1, 11, 3},
    {0xC000039D, 0x0F10, 65536, 1, 4, 3},  {0xC000039E, 0x0F10, 131072, 1, 4, 3}, {0xC00003E9, 0x0100, 2, 1, 4, 3},
    {0x800003EA, 0x0100, 1, 1, 11, 3},     {0x800003EB, 0x0100, 0, 1, 11, 3},     {0xC000044D, 0x0200, 1, 1, 4, 3},
    {0x8000044E, 0x0200, 0, 1, 8, 3},      {0x400004B1, 0x0000, 6, 1, 12, 3},     {0x800004B2, 0x0000, 1, 2, 6, 3},
    {0x800004B4, 0x0000, 4, 1, 11, 3},     {0xC00004B5, 0x0000, 5, 1, 4, 3},      {0x400004B6, 0x0000, 0, 1, 11, 3},
    {0xC00004B7, 0x0000, 3, 1, 4, 3},      {0x80000515, 0x0700, 33, 1, 11, 3},    {0x80000516, 0x0F00, 26, 1, 3, 3},
    {0x80000517, 0x0F00, 4, 1, 9, 3},      {0x80000518, 0x0F00, 6, 1, 9, 3},      {0x80000519, 0x0F00, 11, 2, 11, 3},
    {0x8000051B, 0x0F00, 7, 2, 9, 3},      {0x8000051D, 0x0F00, 0, 1, 9, 3},      {0xC000051E, 0x0F00, 14, 1, 1, 3},
    {0xC000051F, 0x0F00, 17, 1, 1, 3},     {0xC0000520, 0x0F00, 16, 1, 1, 3},     {0xC0000521, 0x0F00, 15, 1, 1, 3},
    {0xC0000522, 0x0F00, 18, 2, 1, 3},     {0x80000524, 0x0F00, 1, 1, 9, 3},      {0xC0000525, 0x0F00, 129, 1, 4, 3},
    {0x80000526, 0x0F00, 25, 1, 11, 3},    {0x80000527, 0x0F00, 23, 1, 4, 3},     {0x80000528, 0x0F00, 22, 1, 11, 3},
    {0x80000529, 0x0F00, 24, 1, 11, 3},    {0x8000052A, 0x0F00, 2, 2, 9, 3},      {0xC000052C, 0x0F00, 128, 1, 4, 3},
    {0x8000052D, 0x0F00, 10, 1, 8, 3},     {0x8000052E, 0x0F00, 20, 1, 11, 3},    {0x8000052F, 0x0F00, 131, 1, 11, 3},
    {0x80000530, 0x0F00, 5, 1, 9, 3},      {0x80000531, 0x0F00, 21, 1, 7, 3},     {0x80000533, 0x0F00, 27, 1, 9, 3},
    {0xC0000534, 0x0F00, 28, 1, 4, 3},     {0xC0000535, 0x0F00, 29, 7, 11, 3},    {0x8000053C, 0x0700, 132, 1, 11, 3},
    {0x80000579, 0x0300, 1, 16, 8, 3},     {0x80000589, 0x0300, 17, 5, 6, 3},     {0x80000590, 0x0300, 24, 1, 8, 1},
    {0x80000591, 0x0300, 25, 1, 11, 3},    {0xC0000592, 0x0300, 26, 1, 2, 3},     {0x80000593, 0x0300, 27, 4, 11, 3},
    {0xC0000597, 0x0300, 31, 4, 2, 3},     {0x4000059B, 0x0300, 128, 2, 11, 3},   {0x800005DD, 0x0A00, 0, 2, 5, 3},
    {0x800005DF, 0x0A00, 2, 2, 11, 3},     {0x40000641, 0x0800, 30, 1, 11, 3},    {0x40000642, 0x0800, 29, 1, 11, 3},
    {0xC0000643, 0x0800, 0, 5, 1, 3},      {0x80000648, 0x0800, 5, 1, 6, 3},      {0xC0000649, 0x0800, 6, 3, 4, 3},
    {0x8000064C, 0x0800, 9, 4, 6, 3},      {0xC0000650, 0x0800, 13, 2, 2, 3},     {0x80000652, 0x0800, 15, 1, 7, 3},
    {0xC0000653, 0x0800, 31, 1, 4, 3},     {0x40000654, 0x0700, 52, 1, 11, 3},    {0x40000655, 0x0800, 32, 1, 11, 3},
    {0x80000656, 0x0800, 33, 1, 6, 3},     {0xC0000657, 0x0800, 36, 1, 4, 3},     {0x80000658, 0x0800, 38, 1, 6, 3},
    {0x40000673, 0x0900, 30, 1, 11, 3},    {0x40000674, 0x0900, 29, 1, 11, 3},    {0xC0000675, 0x0900, 0, 5, 1, 3},
    {0x8000067A, 0x0900, 5, 1, 6, 3},      {0xC000067B, 0x0900, 6, 3, 4, 3},      {0x8000067E, 0x0900, 9, 4, 6, 3},
    {0xC0000682, 0x0900, 13, 2, 2, 3},     {0x80000684, 0x0900, 15, 1, 7, 3},     {0xC0000685, 0x0900, 31, 1, 4, 3},
    {0x40000687, 0x0900, 32, 1, 11, 3},    {0x80000688, 0x0900, 33, 1, 6, 3},     {0xC000068A, 0x0900, 38, 1, 6, 3},
    {0xC00006A5, 0x0700, 45, 2, 4, 3},     {0xC00006A7, 0x0700, 24, 1, 4, 3},     {0x800006A9, 0x0700, 9, 2, 6, 3},
    {0x800006AB, 0x0700, 44, 1, 6, 3},     {0xC00006AC, 0x0700, 47, 1, 4, 3},     {0xC00006AD, 0x0700, 4, 1, 2, 3},
    {0xC00006AE, 0x0700, 12, 1, 2, 3},     {0xC00006AF, 0x0700, 11, 1, 2, 3},     {0xC00006B0, 0x0700, 15, 1, 4, 3},
    {0xC00006B1, 0x0700, 6, 1, 2, 3},      {0xC00006B2, 0x0700, 5, 1, 2, 3},      {0x800006B3, 0x0700, 8, 1, 3, 3},
    {0x400006B4, 0x0700, 41, 1, 11, 3},    {0x800006B6, 0x0700, 23, 1, 8, 3},     {0xC00006B7, 0x0700, 49, 1, 4, 3},
    {0x800006B8, 0x0700, 21, 1, 7, 3},     {0xC00006B9, 0x0700, 14, 1, 2, 3},     {0xC00006BA, 0x0700, 13, 1, 2, 3},
    {0xC00006BB, 0x0700, 42, 1, 4, 3},     {0x800006BC, 0x0700, 20, 1, 7, 3},     {0x800006BD, 0x0700, 48, 1, 7, 3},
    {0x800006BE, 0x0700, 19, 1, 11, 3},    {0x800006BF, 0x0700, 31, 1, 9, 3},     {0x800006C0, 0x0700, 30, 1, 9, 3},
    {0xC00006C1, 0x0700, 26, 2, 4, 3},     {0xC00006C3, 0x0700, 18, 1, 4, 3},     {0x800006C4, 0x0700, 29, 1, 9, 3},
    {0x800006C5, 0x0700, 28, 1, 9, 3},     {0xC00006C6, 0x0700, 25, 1, 4, 3},     {0xC00006C7, 0x0700, 39, 1, 8, 3},
    {0x800006C8, 0x0700, 50, 1, 7, 3},     {0x400006C9, 0x0700, 51, 1, 11, 3},    {0x800006CA, 0x0700, 22, 1, 11, 3},
    {0x800006CB, 0x0700, 53, 1, 4, 3},     {0x800006CC, 0x0700, 54, 1, 11, 3},    {0x80000709, 0x0400, 2, 2, 6, 3},
    {0x4000070B, 0x0400, 1, 1, 11, 3},     {0x4000070C, 0x0400, 0, 1, 11, 3},     {0x8000076D, 0x0500, 5, 1, 5, 3},
    {0xC000076E, 0x0500, 2, 1, 4, 3},      {0x8000076F, 0x0500, 6, 1, 5, 3},      {0xC0000770, 0x0500, 0, 1, 4, 3},
    {0xC0000771, 0x0500, 3, 1, 4, 3},      {0x80000772, 0x0500, 10, 2, 5, 3},     {0xC0000774, 0x0500, 4, 1, 4, 3},
    {0x80000775, 0x0500, 8, 1, 5, 3},      {0x80000776, 0x0500, 7, 1, 5, 3},      {0x80000777, 0x0500, 9, 1, 5, 3},
    {0xC0000778, 0x0500, 1, 1, 4, 3},
};

// Built once, on the first call, and not changed after that, so pointers to its rows stay valid;
// FilterByPriority relies on this.
const std::vector<StatusCodeRow>& statusTable() {
  static const std::vector<StatusCodeRow> rows = [] {
    std::vector<StatusCodeRow> out;
    for (const StatusRun& run : kStatusRuns)
      for (DWORD i = 0; i < run.length; ++i)
        out.push_back({run.group, run.value + i, run.code + i, run.priority, run.secondPriority});
    return out;
  }();
  return rows;
}

// Error-table rows by prefix and number range, each with its clear action
// (0: none).
struct ErrorRun {
  char prefix[3];
  // Both ends are included, so a single number has first equal to last.
  DWORD first, last, action;
};

// The numbers are the low 16 bits of the codes in decimal: 0x40000391 has low word 0x391, which is
// 913, the row with action 8. Numbers in the gaps between runs have no row, and FindErrorTableRow
// answers them with its empty one.
constexpr ErrorRun kErrorRuns[] = {
    {"DM", 760, 762, 7},    {"DM", 763, 766, 3},    {"DM", 767, 770, 7},    {"DR", 901, 901, 13},
    {"DR", 902, 902, 1},    {"DR", 903, 909, 3},    {"DR", 910, 910, 4},    {"DR", 911, 911, 3},
    {"DR", 912, 912, 6},    {"DR", 913, 913, 8},    {"DR", 914, 914, 6},    {"DR", 915, 915, 12},
    {"DR", 916, 917, 13},   {"DR", 918, 919, 3},    {"DR", 920, 920, 12},   {"DR", 921, 921, 13},
    {"DR", 922, 923, 0},    {"DR", 924, 924, 13},   {"DR", 925, 926, 3},    {"CL", 1001, 1003, 7},
    {"PD", 1101, 1102, 7},  {"IS", 1201, 1201, 0},  {"IS", 1202, 1203, 7},  {"IS", 1204, 1204, 3},
    {"IS", 1205, 1205, 7},  {"IS", 1206, 1206, 3},  {"IS", 1207, 1207, 7},  {"SY", 1301, 1302, 7},
    {"SY", 1303, 1304, 3},  {"SY", 1305, 1306, 7},  {"SY", 1307, 1311, 3},  {"SY", 1312, 1313, 7},
    {"SY", 1314, 1316, 3},  {"SY", 1317, 1321, 7},  {"SY", 1322, 1323, 3},  {"SY", 1324, 1327, 7},
    {"SY", 1328, 1328, 3},  {"SY", 1329, 1330, 7},  {"SY", 1331, 1331, 3},  {"SY", 1332, 1339, 7},
    {"SY", 1340, 1340, 15}, {"MS", 1401, 1421, 7},  {"MS", 1424, 1436, 7},  {"OS", 1501, 1504, 7},
    {"OP", 1601, 1614, 7},  {"OP", 1615, 1615, 3},  {"OP", 1616, 1619, 7},  {"OP", 1620, 1621, 15},
    {"OP", 1622, 1622, 3},  {"OP", 1623, 1624, 7},  {"OP", 1651, 1664, 7},  {"OP", 1665, 1665, 3},
    {"OP", 1666, 1669, 7},  {"OP", 1671, 1671, 15}, {"OP", 1672, 1672, 3},  {"OP", 1674, 1674, 7},
    {"PR", 1701, 1703, 7},  {"PR", 1705, 1715, 7},  {"PR", 1716, 1716, 14}, {"PR", 1717, 1717, 7},
    {"PR", 1718, 1718, 1},  {"PR", 1719, 1719, 7},  {"PR", 1720, 1720, 10}, {"PR", 1721, 1722, 7},
    {"PR", 1723, 1723, 9},  {"PR", 1724, 1726, 10}, {"PR", 1727, 1734, 7},  {"PR", 1735, 1735, 10},
    {"PR", 1736, 1736, 7},  {"PR", 1737, 1738, 15}, {"PR", 1739, 1739, 7},  {"PR", 1740, 1740, 3},
    {"SC", 1801, 1804, 7},  {"TR", 1901, 1912, 7},
};

// Rows without a status-table row carry their own codes.
struct ExtraCode {
  DWORD number, code;
};
// Applied after the status-table search in FindErrorTableRow, so a code given here wins over one
// found there.
constexpr ExtraCode kExtraCodes[] = {
    {905, 0x40000389}, {909, 0xC000038D}, {916, 0xC0000394}, {1330, 0x80000532}, {1717, 0x400006B5},
};

using ClearAction = DWORD(WINAPI*)(LPCTSTR, const JobStatusEntry*, DWORD);

// A wrapper is needed because the table stores WINAPI pointers and the wrapped function is
// declared without that calling convention.
DWORD WINAPI clearMonitorErrors(LPCTSTR printer, const JobStatusEntry* entries, DWORD count) {
  return ClearMonitorErrorsAndResume(printer, entries, count);
}
// Adapts the different parameter list and narrows the pointer-sized result to the DWORD that the
// table's signature asks for.
DWORD WINAPI openSuppliesPage(LPCTSTR printer, const JobStatusEntry*, DWORD) {
  return static_cast<DWORD>(OpenWebsite(printer, 0, 0));
}

struct ClearActionRow {
  DWORD action;
  ClearAction call;
};
// Searched by action number, so the order of rows is free. For an action without a row here,
// ClearErrors runs no handler and goes straight on to clearing the monitor errors.
constexpr ClearActionRow kClearActions[] = {
    {1, ResumeJobs},          {9, RestartPrinter},
    {3, AbortBadJobs},        {8, AbortAllJobs},
    {12, CancelCleanPrinter}, {15, RemovePrinterInformationMsg},
    {7, CancelJobs},          {10, AbortInternalPrinterJobs},
    {13, clearMonitorErrors}, {14, ClearPrinterWarning},
    {16, openSuppliesPage},
};

// The two option station ranges are the same span 50 apart: 1601 to 1619 and 1651 to 1669. Numbers
// just outside them, such as 1621 and 1671, are tested on their own further down.
InsertKind insertOf(DWORD number) {
  if ((number >= 1601 && number <= 1619) || number == 1906) return InsertKind::OptionStation1;
  if ((number >= 1651 && number <= 1669) || number == 1907) return InsertKind::OptionStation2;
  if (number == 1206) return InsertKind::IS01206;
  if (number == 1715 || number == 1716) return InsertKind::PR01715;
  if (number == 762 || number == 767) return InsertKind::DM00762;
  if (number == 1705 || number == 1706) return InsertKind::PR01705;
  if (number == 1621 || number == 1671 || number == 1737) return InsertKind::SuppliesUrl;
  if (number == 1726) return InsertKind::RibbonName;
  return InsertKind::None;
}

// Monitor entries carry only a value, so this group is supplied for their lookup.
constexpr DWORD kMonitorGroup = 0x0F10;
// The same code that value 97 of the monitor group gives, so an open cover can be collected twice.
constexpr DWORD kCoverOpenCode = 0x40000391;

// Entries of a status value; none when it is missing or too large.
std::vector<BYTE> readEntries(LPCTSTR printer, LPCTSTR keyPath, DWORD capacity, DWORD entryBytes, DWORD& count) {
  // The buffer keeps its full capacity, with zeros behind the data that was read. Callers must go
  // by count, not by the buffer's size.
  std::vector<BYTE> buffer(capacity, 0);
  count = 0;
  HKEY key = openKey(printer, keyPath);
  if (!key) return buffer;
  DWORD length = capacity;
  // The division drops an incomplete last entry: 20 bytes of six-byte entries count as 3.
  if (read(key, TEXT("Errors"), buffer.data(), &length) == ERROR_SUCCESS) count = length / entryBytes;
  closeKey(key);
  return buffer;
}

}  // namespace

// Never returns null. An unknown code, or 0, gets the empty last row, whose action is 0, so
// callers can use the result without a check. The returned row lives as long as the library's
// static data and must not be freed.
const ErrorTableEntry* FindErrorTableRow(DWORD code) {
  static const std::vector<ErrorTableEntry> rows = [] {
    std::vector<ErrorTableEntry> out;
    for (const ErrorRun& run : kErrorRuns) {
      for (DWORD number = run.first; number <= run.last; ++number) {
        ErrorTableEntry row{};
        row.text[0] = run.prefix[0];
        row.text[1] = run.prefix[1];
        row.text[2] = ' ';
        DWORD rest = number;
        // Fills five digits from the right, padding with zeros: prefix DR and number 913 give "DR
        // 00913".
        for (int i = 7; i >= 3; --i, rest /= 10) row.text[i] = static_cast<char>('0' + rest % 10);
        row.clearAction = run.action;
        row.insert = insertOf(number);
        // Compares the low word only, then takes over the full code with its high bits, which the
        // run does not hold.
        for (const StatusCodeRow& s : statusTable())
          if ((s.code & 0xFFFF) == number) {
            row.code = s.code;
            break;
          }
        for (const ExtraCode& extra : kExtraCodes)
          if (extra.number == number) row.code = extra.code;
        out.push_back(row);
      }
    }
    // Must stay last, because the search below returns rows.back() when nothing matches.
    out.push_back(ErrorTableEntry{});
    return out;
  }();
  // The test against 0 keeps code 0 from matching a row that has no code.
  for (const ErrorTableEntry& row : rows)
    if (row.code == code && code != 0) return &row;
  return &rows.back();
}

// Counts the numbers in the runs, both ends included, and leaves out the empty last row: 760 to
// 762 adds 3.
std::size_t ErrorTableSize() {
  std::size_t n = 0;
  for (const ErrorRun& run : kErrorRuns) n += run.last - run.first + 1;
  return n;
}

std::size_t StatusTableSize() { return statusTable().size(); }

// Returns 0 when no row matches. Group 0x0300 with value 20 falls in the run that starts at value
// 17 with 0x80000589, so the result is 0x8000058C.
DWORD LookupErrorCode(DWORD group, DWORD value) {
  for (const StatusCodeRow& row : statusTable())
    if (row.group == group && row.value == value) return row.code;
  return 0;
}

// Keeps the codes with the best priority and, among those, the best second priority. With
// 0x40000391 (10, 3), 0x800002FF (5, 2) and 0x800002F8 (5, 3), the first pass drops 0x40000391 and
// the second drops 0x800002F8. Codes without a status row are never removed, and the survivors
// keep their order.
void FilterByPriority(std::vector<DWORD>& codes) {
  std::vector<const StatusCodeRow*> matched;
  for (const StatusCodeRow& row : statusTable())
    if (std::find(codes.begin(), codes.end(), row.code) != codes.end()) matched.push_back(&row);
  // Starts at 12, the largest priority in the table, so a row of priority 12 still survives when
  // nothing more urgent is present.
  DWORD best = 12;
  for (const StatusCodeRow* row : matched)
    if (row->priority && row->priority < best) best = row->priority;
  DWORD second = 3;
  // Removes each copy of a code, since the same error may have been collected from more than one
  // source.
  auto removeAll = [&codes](DWORD code) { codes.erase(std::remove(codes.begin(), codes.end(), code), codes.end()); };
  for (const StatusCodeRow* row : matched) {
    if (row->priority == best) {
      if (row->secondPriority && row->secondPriority < second) second = row->secondPriority;
    } else {
      removeAll(row->code);
    }
  }
  // Needs its own loop, because the second priority to keep is known only after all rows of the
  // best priority have been seen. At least one of those rows has that value, so a matched code
  // always remains.
  for (const StatusCodeRow* row : matched)
    if (row->secondPriority != second) removeAll(row->code);
}

// The order of collection matters: cover, error status, language monitor, print processor,
// cleaning. The filter keeps it, so among equally urgent errors the earliest source comes first,
// and ClearErrors acts on that one.
std::vector<DWORD> CollectPrinterErrors(LPCTSTR printer) {
  std::vector<DWORD> codes;
  if (IsCoverOpen(printer)) codes.push_back(kCoverOpenCode);
  DWORD count = 0;
  std::vector<BYTE> entries = readEntries(printer, TEXT("PrinterStatus\\ErrorStatus"), 240, 6, count);
  // Six-byte entries: a word, then the group and number words.
  qv::ByteReader status(entries), e;
  // The count has to limit the loop: the zeros behind the data would decode as group 0, value 0,
  // which is a real row and would report 0x400004B6.
  for (DWORD i = 0; i < count && status.sub(6, e); ++i) {
    std::uint16_t group = 0, number = 0;
    if (e.skip(2) && e.u16le(group) && e.u16le(number))
      if (DWORD code = LookupErrorCode(group, number)) codes.push_back(code);
  }
  // Sixteen-byte entries with the monitor's code in the last double word.
  for (LPCTSTR key : {TEXT("PrinterStatus\\LmStatus"), TEXT("PrinterStatus\\PPStatus")}) {
    // Reuses the buffer and count of the previous key, so the reader is created afresh for each
    // key. 640 bytes hold up to 40 entries.
    entries = readEntries(printer, key, 640, 16, count);
    qv::ByteReader monitor(entries);
    for (DWORD i = 0; i < count && monitor.sub(16, e); ++i) {
      std::uint32_t value = 0;
      if (e.skip(12) && e.u32le(value))
        if (DWORD code = LookupErrorCode(kMonitorGroup, value)) codes.push_back(code);
    }
  }
  if (IsCleaningDue(printer)) {
    const DWORD engine = GetEngineType(printer);
    // Pushed directly because both codes share group 0x0F10 and value 99, where a lookup could
    // give only the first. They lead to rows 920 and 915, which both have action 12.
    codes.push_back(engine == 7 || engine == 10 ? 0x80000398 : 0x80000393);
  }
  if (!codes.empty()) FilterByPriority(codes);
  return codes;
}

// Checks the model first, so the counts are not read for an engine without the cleaning warning.
// Counts that cannot be read mean not due.
BOOL IsCleaningDue(LPCTSTR printer) {
  if (!GetModelCleaningWarning(GetEngineType(printer))) return FALSE;
  CardCounts counts{};
  if (!GetCardCounts(printer, &counts)) return FALSE;
  const DWORD frequency = GetCleaningCardFrequency(printer);
  // A frequency of 0 means never due; without that test each count would reach it. Otherwise the
  // warning starts at equality: with a frequency of 1000 it is due at count 1000.
  return frequency != 0 && counts.counts[4] >= frequency;
}

}  // namespace mgpr

using namespace mgpr;

extern "C" {

// With no errors it returns TRUE at once and sends nothing, not even a resume. Otherwise the
// result is TRUE whatever the clear action returned.
BOOL WINAPI MGPR_NAME(ClearErrors)(LPCTSTR printer) {
  if (!IsSupportedPrinter(printer)) {
    SetLastError(MGPR_ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  const std::vector<DWORD> codes = CollectPrinterErrors(printer);
  if (codes.empty()) return TRUE;
  // After filtering, the front code is the most urgent one. The row pointer needs no null check
  // because FindErrorTableRow always returns a row.
  const DWORD action = FindErrorTableRow(codes.front())->clearAction;
  // Room for two 32-byte entries, the same number that the job functions in commands.cpp look at.
  JobStatusEntry jobs[2] = {};
  DWORD count = 0;
  if (HKEY key = openKey(printer, TEXT("PrinterStatus\\JobStatus"))) {
    DWORD length = sizeof jobs;
    // If the key or the value cannot be read, count stays 0, and handlers such as AbortBadJobs
    // then only resume. The zeroed array is still passed, so they never get a null pointer.
    if (read(key, TEXT("Job list"), jobs, &length) == ERROR_SUCCESS) count = length / sizeof(JobStatusEntry);
    closeKey(key);
  }
  for (const ClearActionRow& row : kClearActions)
    if (action != 0 && row.action == action) {
      row.call(printer, jobs, count);
      break;
    }
  // Comes after the action, so that the job is dealt with before the monitor errors are cleared
  // and printing goes on.
  ClearMonitorErrorsAndResume(printer, nullptr, 0);
  return TRUE;
}

}  // extern "C"
