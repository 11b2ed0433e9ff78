// Change notification of the Windows 95/98 personality: a shared block in
// which every process records the keys it opened through the store and the
// events it wants set, and in which every change made through the store
// finds and sets the matching events.
//
// Links are offsets from the start of the block (each process maps it at
// its own address); 0 ends a list. Events are reached by their token, which
// carries a generation, and owners are told apart by process id and start
// time, so neither a reused handle nor a reused process id is mistaken for
// the one that registered.
#include "internal.h"

#include <qv/kobject.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace qav {
namespace {

// Both tables have this many entries, so walk and unlink can use the one number as their step
// limit for either kind of list.
constexpr DWORD kEntries = 400;
constexpr std::size_t kPathChars = 324;  // 323 and the terminator
constexpr std::size_t kTokenBytes = 240;

// Offsets of the first entry of four singly linked lists. Every list operation goes through these
// heads, and rebuildLists can restore them from the entries alone.
struct MapHeader {
  std::uint32_t freeDescriptors;
  std::uint32_t usedDescriptors;
  std::uint32_t freeEvents;
  std::uint32_t usedEvents;
};

// One key opened by one process. A nonzero ownerPid is what marks the slot as used when the lists
// are rebuilt. The fields have fixed widths because each process that maps the block reads the
// same bytes.
struct MapKeyDescriptor {
  std::uint64_t keyHandle;
  std::uint32_t ownerPid;
  std::int32_t openCount;
  std::uint64_t ownerStart;
  char16_t path[kPathChars];
  std::uint32_t next;
  std::uint32_t reserved;
};

// One event waiting for one change. `descriptor` is the offset of a MapKeyDescriptor, not its
// index, and the token has no terminator: tokenLength alone says where it ends.
struct MapEventEntry {
  std::uint32_t descriptor;
  std::uint32_t subtree;
  std::uint32_t next;
  std::uint32_t tokenLength;
  char token[kTokenBytes];
};

constexpr std::size_t kDescriptorsAt = sizeof(MapHeader);
// With the sizes asserted below, descriptors start at 16, events at 16 + 400 * 680 = 272016, and
// the block ends at 272016 + 400 * 256 = 374416.
constexpr std::size_t kEventsAt = kDescriptorsAt + kEntries * sizeof(MapKeyDescriptor);
constexpr std::size_t kMapBytes = kEventsAt + kEntries * sizeof(MapEventEntry);
static_assert(sizeof(MapHeader) == 16);
static_assert(sizeof(MapKeyDescriptor) == 680);
static_assert(sizeof(MapEventEntry) == 256);

constexpr char16_t kMapName[] = u"QAV_WIN95_DATA";

// What this process knows about its own mapping. heldLocks and ownedDescriptors together decide in
// ReleaseQAVLockW when the block may be unmapped: only when both are 0.
struct ProcessState {
  HANDLE mapping = nullptr;
  BYTE* view = nullptr;
  int heldLocks = 0;
  int ownedDescriptors = 0;
  DWORD pid = 0;
  std::uint64_t start = 0;
};

ProcessState gState;

struct Self {
  DWORD pid;
  std::uint64_t start;
};

Self self() {
  const DWORD pid = GetCurrentProcessId();
  // The start time is looked up once per process id. A child after fork has another id, so it
  // refreshes the pair here and does not pass for its parent.
  if (gState.pid != pid) {
    gState.pid = pid;
    gState.start = qv::kobj::processStartTime(pid);
  }
  return {gState.pid, gState.start};
}

MapHeader* header() { return reinterpret_cast<MapHeader*>(gState.view); }

MapKeyDescriptor* descriptorAt(std::uint32_t offset) {
  // Offsets come from shared memory, so one outside the table or between two entries gives null.
  // For example 696 is entry 1, but 700 is refused because (700 - 16) % 680 is 4. Offset 0, the
  // end of a list, lies in the header and is refused too, which is how callers notice an empty
  // free list.
  if (!gState.view || offset < kDescriptorsAt || offset >= kEventsAt) return nullptr;
  if ((offset - kDescriptorsAt) % sizeof(MapKeyDescriptor) != 0) return nullptr;
  return reinterpret_cast<MapKeyDescriptor*>(gState.view + offset);
}

MapEventEntry* eventAt(std::uint32_t offset) {
  if (!gState.view || offset < kEventsAt || offset >= kMapBytes) return nullptr;
  if ((offset - kEventsAt) % sizeof(MapEventEntry) != 0) return nullptr;
  return reinterpret_cast<MapEventEntry*>(gState.view + offset);
}

std::uint32_t offsetOf(const void* entry) {
  return static_cast<std::uint32_t>(static_cast<const BYTE*>(entry) - gState.view);
}

std::uint32_t descriptorOffset(DWORD index) {
  return static_cast<std::uint32_t>(kDescriptorsAt + index * sizeof(MapKeyDescriptor));
}

std::uint32_t eventOffset(DWORD index) { return static_cast<std::uint32_t>(kEventsAt + index * sizeof(MapEventEntry)); }

DWORD descriptorIndex(std::uint32_t offset) {
  return static_cast<DWORD>((offset - kDescriptorsAt) / sizeof(MapKeyDescriptor));
}

DWORD eventIndex(std::uint32_t offset) { return static_cast<DWORD>((offset - kEventsAt) / sizeof(MapEventEntry)); }

// Visits the entries of a list, taking each next link before the visit;
// stops at a bad link and after as many steps as there are entries.
template <class Entry, class At, class Fn>
void walk(std::uint32_t head, At at, Fn fn) {
  std::uint32_t offset = head;
  for (DWORD steps = 0; offset && steps < kEntries; ++steps) {
    Entry* entry = at(offset);
    if (!entry) return;
    // freeEvent and freeDescriptor clear the visited entry and link it into the free list. Reading
    // its link after the visit would lead the walk on into that list.
    const std::uint32_t next = entry->next;
    if (!fn(entry)) return;
    offset = next;
  }
}

// Takes the entry at `target` out of the list. `link` points at the field that holds the current
// offset, first the head and then some entry's next, so removing the first entry needs no special
// case. False means the target was not reached.
template <class Entry, class At>
bool unlink(std::uint32_t& head, At at, std::uint32_t target) {
  std::uint32_t* link = &head;
  for (DWORD steps = 0; *link && steps < kEntries; ++steps) {
    if (*link == target) {
      Entry* entry = at(target);
      *link = entry ? entry->next : 0;
      return true;
    }
    Entry* entry = at(*link);
    if (!entry) return false;
    link = &entry->next;
  }
  return false;
}

bool ownerAlive(const MapKeyDescriptor& d) {
  if (d.ownerPid == 0) return false;
  const Self me = self();
  // Our own entries are settled without asking for the state of a process.
  if (d.ownerPid == me.pid && d.ownerStart == me.start) return true;
  return qv::kobj::processAlive(d.ownerPid, d.ownerStart);
}

bool ownedByMe(const MapKeyDescriptor& d) {
  const Self me = self();
  return d.ownerPid == me.pid && d.ownerStart == me.start;
}

// Handle values have meaning only within a process, so two processes may record the same number;
// the owner must match as well. The block must be mapped, because header() does not check the
// view.
MapKeyDescriptor* findDescriptor(HKEY key) {
  const auto handle = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
  MapKeyDescriptor* found = nullptr;
  walk<MapKeyDescriptor>(header()->usedDescriptors, descriptorAt, [&](MapKeyDescriptor* d) {
    if (d->keyHandle == handle && ownedByMe(*d)) {
      found = d;
      return false;
    }
    return true;
  });
  return found;
}

void freeEvent(MapEventEntry* e) {
  const std::uint32_t offset = offsetOf(e);
  // Unlink before clearing: unlink still reads the entry's next link to close the gap.
  unlink<MapEventEntry>(header()->usedEvents, eventAt, offset);
  std::memset(e, 0, sizeof *e);
  e->next = header()->freeEvents;
  header()->freeEvents = offset;
}

// Pass countAsMine only for a descriptor that this process counted in ownedDescriptors;
// reclaimDead passes false for those of ended processes. Events that refer to the descriptor are
// not touched here, so the caller has to deal with them.
void freeDescriptor(MapKeyDescriptor* d, bool countAsMine) {
  const std::uint32_t offset = offsetOf(d);
  unlink<MapKeyDescriptor>(header()->usedDescriptors, descriptorAt, offset);
  std::memset(d, 0, sizeof *d);
  d->next = header()->freeDescriptors;
  header()->freeDescriptors = offset;
  if (countAsMine && gState.ownedDescriptors > 0) --gState.ownedDescriptors;
}

// Descriptors go first. Freeing one sets its ownerPid to 0, which ownerAlive reports as dead, so
// the second pass also drops the events that pointed at it. No event is left to attach itself to
// the next key that gets the slot.
void reclaimDead() {
  walk<MapKeyDescriptor>(header()->usedDescriptors, descriptorAt, [](MapKeyDescriptor* d) {
    if (!ownerAlive(*d)) freeDescriptor(d, false);
    return true;
  });
  walk<MapEventEntry>(header()->usedEvents, eventAt, [](MapEventEntry* e) {
    const MapKeyDescriptor* d = descriptorAt(e->descriptor);
    if (!d || !ownerAlive(*d)) freeEvent(e);
    return true;
  });
}

// The result points into the shared block and is good only while the descriptor stays in use and
// the block stays mapped.
std::u16string_view pathOf(const MapKeyDescriptor& d) {
  std::size_t n = 0;
  while (n < kPathChars && d.path[n]) ++n;
  return std::u16string_view(d.path, n);
}

// A subtree watcher sees its own key and everything below it; the match
// stops at a backslash, so "Printers\P1" does not see "Printers\P10".
bool matches(std::u16string_view watched, bool subtree, std::u16string_view changed, bool flag) {
  if (watched.empty() || changed.empty()) return false;
  if (!subtree) return equalFolded(watched, changed);
  // For a subtree watcher, a change at exactly its own key counts only when `flag` is set. A
  // watcher without subtree ignores the flag.
  if (changed.size() == watched.size()) return flag && equalFolded(watched, changed);
  // "Printers\P1" has 11 characters. In "Printers\P1\QAV" the character at index 11 is a
  // backslash, so the first 11 are compared; in "Printers\P10" it is '0', which ends the test.
  return changed.size() > watched.size() && changed[watched.size()] == u'\\' &&
         equalFolded(watched, changed.substr(0, watched.size()));
}

// Sets the event of each matching entry and then frees the entry, so a registration serves for one
// change. To hear of the next one, the watcher has to register again.
void SignalKeyChange(std::u16string_view changed, BOOL flag) {
  walk<MapEventEntry>(header()->usedEvents, eventAt, [&](MapEventEntry* e) {
    const MapKeyDescriptor* d = descriptorAt(e->descriptor);
    if (d && matches(pathOf(*d), e->subtree != 0, changed, flag != FALSE)) {
      const std::size_t length = std::min<std::size_t>(e->tokenLength, kTokenBytes);
      qv::kobj::setEventByToken(std::string(e->token, length));
      freeEvent(e);
    }
    return true;
  });
}

// Builds all four lists anew from the entries and ignores the old links, which a process that
// ended while holding the lock may have left half changed. It also recounts the descriptors of
// this process. In a zeroed block every entry ends up free, and since each is put at the front,
// entry 399 is handed out first.
void rebuildLists() {
  MapHeader* h = header();
  *h = MapHeader{};
  const Self me = self();
  gState.ownedDescriptors = 0;
  for (DWORD i = 0; i < kEntries; ++i) {
    MapKeyDescriptor* d = descriptorAt(descriptorOffset(i));
    if (d->ownerPid != 0) {
      // pathOf and the dump read up to a terminator, so a path kept from before the rebuild gets
      // one in its last place.
      d->path[kPathChars - 1] = 0;
      d->next = h->usedDescriptors;
      h->usedDescriptors = descriptorOffset(i);
      if (d->ownerPid == me.pid && d->ownerStart == me.start) ++gState.ownedDescriptors;
    } else {
      std::memset(d, 0, sizeof *d);
      d->next = h->freeDescriptors;
      h->freeDescriptors = descriptorOffset(i);
    }
  }
  for (DWORD i = 0; i < kEntries; ++i) {
    MapEventEntry* e = eventAt(eventOffset(i));
    const MapKeyDescriptor* d = descriptorAt(e->descriptor);
    // An event survives only with a used descriptor and a token length from 1 to 240. A cleared
    // entry has descriptor 0, which descriptorAt refuses, so it goes to the free list.
    if (d && d->ownerPid != 0 && e->tokenLength > 0 && e->tokenLength <= kTokenBytes) {
      e->next = h->usedEvents;
      h->usedEvents = eventOffset(i);
    } else {
      std::memset(e, 0, sizeof *e);
      e->next = h->freeEvents;
      h->freeEvents = eventOffset(i);
    }
  }
}

// `descriptors` must fit the list that `head` belongs to: the offsets of one table are refused by
// the accessor of the other, and the count would be 0.
DWORD countList(std::uint32_t head, bool descriptors) {
  DWORD count = 0;
  if (descriptors)
    walk<MapKeyDescriptor>(head, descriptorAt, [&](MapKeyDescriptor*) { return ++count, true; });
  else
    walk<MapEventEntry>(head, eventAt, [&](MapEventEntry*) { return ++count, true; });
  return count;
}

std::u16string wide(const std::string& text) {
  std::u16string out;
  for (unsigned char c : text) out.push_back(c);
  return out;
}

// The dump keeps room for the closing count lines; entry lines that no
// longer fit are left out.
class DumpText {
 public:
  // One character of the capacity is set aside for the terminator that allocateText leaves in the
  // block.
  explicit DumpText(std::size_t capacityChars) : capacity_(capacityChars - 1) {}
  void entry(const std::u16string& line) {
    if (text_.size() + line.size() + kReserve <= capacity_) text_ += line;
  }
  void summary(const std::u16string& line) {
    if (text_.size() + line.size() <= capacity_) text_ += line;
  }
  const std::u16string& text() const { return text_; }

 private:
  // The two closing lines take at most 27 and 28 characters with a count of 400, so 96 is enough
  // for both.
  static constexpr std::size_t kReserve = 96;
  std::size_t capacity_;
  std::u16string text_;
};

std::u16string dumpText(std::size_t capacityChars) {
  DumpText out(capacityChars);
  out.summary(u"QAV_FILE_MAP Contents \r\n");
  walk<MapKeyDescriptor>(header()->usedDescriptors, descriptorAt, [&](MapKeyDescriptor* d) {
    const DWORD index = descriptorIndex(offsetOf(d));
    std::u16string line = wide(std::to_string(index) + "    " + std::to_string(d->keyHandle) + "     " +
                               std::to_string(d->ownerPid) + "     " + std::to_string(d->openCount) + "      ");
    line += pathOf(*d);
    line += u"\r\n";
    // Entries of ended processes are only marked here; the dump frees nothing.
    if (!ownerAlive(*d)) line += wide("Reg. Entry " + std::to_string(index) + " invalid!!\r\n");
    out.entry(line);
    return true;
  });
  out.summary(wide("Free RegHDesc Count = " + std::to_string(countList(header()->freeDescriptors, true)) + "\r\n"));
  walk<MapEventEntry>(header()->usedEvents, eventAt, [&](MapEventEntry* e) {
    const DWORD index = eventIndex(offsetOf(e));
    const MapKeyDescriptor* d = descriptorAt(e->descriptor);
    const std::string token(e->token, std::min<std::size_t>(e->tokenLength, kTokenBytes));
    std::u16string line = wide(std::to_string(index) + "    " + std::to_string(d ? descriptorIndex(e->descriptor) : 0) +
                               "     " + token + "      \r\n");
    if (!d || !ownerAlive(*d)) line += wide("Event List Entry " + std::to_string(index) + " invalid!!\r\n");
    out.entry(line);
    return true;
  });
  out.summary(wide("Free EventList Count = " + std::to_string(countList(header()->freeEvents, false)) + "\r\n"));
  return out.text();
}

constexpr char16_t kNotUsed[] = u"Mapfile is not used except on Win95/98!!";

}  // namespace

int& HeldLockCount() { return gState.heldLocks; }

int OwnedDescriptorCount() { return gState.ownedDescriptors; }

// Does nothing when the block is mapped already. AcquireQAVLockW calls it while owning the mutex,
// so the process that creates the block finishes its lists before another gets in through the
// lock.
BOOL OpenSharedMapW() {
  if (gState.view) return TRUE;
  HANDLE mapping = nullptr;
  // Three tries with a pause of a second between them, so a lasting failure costs the caller about
  // two seconds.
  for (int attempt = 0; attempt < 3 && !mapping; ++attempt) {
    mapping =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(kMapBytes), kMapName);
    if (!mapping && attempt + 1 < 3) Sleep(1000);
  }
  if (!mapping) return FALSE;
  // Read before MapViewOfFile, which may change the last error. Without it, a block already in use
  // by others would be cleared below.
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, kMapBytes);
  if (!view) {
    CloseHandle(mapping);
    return FALSE;
  }
  gState.mapping = mapping;
  gState.view = static_cast<BYTE*>(view);
  if (!existed) {
    std::memset(gState.view, 0, kMapBytes);
    rebuildLists();
  }
  return TRUE;
}

// Drops only this process's mapping. heldLocks is left alone, because the lock functions keep that
// count themselves.
void CloseSharedMap() {
  if (gState.view) UnmapViewOfFile(gState.view);
  if (gState.mapping) CloseHandle(gState.mapping);
  gState.view = nullptr;
  gState.mapping = nullptr;
  gState.ownedDescriptors = 0;
}

void RepairSharedMap() {
  if (gState.view) rebuildLists();
}

// Gives the full path under which a key is recorded. A key opened below a recorded one extends
// that record's path: "A\" below HKEY_LOCAL_MACHINE becomes "HKEY_LOCAL_MACHINE\A", and "B" below
// that key becomes "HKEY_LOCAL_MACHINE\A\B".
std::optional<std::u16string> BuildMapKeyPath(HKEY root, std::u16string_view subPath) {
  std::u16string path;
  if (root == HKEY_LOCAL_MACHINE) {
    path = u"HKEY_LOCAL_MACHINE";
  } else if (root == HKEY_CURRENT_CONFIG) {
    path = u"HKEY_CURRENT_CONFIG";
  } else {
    // A key we hold no record of has no known path: better unrecorded than
    // recorded under a path that matches other keys.
    const MapKeyDescriptor* d = gState.view ? findDescriptor(root) : nullptr;
    if (!d) return std::nullopt;
    path = pathOf(*d);
  }
  while (!subPath.empty() && subPath.back() == u'\\') subPath.remove_suffix(1);
  if (!subPath.empty()) {
    path += u'\\';
    path += subPath;
  }
  return path;
}

void TrackOpenedKeyW(HKEY newKey, HKEY root, std::u16string_view subPath) {
  if (!gState.view || !newKey) return;
  // A handle that is recorded already only gains a count, and ReleaseKeyDescriptor must be called
  // as many times before the record goes.
  if (MapKeyDescriptor* d = findDescriptor(newKey)) {
    ++d->openCount;
    return;
  }
  const auto path = BuildMapKeyPath(root, subPath);
  // 323 characters still fit with the terminator; a longer path is not recorded at all, since a
  // shortened one could match another key. RegisterKeyChangeEvent then fails for that key.
  if (!path || path->size() >= kPathChars) return;
  MapHeader* h = header();
  MapKeyDescriptor* d = descriptorAt(h->freeDescriptors);
  if (!d) return;
  h->freeDescriptors = d->next;
  const Self me = self();
  std::memset(d, 0, sizeof *d);
  d->keyHandle = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(newKey));
  d->ownerPid = me.pid;
  d->ownerStart = me.start;
  d->openCount = 1;
  std::memcpy(d->path, path->data(), path->size() * sizeof(char16_t));
  d->next = h->usedDescriptors;
  h->usedDescriptors = offsetOf(d);
  ++gState.ownedDescriptors;
  reclaimDead();
}

void ReleaseKeyDescriptor(HKEY key) {
  if (!gState.view) return;
  MapKeyDescriptor* d = findDescriptor(key);
  if (!d) return;
  if (--d->openCount > 0) return;
  const std::uint32_t offset = offsetOf(d);
  // Events of the key go before its descriptor, without being set. Left in place, they would
  // belong to whichever key takes the slot next.
  walk<MapEventEntry>(header()->usedEvents, eventAt, [&](MapEventEntry* e) {
    if (e->descriptor == offset) freeEvent(e);
    return true;
  });
  freeDescriptor(d, true);
}

// The key must have a record in the block, made by this process through TrackOpenedKeyW; otherwise
// there is no path to compare changes with, and the call fails.
LONG RegisterKeyChangeEvent(HKEY key, BOOL watchSubtree, HANDLE event) {
  if (!gState.view) return ERROR_GEN_FAILURE;
  const std::string token = qv::kobj::eventToken(event);
  if (token.empty() || token.size() > kTokenBytes) return ERROR_GEN_FAILURE;
  MapKeyDescriptor* d = findDescriptor(key);
  if (!d) return ERROR_GEN_FAILURE;
  const std::uint32_t offset = offsetOf(d);
  bool merged = false;
  walk<MapEventEntry>(header()->usedEvents, eventAt, [&](MapEventEntry* e) {
    if (e->descriptor == offset && e->tokenLength == token.size() &&
        std::memcmp(e->token, token.data(), token.size()) == 0) {
      // Registering the same event for the same key again adds no entry. The scope can only widen:
      // a first call without subtree and a second with it leave 1, and a later call without it
      // does not narrow it.
      e->subtree |= watchSubtree ? 1u : 0u;
      merged = true;
      return false;
    }
    return true;
  });
  if (merged) return ERROR_SUCCESS;
  MapHeader* h = header();
  MapEventEntry* e = eventAt(h->freeEvents);
  if (!e) return ERROR_GEN_FAILURE;
  h->freeEvents = e->next;
  std::memset(e, 0, sizeof *e);
  e->descriptor = offset;
  e->subtree = watchSubtree ? 1u : 0u;
  e->tokenLength = static_cast<std::uint32_t>(token.size());
  std::memcpy(e->token, token.data(), token.size());
  e->next = h->usedEvents;
  h->usedEvents = offsetOf(e);
  return ERROR_SUCCESS;
}

// The changed path is taken from the key's own record, so a change through an unrecorded key sets
// no event.
void NotifyValueChangeW(HKEY key, BOOL flag) {
  if (!gState.view) return;
  const MapKeyDescriptor* d = findDescriptor(key);
  if (!d) return;
  const std::u16string path(pathOf(*d));
  SignalKeyChange(path, flag);
}

void NotifyKeyChangeW(HKEY parent, std::u16string_view subPath, BOOL flag) {
  if (!gState.view) return;
  while (!subPath.empty() && subPath.back() == u'\\') subPath.remove_suffix(1);
  // A created or deleted key is a change of the key above it, so that path is signalled. For "A\B"
  // the cut is at 1 and "A" is left; for "B" alone nothing is left, and the path is that of
  // `parent` itself.
  const std::size_t cut = subPath.rfind(u'\\');
  const std::u16string_view parentSub =
      cut == std::u16string_view::npos ? std::u16string_view() : subPath.substr(0, cut);
  const auto path = BuildMapKeyPath(parent, parentSub);
  if (path) SignalKeyChange(*path, flag);
}

}  // namespace qav

using namespace qav;

namespace {

template <class Ch>
Ch* allocateText(const std::u16string& text, std::size_t blockChars) {
  // LPTR zeroes the block, and at most blockChars - 1 characters are copied, so the text always
  // ends in a terminator. The block goes to the caller, to be released with LocalFree.
  auto* block = static_cast<Ch*>(LocalAlloc(LPTR, blockChars * sizeof(Ch)));
  if (!block) return nullptr;
  const std::size_t n = std::min(text.size(), blockChars - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t c = text[i];
    // In the narrow form, characters up to 0xFF keep their value in one byte and higher ones
    // become '?'.
    block[i] = sizeof(Ch) == 1 && c > 0xFF ? Ch('?') : static_cast<Ch>(c);
  }
  return block;
}

template <class Ch>
Ch* mapContents(std::size_t blockBytes) {
  const std::size_t chars = blockBytes / sizeof(Ch);
  if (!IsWin9xW()) return allocateText<Ch>(kNotUsed, chars);
  // On this platform taking the lock also maps the block, which dumpText reads without checking.
  // The lock also keeps the lists still while they are walked.
  LockGuard lock(AcquireAccessLock());
  if (!lock) return nullptr;
  return allocateText<Ch>(dumpText(chars), chars);
}

}  // namespace

extern "C" {

LPWSTR WINAPI MapFileContentsStringW(void) {
  const bool win9x = IsWin9xW();
  // The size is in bytes: 80000 hold 40000 wide characters, the same number as the 40000 bytes of
  // the narrow form, so both cut the dump at the same place.
  return mapContents<WCHAR>(win9x ? 80000 : 8000);
}

LPSTR WINAPI MapFileContentsStringA(void) {
  const bool win9x = IsWin9xW();
  return mapContents<CHAR>(win9x ? 40000 : 4000);
}

}  // extern "C"
