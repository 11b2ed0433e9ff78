// SIDs, ACLs and security descriptors in their Win32 binary layouts, the
// caller's identity, and the access check of registry keys.
#include <grp.h>
#include <pwd.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "internal.h"
#include "qv/byte_reader.h"
#include "qv/settings.h"
#include "win32/kernel32.h"

#ifndef ERROR_ALLOTTED_SPACE_EXCEEDED
// Reads, checks and builds SIDs, ACLs and security descriptors as raw bytes, and decides from them
// which registry key rights a caller gets. validSid and validAcl guard the raw readers:
// readDescriptor copies a descriptor of either form into a Descriptor, and toSelfRelative writes
// it back as one block with offsets. accessCheck compares such a block with callerToken, which is
// the token of the thread's CallContext if it has one and otherwise a cached token of the process.
// The exported Win32 functions at the end are thin layers over the same helpers and report failure
// through the last error.
#define ERROR_ALLOTTED_SPACE_EXCEEDED 1344L
#endif
#ifndef ERROR_UNKNOWN_REVISION
#define ERROR_UNKNOWN_REVISION 1305L
#endif
#ifndef ERROR_INVALID_SECURITY_DESCR
#define ERROR_INVALID_SECURITY_DESCR 1338L
#endif

namespace qv::adv {
namespace {

// Passed as the available length where a caller gives only a pointer. The checks then rest on the
// size fields inside the structure itself.
constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max() / 2;

constexpr std::size_t kAclHeader = 8;
constexpr std::size_t kAceHeader = 8;  // type, flags, size, mask; the SID follows

// The 16-bit field at `at` of a structure known to hold at least at + 2 bytes.
WORD field16(const std::uint8_t* p, std::size_t at) {
  ByteReader in(p, at + 2);
  std::uint16_t v = 0;
  in.skip(at);
  in.u16le(v);
  return v;
}

// Offset of part `which` (owner, group, SACL, DACL) of a self-relative
// descriptor; its fixed header has been checked to be there.
DWORD partOffset(const std::uint8_t* p, int which) {
  ByteReader in(p, sizeof(SECURITY_DESCRIPTOR_RELATIVE));
  std::uint32_t off = 0;
  // The four offsets follow the revision, padding and control bytes: owner at 4, group at 8, SACL
  // at 12, DACL at 16.
  in.skip(4 + 4 * std::size_t(which));
  in.u32le(off);
  return off;
}

// The bytes of an ACL as its own size field gives them; for an ACL that
// validAcl accepted.
ByteReader aclBytes(const std::uint8_t* acl) { return ByteReader(acl, field16(acl, 2)); }

struct AceView {
  BYTE type = 0, flags = 0;
  WORD size = 0;
  ACCESS_MASK mask = 0;
  ByteReader::Span rest;  // the bytes after the header: the SID and any padding
  const std::uint8_t* start = nullptr;
};

// The next ACE of an ACL reader; false when its header or its size runs
// past the ACL or the size is smaller than the header.
bool nextAce(ByteReader& acl, AceView& ace) {
  ByteReader peek = acl, whole;
  std::uint16_t size = 0;
  // Reads the size through a copy, so the caller's reader still stands at the start of the ACE.
  // Refusing sizes below the header also keeps a loop over ACEs moving: a size of 0 would never
  // advance.
  if (!peek.skip(2) || !peek.u16le(size) || size < kAceHeader) return false;
  const std::uint8_t* start = acl.rest().data();
  if (!acl.sub(size, whole)) return false;
  std::uint32_t mask = 0;
  whole.u8(ace.type);
  whole.u8(ace.flags);
  whole.skip(2);
  whole.u32le(mask);
  ace.size = size;
  ace.mask = mask;
  ace.rest = whole.rest();
  ace.start = start;
  return true;
}

// Writers into a structure in place, at offsets it already has room for.
void wr16(std::uint8_t* p, WORD v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
void wr32(std::uint8_t* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

Bytes copySid(const void* sid) {
  std::size_t len = 0;
  const auto* p = static_cast<const std::uint8_t*>(sid);
  // An empty result means a null or malformed SID. No valid SID is empty, since even one without
  // sub-authorities has 8 bytes.
  if (!sid || !validSid(p, kAny, &len)) return {};
  return Bytes(p, p + len);
}

bool fail(DWORD err) {
  SetLastError(err);
  return false;
}

// One ACE while an ACL is being rebuilt.
struct Ace {
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
  Bytes sid;
};

bool readAces(const std::uint8_t* acl, std::vector<Ace>& out) {
  // With the whole ACL checked first, the loop below can take each ACE's SID without looking at
  // the result of validSid.
  if (!validAcl(acl, kAny)) return false;
  ByteReader in = aclBytes(acl);
  const WORD count = field16(acl, 4);
  in.skip(kAclHeader);
  AceView ace;
  for (WORD i = 0; i < count && nextAce(in, ace); ++i) {
    std::size_t sidLen = 0;
    validSid(ace.rest.data(), ace.rest.size(), &sidLen);
    // Copies only the SID itself, so padding after it is dropped when the ACL is written again.
    out.push_back({ace.type, ace.flags, ace.mask, Bytes(ace.rest.begin(), ace.rest.begin() + sidLen)});
  }
  return true;
}

Bytes writeAcl(const std::vector<Ace>& aces, BYTE revision = ACL_REVISION) {
  std::size_t size = 8;
  for (const Ace& a : aces) size += 8 + a.sid.size();
  // The ACL's size field has 16 bits. An empty result always means too large, because an ACL
  // without entries still has its 8-byte header; setEntries relies on this.
  if (size > 0xFFFF) return {};
  Bytes out(size);
  out[0] = revision;
  wr16(&out[2], WORD(size));
  wr16(&out[4], WORD(aces.size()));
  std::size_t off = 8;
  for (const Ace& a : aces) {
    out[off] = a.type;
    out[off + 1] = a.flags;
    // The ACE size covers its header and SID. For S-1-1-0 the SID has 12 bytes, so the ACE has 20
    // and an ACL with only this entry has 28.
    wr16(&out[off + 2], WORD(8 + a.sid.size()));
    wr32(&out[off + 4], a.mask);
    std::memcpy(&out[off + 8], a.sid.data(), a.sid.size());
    off += 8 + a.sid.size();
  }
  return out;
}

// The identity that calls on this thread act for; null means the process itself. It is set by
// ContextScope and only pointed to, so the context must outlive the scope.
thread_local const CallContext* tContext = nullptr;

bool isRoot() { return tContext ? tContext->root : ::geteuid() == 0; }

Bytes ownerSid() {
  // What root creates belongs to the Administrators group, not to uid 0, so every token with that
  // SID gets the owner's rights in accessCheck.
  return isRoot() ? makeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}) : callerToken().user;
}

Bytes trusteeSid(TRUSTEE_FORM form, const void* name, bool wide, DWORD& err) {
  if (form == TRUSTEE_IS_SID) {
    Bytes sid = copySid(name);
    if (sid.empty()) err = ERROR_INVALID_SID;
    return sid;
  }
  if (form != TRUSTEE_IS_NAME || !name) {
    err = ERROR_INVALID_PARAMETER;
    return {};
  }
  std::string n;
  if (wide) {
    const auto* w = static_cast<const WCHAR*>(name);
    n = narrow(std::u16string_view(w, wlen(w, 512)));
  } else {
    n = std::string(static_cast<const char*>(name), strnlen(static_cast<const char*>(name), 512));
  }
  // The fixed names are compared without regard to case and come before the account lookup, so a
  // Unix account called "users" can't be reached by that name. CURRENT_USER must match exactly.
  auto is = [&](const char* s) { return strcasecmp(n.c_str(), s) == 0; };
  if (is("SYSTEM") || is("NT AUTHORITY\\SYSTEM")) return makeSid(5, {SECURITY_LOCAL_SYSTEM_RID});
  if (is("Administrators") || is("BUILTIN\\Administrators"))
    return makeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
  if (is("Users") || is("BUILTIN\\Users")) return makeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS});
  if (is("Authenticated Users") || is("NT AUTHORITY\\Authenticated Users"))
    return makeSid(5, {SECURITY_AUTHENTICATED_USER_RID});
  if (is("Everyone")) return makeSid(1, {SECURITY_WORLD_RID});
  if (n == "CURRENT_USER") return callerToken().user;
  struct passwd pw, *res = nullptr;
  char buf[4096];
  // A Unix account becomes S-1-22-1-uid, the same form tokenFor gives a user: uid 1000 is
  // S-1-22-1-1000. The two must stay alike or entries made by name would match nobody.
  if (getpwnam_r(n.c_str(), &pw, buf, sizeof buf, &res) == 0 && res) return makeSid(22, {1, DWORD(pw.pw_uid)});
  err = ERROR_NONE_MAPPED;
  return {};
}

DWORD setEntries(ULONG count, const void* entries, bool wide, PACL oldAcl, PACL* newAcl) {
  if (!newAcl || (count && !entries)) return ERROR_INVALID_PARAMETER;
  *newAcl = nullptr;
  std::vector<Ace> aces;
  if (oldAcl && !readAces(reinterpret_cast<const std::uint8_t*>(oldAcl), aces)) return ERROR_INVALID_ACL;
  for (ULONG i = 0; i < count; ++i) {
    DWORD perms, mode, inherit;
    TRUSTEE_FORM form;
    const void* name;
    if (wide) {
      const auto& e = static_cast<const EXPLICIT_ACCESS_W*>(entries)[i];
      perms = e.grfAccessPermissions, mode = e.grfAccessMode, inherit = e.grfInheritance;
      form = e.Trustee.TrusteeForm, name = e.Trustee.ptstrName;
    } else {
      const auto& e = static_cast<const EXPLICIT_ACCESS_A*>(entries)[i];
      perms = e.grfAccessPermissions, mode = e.grfAccessMode, inherit = e.grfInheritance;
      form = e.Trustee.TrusteeForm, name = e.Trustee.ptstrName;
    }
    // Skipped before the trustee is looked up, so an unused entry may carry a name that resolves
    // to nothing.
    if (mode == NOT_USED_ACCESS) continue;
    DWORD err = 0;
    Bytes sid = trusteeSid(form, name, wide, err);
    if (sid.empty()) return err ? err : ERROR_INVALID_SID;
    // The inherited flag is masked out: entries added here are explicit ones, and sameSid likewise
    // leaves inherited ACEs alone.
    BYTE flags = BYTE(inherit & VALID_INHERIT_FLAGS & ~INHERITED_ACE);
    auto sameSid = [&](const Ace& a) { return a.sid == sid && !(a.flags & INHERITED_ACE); };
    switch (mode) {
      case GRANT_ACCESS: {
        // A grant is merged into an existing one only if the inheritance flags are equal;
        // otherwise the added rights would reach other keys than the caller asked for.
        auto it = std::find_if(aces.begin(), aces.end(), [&](const Ace& a) {
          return sameSid(a) && a.type == ACCESS_ALLOWED_ACE_TYPE && a.flags == flags;
        });
        if (it != aces.end())
          it->mask |= perms;
        else
          aces.push_back({ACCESS_ALLOWED_ACE_TYPE, flags, perms, sid});
        break;
      }
      case SET_ACCESS:
        // Replaces everything explicit for this SID, denials included, while REVOKE_ACCESS below
        // removes only its grants and leaves denials in force.
        std::erase_if(aces, sameSid);
        aces.push_back({ACCESS_ALLOWED_ACE_TYPE, flags, perms, sid});
        break;
      case DENY_ACCESS:
        aces.push_back({ACCESS_DENIED_ACE_TYPE, flags, perms, sid});
        break;
      case REVOKE_ACCESS:
        std::erase_if(aces, [&](const Ace& a) { return sameSid(a) && a.type == ACCESS_ALLOWED_ACE_TYPE; });
        break;
      default:
        return ERROR_INVALID_PARAMETER;
    }
  }
  // Canonical order: explicit denials, explicit grants, then inherited ACEs.
  auto rank = [](const Ace& a) { return (a.flags & INHERITED_ACE) ? 2 : a.type == ACCESS_DENIED_ACE_TYPE ? 0 : 1; };
  // The order matters because accessCheck lets the first ACE that names a right decide it. A
  // stable sort keeps the given order within each rank.
  std::stable_sort(aces.begin(), aces.end(), [&](const Ace& a, const Ace& b) { return rank(a) < rank(b); });
  Bytes acl = writeAcl(aces);
  if (acl.empty()) return ERROR_INVALID_PARAMETER;
  // The result comes from LocalAlloc, so the caller frees it with LocalFree. All errors up to here
  // leave *newAcl null.
  void* mem = LocalAlloc(LPTR, acl.size());
  if (!mem) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(mem, acl.data(), acl.size());
  *newAcl = static_cast<PACL>(mem);
  return ERROR_SUCCESS;
}

BOOL addAce(PACL acl, DWORD revision, BYTE type, DWORD flags, DWORD mask, PSID sid) {
  auto* p = reinterpret_cast<std::uint8_t*>(acl);
  if (!acl || !validAcl(p, kAny)) return fail(ERROR_INVALID_ACL);
  if (revision < ACL_REVISION || revision > ACL_REVISION_DS) return fail(ERROR_UNKNOWN_REVISION);
  Bytes s = copySid(sid);
  if (s.empty()) return fail(ERROR_INVALID_SID);
  if (flags & ~DWORD(VALID_INHERIT_FLAGS)) return fail(ERROR_INVALID_FLAGS);
  const WORD size = field16(p, 2), count = field16(p, 4);
  ByteReader in = aclBytes(p);
  in.skip(kAclHeader);
  AceView ace;
  // Stops with the reader just behind the last ACE, which is where the new one goes. The order of
  // calls is thus the order of entries; nothing is sorted here.
  for (WORD i = 0; i < count && nextAce(in, ace);) ++i;  // to the end of the last ACE
  const std::size_t off = in.position();
  std::size_t need = 8 + s.size();
  // Checks against the size the ACL was initialized with. For a 16-byte SID the ACE needs 24
  // bytes, so an empty ACL must have a size of at least 32.
  if (off + need > size) return fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
  p[off] = type;
  p[off + 1] = BYTE(flags);
  wr16(p + off + 2, WORD(need));
  wr32(p + off + 4, mask);
  std::memcpy(p + off + 8, s.data(), s.size());
  // The count is raised after the entry has been written. The size field stays, since it gives the
  // whole buffer and not the part in use.
  wr16(p + 4, WORD(count + 1));
  if (revision > p[0]) p[0] = BYTE(revision);
  return TRUE;
}

// Absolute descriptors are ours to change; self-relative ones are not.
SECURITY_DESCRIPTOR* absolute(PSECURITY_DESCRIPTOR sd) {
  auto* d = static_cast<SECURITY_DESCRIPTOR*>(sd);
  if (!d || d->Revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return nullptr;
  }
  if (d->Control & SE_SELF_RELATIVE) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return nullptr;
  }
  return d;
}

// Pointer to a part of a descriptor in either form.
void* part(PSECURITY_DESCRIPTOR sd, int which) {
  auto* p = static_cast<std::uint8_t*>(sd);
  auto* d = static_cast<SECURITY_DESCRIPTOR*>(sd);
  if (d->Control & SE_SELF_RELATIVE) {
    // Offsets count from the start of the descriptor, and 0 stands for an absent part.
    DWORD off = partOffset(p, which);
    return off ? p + off : nullptr;
  }
  switch (which) {
    case 0:
      return d->Owner;
    case 1:
      return d->Group;
    case 2:
      return d->Sacl;
    default:
      return d->Dacl;
  }
}

}  // namespace

// ---------------------------------------------------------------- internals

bool validSid(const std::uint8_t* p, std::size_t avail, std::size_t* len) {
  if (!p || avail < 8 || p[0] != SID_REVISION || p[1] > SID_MAX_SUB_AUTHORITIES) return false;
  // The length follows from the sub-authority count: two of them, as in S-1-5-32-544, give 8 + 4 *
  // 2 = 16 bytes. The count is bounded first, and the result must fit in what is available.
  std::size_t n = 8 + 4 * std::size_t(p[1]);
  if (n > avail) return false;
  if (len) *len = n;
  return true;
}

// Walks all entries, so that readers of an accepted ACL can trust its sizes. Only allow and deny
// ACEs pass; one entry of another type makes the whole ACL invalid.
bool validAcl(const std::uint8_t* p, std::size_t avail) {
  if (!p || avail < kAclHeader) return false;
  ByteReader header(p, kAclHeader);
  unsigned char revision = 0;
  std::uint16_t size = 0, count = 0;
  header.u8(revision);
  header.skip(1);
  header.u16le(size);
  header.u16le(count);
  if (revision < ACL_REVISION || revision > ACL_REVISION_DS) return false;
  if (size < kAclHeader || size > avail) return false;
  ByteReader in(p, size);
  in.skip(kAclHeader);
  for (WORD i = 0; i < count; ++i) {
    AceView ace;
    if (!nextAce(in, ace)) return false;
    if (ace.type != ACCESS_ALLOWED_ACE_TYPE && ace.type != ACCESS_DENIED_ACE_TYPE) return false;
    std::size_t sidLen = 0;
    // 16 is the 8-byte ACE header plus the shortest SID, which also has 8 bytes. validSid then
    // checks that the sub-authorities end inside this ACE.
    if (ace.size < 16 || !validSid(ace.rest.data(), ace.rest.size(), &sidLen)) return false;
  }
  return true;
}

bool readDescriptor(const void* sd, std::size_t avail, Descriptor& out) {
  const auto* p = static_cast<const std::uint8_t*>(sd);
  if (!p || avail < 4 || p[0] != SECURITY_DESCRIPTOR_REVISION) return false;
  out = Descriptor{};
  WORD control = field16(p, 2);
  // The form and presence bits are dropped because toSelfRelative sets them anew from what the
  // Descriptor holds. The SACL is not carried over, so its bit must go too.
  out.control = WORD(control & ~(SE_SELF_RELATIVE | SE_SACL_PRESENT | SE_DACL_PRESENT));
  out.daclPresent = control & SE_DACL_PRESENT;
  const std::uint8_t *owner = nullptr, *group = nullptr, *dacl = nullptr;
  std::size_t ownerAvail = kAny, groupAvail = kAny, daclAvail = kAny;
  if (control & SE_SELF_RELATIVE) {
    if (avail < sizeof(SECURITY_DESCRIPTOR_RELATIVE)) return false;
    auto at = [&](int i, const std::uint8_t*& ptr, std::size_t& rest) {
      DWORD off = partOffset(p, i);
      if (!off) return true;
      // A part may not overlap the fixed header or start past the end. The remaining length is
      // handed on, so that the SID and ACL checks stay inside the block.
      if (off < sizeof(SECURITY_DESCRIPTOR_RELATIVE) || off >= avail) return false;
      ptr = p + off;
      rest = avail - off;
      return true;
    };
    const std::uint8_t* sacl = nullptr;
    std::size_t saclAvail = 0;
    if (!at(0, owner, ownerAvail) || !at(1, group, groupAvail) || !at(2, sacl, saclAvail) || !at(3, dacl, daclAvail))
      return false;
  } else {
    if (avail < sizeof(SECURITY_DESCRIPTOR)) return false;
    SECURITY_DESCRIPTOR d;
    // Copied out instead of read in place, so the bytes need not be aligned for the pointers in
    // the structure.
    std::memcpy(&d, p, sizeof d);
    owner = static_cast<const std::uint8_t*>(d.Owner);
    group = static_cast<const std::uint8_t*>(d.Group);
    dacl = reinterpret_cast<const std::uint8_t*>(d.Dacl);
  }
  std::size_t len = 0;
  if (owner) {
    if (!validSid(owner, ownerAvail, &len)) return false;
    out.owner = Bytes(owner, owner + len);
  }
  if (group) {
    if (!validSid(group, groupAvail, &len)) return false;
    out.group = Bytes(group, group + len);
  }
  // A DACL that is present but null leaves daclPresent true and dacl unset. This is not the same
  // as an empty DACL: accessCheck grants everything for the first and nothing from the second.
  if (out.daclPresent && dacl) {
    if (!validAcl(dacl, daclAvail)) return false;
    const ByteReader::Span whole = aclBytes(dacl).rest();
    out.dacl = Bytes(whole.begin(), whole.end());
  }
  return true;
}

bool parseSelfRelative(const Bytes& rel, Descriptor& out) {
  // The self-relative flag is required, because without it readDescriptor would take the bytes for
  // pointers and follow them.
  if (rel.size() < sizeof(SECURITY_DESCRIPTOR_RELATIVE) || !(field16(rel.data(), 2) & SE_SELF_RELATIVE)) return false;
  return readDescriptor(rel.data(), rel.size(), out);
}

Bytes toSelfRelative(const Descriptor& d) {
  Bytes out(sizeof(SECURITY_DESCRIPTOR_RELATIVE), 0);
  out[0] = SECURITY_DESCRIPTOR_REVISION;
  WORD control = WORD(d.control | SE_SELF_RELATIVE | (d.daclPresent ? SE_DACL_PRESENT : 0));
  wr16(&out[2], control);
  auto append = [&](int slot, const std::optional<Bytes>& b) {
    if (!b) return;
    // The offset is written before the part is appended, when the block's size is just where the
    // part will start. An owner of 16 bytes lies at 20 and a group after it at 36. A missing part
    // keeps offset 0.
    wr32(&out[4 + 4 * slot], DWORD(out.size()));
    out.insert(out.end(), b->begin(), b->end());
    while (out.size() % 4) out.push_back(0);
  };
  append(0, d.owner);
  append(1, d.group);
  if (d.daclPresent) append(3, d.dacl);
  return out;
}

Bytes storedForm(const Descriptor& d) {
  if (!d.dacl || d.dacl->size() < kAclHeader) return toSelfRelative(d);
  // What lies after the last entry is whatever the caller's buffer held.
  ByteReader in(*d.dacl);
  in.skip(kAclHeader);
  const WORD count = field16(d.dacl->data(), 4);
  std::size_t end = kAclHeader;
  AceView ace;
  // Adds up the entries in use. An ACL of size 100 that holds one 20-byte ACE is stored with 28
  // bytes, and its size field is lowered to match, since validAcl refuses a size beyond the data.
  for (WORD i = 0; i < count && nextAce(in, ace); ++i) end += ace.size;
  Descriptor trimmed = d;
  trimmed.dacl = Bytes(d.dacl->begin(), d.dacl->begin() + std::ptrdiff_t(end));
  wr16(trimmed.dacl->data() + 2, WORD(end));
  return toSelfRelative(trimmed);
}

Bytes makeSid(std::uint8_t authority, std::initializer_list<DWORD> subs) {
  Bytes out(8 + 4 * subs.size(), 0);
  out[0] = SID_REVISION;
  out[1] = std::uint8_t(subs.size());
  // The authority is a 48-bit big-endian number in bytes 2 to 7, so a small value fills only the
  // last byte. makeSid(5, {32, 544}) is S-1-5-32-544.
  out[7] = authority;
  std::size_t i = 8;
  for (DWORD s : subs) {
    wr32(&out[i], s);
    i += 4;
  }
  return out;
}

bool Token::contains(const std::uint8_t* sid, std::size_t len) const {
  for (const Bytes& s : sids)
    if (s.size() == len && std::memcmp(s.data(), sid, len) == 0) return true;
  return false;
}

// Scopes may nest: each remembers the context before it and its destructor restores that one, so
// they must end in reverse order on the same thread.
ContextScope::ContextScope(const CallContext* c) : prev_(tContext) { tContext = c; }
ContextScope::~ContextScope() { tContext = prev_; }
const CallContext* callContext() { return tContext; }

namespace {

// The groups whose members count as Administrators.
std::vector<std::string> adminGroupNames() {
  // Not adm: on Debian that is the group that reads the logs.
  const std::string list = qv::setting("security.admin_groups", "sudo,wheel");
  std::vector<std::string> names;
  std::string name;
  // The added comma ends the last name like all others. Blanks separate too and empty names are
  // dropped, so "sudo, wheel" gives two names.
  for (char ch : list + ",") {
    if (ch == ',' || ch == ' ' || ch == '\t') {
      if (!name.empty()) names.push_back(name);
      name.clear();
    } else {
      name += ch;
    }
  }
  return names;
}

}  // namespace

Token tokenFor(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  Token t;
  const std::vector<std::string> adminGroups = adminGroupNames();
  t.user = makeSid(22, {1, DWORD(uid)});
  t.sids.push_back(t.user);
  bool admin = uid == 0;
  // uid 0 counts as both the SYSTEM account and an administrator, whatever groups it is in.
  if (uid == 0) t.sids.push_back(makeSid(5, {SECURITY_LOCAL_SYSTEM_RID}));
  std::vector<gid_t> all = groups;
  all.push_back(gid);
  for (gid_t g : all) {
    // The group's SID is added before the name lookup, so a gid without a name still matches
    // entries for S-1-22-2-gid. The name only decides whether the caller is an administrator.
    t.sids.push_back(makeSid(22, {2, DWORD(g)}));
    struct group gr, *res = nullptr;
    char buf[8192];
    if (getgrgid_r(g, &gr, buf, sizeof buf, &res) == 0 && res && res->gr_name) {
      std::string_view name = res->gr_name;
      if (std::find(adminGroups.begin(), adminGroups.end(), name) != adminGroups.end()) admin = true;
    }
  }
  if (admin) t.sids.push_back(makeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}));
  t.sids.push_back(makeSid(1, {SECURITY_WORLD_RID}));
  t.sids.push_back(makeSid(5, {SECURITY_AUTHENTICATED_USER_RID}));
  t.sids.push_back(makeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}));
  return t;
}

const Token& callerToken() {
  if (tContext && tContext->token) return *tContext->token;
  struct Cache {
    std::mutex mu;
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
    std::unique_ptr<Token> token;
  };
  static Cache* cache = new Cache;  // never destroyed: used from atexit paths
  std::lock_guard<std::mutex> lock(cache->mu);
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  // The token is built again when the effective uid or gid has changed. This replaces the cached
  // object, so don't keep the returned reference across a change of identity.
  if (cache->token && cache->uid == uid && cache->gid == gid) return *cache->token;
  std::vector<gid_t> groups(256);
  int n = ::getgroups(int(groups.size()), groups.data());
  // If getgroups fails the list is empty, and tokenFor still adds the primary gid.
  groups.resize(n > 0 ? std::size_t(n) : 0);
  cache->uid = uid;
  cache->gid = gid;
  cache->token = std::make_unique<Token>(tokenFor(uid, gid, groups));
  return *cache->token;
}

ACCESS_MASK mapKeyRights(ACCESS_MASK m) {
  // Generic bits are replaced by the key rights they stand for, and the WOW64 view flags are
  // removed because they are not rights. GENERIC_READ | KEY_WOW64_32KEY, 0x80000200, becomes
  // KEY_READ, 0x20019.
  if (m & GENERIC_READ) m |= KEY_READ;
  if (m & GENERIC_WRITE) m |= KEY_WRITE;
  if (m & GENERIC_EXECUTE) m |= KEY_EXECUTE;
  if (m & GENERIC_ALL) m |= KEY_ALL_ACCESS;
  return m & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | KEY_WOW64_32KEY | KEY_WOW64_64KEY);
}

// Returns the rights to open the key with, or nullopt for a refusal. MAXIMUM_ALLOWED asks for all
// that can be granted, but rights named beside it must still be granted in full.
std::optional<ACCESS_MASK> accessCheck(const Bytes& rel, ACCESS_MASK desired, ACCESS_MASK all) {
  desired = mapKeyRights(desired);
  bool maximum = desired & MAXIMUM_ALLOWED;
  desired &= ~MAXIMUM_ALLOWED;
  // No entry of a DACL can give this right; it depends on root alone, and for that reason it is
  // left out of the final comparison below.
  if ((desired & ACCESS_SYSTEM_SECURITY) && !isRoot()) return std::nullopt;
  if (rel.empty()) return maximum ? (all | desired) : desired;
  Descriptor d;
  if (!parseSelfRelative(rel, d)) return std::nullopt;  // a damaged descriptor opens nothing
  if (!d.daclPresent || !d.dacl) return maximum ? (all | desired) : desired;
  const Token& tok = callerToken();
  ACCESS_MASK granted = 0, denied = 0;
  // The owner gets these two rights before any ACE is looked at, so a denial can't take them away
  // and the owner can always repair the DACL.
  if (d.owner && tok.contains(d.owner->data(), d.owner->size())) granted |= READ_CONTROL | WRITE_DAC;
  ByteReader in(*d.dacl);
  const WORD count = field16(d.dacl->data(), 4);
  in.skip(kAclHeader);
  AceView ace;
  for (WORD i = 0; i < count && nextAce(in, ace); ++i) {
    if (!(ace.flags & INHERIT_ONLY_ACE) && tok.contains(ace.rest.data(), ace.rest.size())) {
      ACCESS_MASK mask = mapKeyRights(ace.mask);
      if (ace.type == ACCESS_ALLOWED_ACE_TYPE)
        granted |= mask & ~denied;
      else
        denied |= mask & ~granted;
    }
  }
  if (desired & ~granted & ~ACCESS_SYSTEM_SECURITY) return std::nullopt;
  if (maximum) {
    // Asking for the maximum and getting nothing is a refusal, not an open key with an empty mask.
    if (!granted && !desired) return std::nullopt;
    return granted | desired;
  }
  return desired;
}

Bytes rootDescriptor(bool userHive) {
  std::vector<Ace> aces;
  aces.push_back(
      {ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, KEY_ALL_ACCESS, makeSid(5, {SECURITY_LOCAL_SYSTEM_RID})});
  aces.push_back({ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, KEY_ALL_ACCESS,
                  makeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS})});
  // A hive made by an ordinary user is that user's own.
  if (userHive || !isRoot())
    aces.push_back({ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, KEY_ALL_ACCESS, callerToken().user});
  // Ordinary users may read the machine's keys but get no entry in another user's hive.
  if (!userHive)
    aces.push_back({ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, KEY_READ,
                    makeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS})});
  Descriptor d;
  d.owner = ownerSid();
  d.daclPresent = true;
  d.dacl = writeAcl(aces);
  return toSelfRelative(d);
}

Bytes inheritDescriptor(const Bytes& parentRel) {
  Descriptor d;
  // A parent descriptor that can't be read gives the machine default instead of none, which
  // accessCheck would treat as open to all. Otherwise the parent's group and DACL carry over and
  // only the owner changes.
  if (!parseSelfRelative(parentRel, d)) return rootDescriptor(false);
  d.owner = ownerSid();
  return toSelfRelative(d);
}

}  // namespace qv::adv

using namespace qv::adv;
using qv::ByteReader;

extern "C" {

BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY auth, BYTE count, DWORD s0, DWORD s1, DWORD s2, DWORD s3,
                                     DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) {
  if (!auth || !sid || count == 0 || count > 8) return fail(ERROR_INVALID_PARAMETER);
  // Allocated with calloc, so it must be given back through FreeSid and not LocalFree.
  auto* p = static_cast<std::uint8_t*>(std::calloc(1, 8 + 4 * count));
  if (!p) return fail(ERROR_NOT_ENOUGH_MEMORY);
  p[0] = SID_REVISION;
  p[1] = count;
  std::memcpy(p + 2, auth->Value, 6);
  const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  for (BYTE i = 0; i < count; ++i) wr32(p + 8 + 4 * i, subs[i]);
  *sid = p;
  return TRUE;
}

PVOID WINAPI FreeSid(PSID sid) {
  std::free(sid);
  return nullptr;
}

BOOL WINAPI InitializeSid(PSID sid, PSID_IDENTIFIER_AUTHORITY auth, BYTE count) {
  if (!sid || !auth || count > SID_MAX_SUB_AUTHORITIES) return fail(ERROR_INVALID_PARAMETER);
  auto* p = static_cast<std::uint8_t*>(sid);
  p[0] = SID_REVISION;
  // Only the 8 header bytes are written. The caller provides GetSidLengthRequired(count) bytes and
  // fills in the sub-authorities through GetSidSubAuthority.
  p[1] = count;
  std::memcpy(p + 2, auth->Value, 6);
  return TRUE;
}

DWORD WINAPI GetSidLengthRequired(UCHAR count) { return 8 + 4 * DWORD(count); }

PDWORD WINAPI GetSidSubAuthority(PSID sid, DWORD i) {
  auto* p = static_cast<std::uint8_t*>(sid);
  if (!validSid(p, kAny, nullptr) || i >= p[1]) {
    SetLastError(ERROR_INVALID_SID);
    return nullptr;
  }
  // Points into the SID itself, so the caller can write the value as well as read it.
  return reinterpret_cast<PDWORD>(p + 8 + 4 * i);
}

UCHAR* WINAPI GetSidSubAuthorityCount(PSID sid) {
  if (!sid) {
    SetLastError(ERROR_INVALID_SID);
    return nullptr;
  }
  return static_cast<UCHAR*>(sid) + 1;
}

DWORD WINAPI GetLengthSid(PSID sid) {
  std::size_t len = 0;
  if (!validSid(static_cast<const std::uint8_t*>(sid), kAny, &len)) {
    SetLastError(ERROR_INVALID_SID);
    return 0;
  }
  return DWORD(len);
}

BOOL WINAPI IsValidSid(PSID sid) { return validSid(static_cast<const std::uint8_t*>(sid), kAny, nullptr); }

BOOL WINAPI EqualSid(PSID a, PSID b) {
  Bytes x = copySid(a), y = copySid(b);
  if (x.empty() || y.empty()) return fail(ERROR_INVALID_SID);
  // Clearing the last error lets a caller tell two valid but different SIDs from an invalid one,
  // as both return FALSE.
  SetLastError(ERROR_SUCCESS);
  return x == y;
}

BOOL WINAPI CopySid(DWORD destLen, PSID dest, PSID src) {
  Bytes s = copySid(src);
  if (s.empty()) return fail(ERROR_INVALID_SID);
  if (!dest || destLen < s.size()) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(dest, s.data(), s.size());
  return TRUE;
}

BOOL WINAPI InitializeAcl(PACL acl, DWORD len, DWORD revision) {
  if (!acl || len < sizeof(ACL) || len > 0xFFFF) return fail(ERROR_INSUFFICIENT_BUFFER);
  if (revision < ACL_REVISION || revision > ACL_REVISION_DS) return fail(ERROR_UNKNOWN_REVISION);
  std::memset(acl, 0, sizeof(ACL));
  acl->AclRevision = BYTE(revision);
  // The size is rounded down to a multiple of 4, so a 30-byte buffer becomes an ACL of 28. addAce
  // later measures free room against this value.
  acl->AclSize = WORD(len & ~3u);
  return TRUE;
}

BOOL WINAPI IsValidAcl(PACL acl) { return validAcl(reinterpret_cast<const std::uint8_t*>(acl), kAny); }

BOOL WINAPI AddAccessAllowedAce(PACL acl, DWORD rev, DWORD mask, PSID sid) {
  return addAce(acl, rev, ACCESS_ALLOWED_ACE_TYPE, 0, mask, sid);
}
BOOL WINAPI AddAccessAllowedAceEx(PACL acl, DWORD rev, DWORD flags, DWORD mask, PSID sid) {
  return addAce(acl, rev, ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid);
}
BOOL WINAPI AddAccessDeniedAce(PACL acl, DWORD rev, DWORD mask, PSID sid) {
  return addAce(acl, rev, ACCESS_DENIED_ACE_TYPE, 0, mask, sid);
}
BOOL WINAPI AddAccessDeniedAceEx(PACL acl, DWORD rev, DWORD flags, DWORD mask, PSID sid) {
  return addAce(acl, rev, ACCESS_DENIED_ACE_TYPE, flags, mask, sid);
}

BOOL WINAPI GetAce(PACL acl, DWORD index, LPVOID* ace) {
  auto* p = reinterpret_cast<std::uint8_t*>(acl);
  if (!ace || !validAcl(p, kAny)) return fail(ERROR_INVALID_ACL);
  if (index >= field16(p, 4)) return fail(ERROR_INVALID_PARAMETER);
  ByteReader in = aclBytes(p);
  in.skip(kAclHeader);
  AceView found;
  // ACEs differ in length, so the only way to entry index is through all those before it. The
  // result points into the caller's ACL and lives as long as that does.
  for (DWORD i = 0; i <= index; ++i) {
    if (!nextAce(in, found)) return fail(ERROR_INVALID_ACL);
  }
  *ace = const_cast<std::uint8_t*>(found.start);
  return TRUE;
}

DWORD WINAPI SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W entries, PACL oldAcl, PACL* newAcl) {
  return setEntries(count, entries, true, oldAcl, newAcl);
}
DWORD WINAPI SetEntriesInAclA(ULONG count, PEXPLICIT_ACCESS_A entries, PACL oldAcl, PACL* newAcl) {
  return setEntries(count, entries, false, oldAcl, newAcl);
}

BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision) {
  if (!sd) return fail(ERROR_INVALID_PARAMETER);
  if (revision != SECURITY_DESCRIPTOR_REVISION) return fail(ERROR_UNKNOWN_REVISION);
  std::memset(sd, 0, sizeof(SECURITY_DESCRIPTOR));
  static_cast<SECURITY_DESCRIPTOR*>(sd)->Revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

BOOL WINAPI IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd) {
  Descriptor d;
  if (!readDescriptor(sd, kAny, d)) return fail(ERROR_INVALID_SECURITY_DESCR);
  return TRUE;
}

DWORD WINAPI GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR sd) {
  Descriptor d;
  if (!readDescriptor(sd, kAny, d)) return 0;
  auto* p = static_cast<const std::uint8_t*>(sd);
  if (field16(p, 2) & SE_SELF_RELATIVE) {
    // The extent of the parts as they lie, which may include gaps.
    std::size_t end = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    for (int i = 0; i < 4; ++i) {
      DWORD off = partOffset(p, i);
      // Takes the furthest end of the owner, group and DACL; the SACL is passed over, as it is in
      // Descriptor.
      if (!off || i == 2) continue;
      std::size_t len = 0;
      if (i < 2)
        validSid(p + off, kAny, &len);
      else if (field16(p, 2) & SE_DACL_PRESENT)
        len = field16(p + off, 2);
      end = std::max(end, std::size_t(off) + len);
    }
    return DWORD(end);
  }
  // For an absolute descriptor this is the structure plus the parts it points to, without the
  // padding toSelfRelative may add.
  return DWORD(sizeof(SECURITY_DESCRIPTOR) + (d.owner ? d.owner->size() : 0) + (d.group ? d.group->size() : 0) +
               (d.dacl ? d.dacl->size() : 0));
}

BOOL WINAPI GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, PSECURITY_DESCRIPTOR_CONTROL control,
                                         LPDWORD revision) {
  if (!sd || !control || !revision) return fail(ERROR_INVALID_PARAMETER);
  auto* d = static_cast<SECURITY_DESCRIPTOR*>(sd);
  if (d->Revision != SECURITY_DESCRIPTOR_REVISION) return fail(ERROR_INVALID_SECURITY_DESCR);
  *control = d->Control;
  *revision = d->Revision;
  return TRUE;
}

BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted) {
  SECURITY_DESCRIPTOR* d = absolute(sd);
  if (!d) return FALSE;
  if (present && dacl && !validAcl(reinterpret_cast<const std::uint8_t*>(dacl), kAny)) return fail(ERROR_INVALID_ACL);
  d->Control = WORD(d->Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
  d->Dacl = nullptr;
  if (present) {
    d->Control |= SE_DACL_PRESENT;
    // Only the pointer is kept, so the ACL must live as long as the descriptor. With present set
    // and a null dacl, the descriptor grants everyone access; with present clear, the pointer is
    // ignored.
    d->Dacl = dacl;
    if (defaulted) d->Control |= SE_DACL_DEFAULTED;
  }
  return TRUE;
}

BOOL WINAPI GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, LPBOOL present, PACL* dacl, LPBOOL defaulted) {
  if (!sd || !present || !dacl || !defaulted) return fail(ERROR_INVALID_PARAMETER);
  auto* d = static_cast<SECURITY_DESCRIPTOR*>(sd);
  if (d->Revision != SECURITY_DESCRIPTOR_REVISION) return fail(ERROR_INVALID_SECURITY_DESCR);
  *present = (d->Control & SE_DACL_PRESENT) != 0;
  *dacl = *present ? static_cast<PACL>(part(sd, 3)) : nullptr;
  *defaulted = (d->Control & SE_DACL_DEFAULTED) != 0;
  return TRUE;
}

BOOL WINAPI SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, BOOL defaulted) {
  SECURITY_DESCRIPTOR* d = absolute(sd);
  if (!d) return FALSE;
  if (owner && !IsValidSid(owner)) return fail(ERROR_INVALID_SID);
  d->Owner = owner;
  d->Control = WORD((d->Control & ~SE_OWNER_DEFAULTED) | (defaulted ? SE_OWNER_DEFAULTED : 0));
  return TRUE;
}

BOOL WINAPI GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID* owner, LPBOOL defaulted) {
  if (!sd || !owner || !defaulted) return fail(ERROR_INVALID_PARAMETER);
  auto* d = static_cast<SECURITY_DESCRIPTOR*>(sd);
  if (d->Revision != SECURITY_DESCRIPTOR_REVISION) return fail(ERROR_INVALID_SECURITY_DESCR);
  *owner = part(sd, 0);
  *defaulted = (d->Control & SE_OWNER_DEFAULTED) != 0;
  return TRUE;
}

BOOL WINAPI SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID group, BOOL defaulted) {
  SECURITY_DESCRIPTOR* d = absolute(sd);
  if (!d) return FALSE;
  if (group && !IsValidSid(group)) return fail(ERROR_INVALID_SID);
  d->Group = group;
  d->Control = WORD((d->Control & ~SE_GROUP_DEFAULTED) | (defaulted ? SE_GROUP_DEFAULTED : 0));
  return TRUE;
}

BOOL WINAPI GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID* group, LPBOOL defaulted) {
  if (!sd || !group || !defaulted) return fail(ERROR_INVALID_PARAMETER);
  auto* d = static_cast<SECURITY_DESCRIPTOR*>(sd);
  if (d->Revision != SECURITY_DESCRIPTOR_REVISION) return fail(ERROR_INVALID_SECURITY_DESCR);
  *group = part(sd, 1);
  *defaulted = (d->Control & SE_GROUP_DEFAULTED) != 0;
  return TRUE;
}

BOOL WINAPI MakeSelfRelativeSD(PSECURITY_DESCRIPTOR abs, PSECURITY_DESCRIPTOR rel, LPDWORD len) {
  if (!len) return fail(ERROR_INVALID_PARAMETER);
  Descriptor d;
  if (!readDescriptor(abs, kAny, d)) return fail(ERROR_INVALID_SECURITY_DESCR);
  Bytes out = toSelfRelative(d);
  // A first call with a null buffer fails but reports the size needed, and a second call with that
  // much room gets the bytes.
  if (!rel || *len < out.size()) {
    *len = DWORD(out.size());
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(rel, out.data(), out.size());
  return TRUE;
}

static std::string sidText(PSID sid) {
  const auto* p = static_cast<const std::uint8_t*>(sid);
  if (!validSid(p, kAny, nullptr)) return {};
  std::uint64_t auth = 0;
  ByteReader head(p, 8);  // revision, count, then the 48-bit authority
  head.skip(2);
  head.uintBe(6, auth);
  std::string s = "S-1-";
  // An authority that doesn't fit in 32 bits is written as 12 hex digits, any other in decimal.
  if (auth >> 32) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%012llX", static_cast<unsigned long long>(auth));
    s += buf;
  } else {
    s += std::to_string(auth);
  }
  ByteReader subs(p, 8 + 4 * std::size_t(p[1]));
  subs.skip(8);
  // The reader is cut to the SID's own length, so the loop ends after the last sub-authority.
  for (std::uint32_t v = 0; subs.u32le(v);) s += "-" + std::to_string(v);
  return s;
}

BOOL WINAPI ConvertSidToStringSidW(PSID sid, LPWSTR* out) {
  if (!out) return fail(ERROR_INVALID_PARAMETER);
  std::string s = sidText(sid);
  if (s.empty()) return fail(ERROR_INVALID_SID);
  // The text is allocated with LocalAlloc and belongs to the caller, who frees it with LocalFree.
  // It is plain ASCII, so each char widens to one WCHAR, and LPTR's zeroed memory supplies the
  // terminator.
  auto* w = static_cast<WCHAR*>(LocalAlloc(LPTR, (s.size() + 1) * sizeof(WCHAR)));
  if (!w) return fail(ERROR_NOT_ENOUGH_MEMORY);
  for (std::size_t i = 0; i < s.size(); ++i) w[i] = static_cast<unsigned char>(s[i]);
  *out = w;
  return TRUE;
}

BOOL WINAPI ConvertSidToStringSidA(PSID sid, LPSTR* out) {
  if (!out) return fail(ERROR_INVALID_PARAMETER);
  std::string s = sidText(sid);
  if (s.empty()) return fail(ERROR_INVALID_SID);
  auto* a = static_cast<char*>(LocalAlloc(LPTR, s.size() + 1));
  if (!a) return fail(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(a, s.data(), s.size());
  *out = a;
  return TRUE;
}

}  // extern "C"
