// Provider contexts, handle tables and the key-container files.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "crypt_internal.h"
#include "qv/byte_reader.h"
#include "qv/crypto_dirs.h"
#include "qv/private_files.h"
#include "qv/settings.h"

namespace qv::crypt {

// ---------------------------------------------------------------- handles
namespace {
// Guards the counter and every handle table, but not the state of the objects behind the handles.
std::mutex gTableLock;
// Raised by 8 before each use, so the first handle is 0x5c008. All object types draw from this one
// counter, so a key handle is not found in the hash table, and 0 is free to mean "no handle".
ULONG_PTR gNextHandle = 0x5c000;

// Each T gets its own static map. The map has no locking of its own, so hold gTableLock for as
// long as the reference is used.
template <typename T>
std::map<ULONG_PTR, std::shared_ptr<T>>& table() {
  static std::map<ULONG_PTR, std::shared_ptr<T>> t;
  return t;
}

template <typename T>
ULONG_PTR addTo(std::shared_ptr<T> p) {
  std::lock_guard<std::mutex> g(gTableLock);
  gNextHandle += 8;
  table<T>()[gNextHandle] = std::move(p);
  return gNextHandle;
}

// Returns a shared pointer copied under the lock, so the object stays alive for the caller even if
// another thread removes the handle meanwhile. An unknown handle gives null.
template <typename T>
std::shared_ptr<T> findIn(ULONG_PTR h) {
  std::lock_guard<std::mutex> g(gTableLock);
  auto it = table<T>().find(h);
  return it == table<T>().end() ? nullptr : it->second;
}

template <typename T>
bool removeFrom(ULONG_PTR h) {
  // Locals are destroyed in reverse order, so `keep` has to stay declared before the guard; the
  // other way round, the object's destructor would run with the table locked.
  std::shared_ptr<T> keep;  // freed outside the lock
  std::lock_guard<std::mutex> g(gTableLock);
  auto it = table<T>().find(h);
  if (it == table<T>().end()) return false;
  keep = std::move(it->second);
  table<T>().erase(it);
  return true;
}
}  // namespace

HCRYPTPROV addProvider(ProvPtr p) { return addTo(std::move(p)); }
ProvPtr findProvider(HCRYPTPROV h) { return findIn<Provider>(h); }
bool removeProvider(HCRYPTPROV h) { return removeFrom<Provider>(h); }
HCRYPTKEY addKey(KeyPtr k) { return addTo(std::move(k)); }
KeyPtr findKey(HCRYPTKEY h) { return findIn<Key>(h); }
bool removeKey(HCRYPTKEY h) { return removeFrom<Key>(h); }
HCRYPTHASH addHash(HashPtr h) { return addTo(std::move(h)); }
HashPtr findHash(HCRYPTHASH h) { return findIn<Hash>(h); }
bool removeHash(HCRYPTHASH h) { return removeFrom<Hash>(h); }

// ---------------------------------------------------------------- containers
namespace {

// The default container name. "default" stands in when the user has no passwd entry or an empty
// name.
std::string userName() {
  const passwd* pw = getpwuid(getuid());
  return pw && pw->pw_name && *pw->pw_name ? pw->pw_name : "default";
}

using files::DirLock;

// Gives the directory to lock for a container file: "/c/a.key" gives "/c".
std::string dirOf(const std::string& file) { return file.substr(0, file.find_last_of('/')); }

constexpr char kMagic[4] = {'Q', 'V', 'K', 'C'};
constexpr DWORD kFileVersion = 1;
constexpr size_t kMaxFile = 1 << 20;

// Index 0 is the key exchange pair and index 1 the signature pair, that is, the key spec minus
// one.
struct ContainerData {
  Slot slots[2];
};

// File: magic, version, then per key spec: flags (1 present, 2 exportable),
// length and the PRIVATEKEYBLOB.
DWORD decodeContainer(const Bytes& f, ContainerData* c) {
  ByteReader in(f);
  ByteReader::Span magic;
  std::uint32_t version = 0;
  // The order matters: the magic is compared only once four bytes were really read. A short file,
  // a wrong magic and another version all give the same code.
  if (!in.bytes(4, magic) || std::memcmp(magic.data(), kMagic, 4) != 0 || !in.u32le(version) || version != kFileVersion)
    return NTE_KEYSET_ENTRY_BAD;
  for (auto& slot : c->slots) {
    std::uint32_t flags = 0, len = 0;
    ByteReader::Span blob;
    // The blob is consumed by its length even when the present flag is clear, so the next slot is
    // read from the right place.
    if (!in.u32le(flags) || !in.u32le(len) || !in.bytes(len, blob)) return NTE_KEYSET_ENTRY_BAD;
    if (flags & 1) {
      ALG_ID alg = 0;
      // A blob with only a public key is refused, since a slot must hold a full pair. On failure
      // `c` may be half filled, so callers must not use it.
      if (parseRsaBlob(blob.data(), len, &alg, &slot.key) != 0 || !slot.key->hasPrivate()) return NTE_KEYSET_ENTRY_BAD;
      slot.exportable = flags & 2;
    }
  }
  return 0;
}

Bytes encodeContainer(const ContainerData& c) {
  Bytes f(kMagic, kMagic + 4);
  ByteWriter out(f);
  out.u32le(kFileVersion);
  for (int i = 0; i < 2; ++i) {
    const Slot& s = c.slots[i];
    // The slot index decides the algorithm written into the blob, whatever the key was made for.
    // An empty slot gets length 0 and no bytes.
    Bytes blob = s.key ? rsaPrivateBlob(*s.key, i == 0 ? CALG_RSA_KEYX : CALG_RSA_SIGN) : Bytes{};
    out.u32le((s.key ? 1u : 0u) | (s.exportable ? 2u : 0u));
    out.u32le(static_cast<DWORD>(blob.size()));
    out.bytes(blob);
    // Only this copy is wiped here. The returned bytes still hold the private keys, so wiping them
    // falls to the caller, as storeSlot() does.
    OPENSSL_cleanse(blob.data(), blob.size());
  }
  return f;
}

// The file's bytes in `raw` (wiped by the caller) and its keys in `c`. A
// container that is a symbolic link is refused: its keys are not ours.
DWORD loadContainer(const std::string& file, ContainerData* c, Bytes& raw) {
  // A missing file gets a code of its own, so that callers can tell "no such container" from one
  // that can't be read.
  switch (files::readPrivateFile(file, raw, kMaxFile)) {
    case files::ReadResult::ok:
      return decodeContainer(raw, c);
    case files::ReadResult::missing:
      return NTE_BAD_KEYSET;
    default:
      return NTE_KEYSET_ENTRY_BAD;
  }
}

// For callers that need only the keys: the raw bytes are wiped whether or not decoding worked.
DWORD loadContainer(const std::string& file, ContainerData* c) {
  Bytes raw;
  DWORD r = loadContainer(file, c, raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  return r;
}

}  // namespace

// Reads the container again on each call, so a key stored through another context is seen. An
// empty slot is still success with a null key, which sign() turns into NTE_NO_KEY; on failure
// `*out` is left alone.
DWORD loadSlot(Provider& prov, DWORD spec, Slot* out) {
  // Must come before the indexing: only specs 1 and 2 map to slots 0 and 1.
  if (spec != AT_KEYEXCHANGE && spec != AT_SIGNATURE) return NTE_BAD_KEY;
  if (prov.verify) {
    *out = prov.memory[spec - 1];
    return 0;
  }
  DirLock lock(dirOf(prov.file));
  ContainerData c;
  if (DWORD r = loadContainer(prov.file, &c)) return r;
  *out = c.slots[spec - 1];
  return 0;
}

DWORD storeSlot(Provider& prov, DWORD spec, const Slot& slot) {
  if (spec != AT_KEYEXCHANGE && spec != AT_SIGNATURE) return NTE_BAD_KEY;
  if (prov.verify) {
    prov.memory[spec - 1] = slot;
    return 0;
  }
  // Held to the end, so reading, changing one slot and writing back are one step. Otherwise two
  // writers storing different slots could each undo the other's work.
  DirLock lock(dirOf(prov.file));
  ContainerData c;
  Bytes raw;
  // A container that is missing or damaged is not created or replaced here; the error goes back
  // and nothing is written.
  DWORD r = loadContainer(prov.file, &c, raw);
  Bytes f;
  if (r == 0) {
    c.slots[spec - 1] = slot;
    f = encodeContainer(c);
    // The same key stored again leaves the file as it is: no rewrite, no sync.
    if (f != raw && !files::writePrivateFile(prov.file, f)) r = NTE_FAIL;
  }
  OPENSSL_cleanse(raw.data(), raw.size());
  OPENSSL_cleanse(f.data(), f.size());
  return r;
}

// ---------------------------------------------------------------- contexts
namespace {

struct ProviderEntry {
  const char* name;
  DWORD type;
};
// The base provider is the enhanced one under its own name: programs that
// ask for it by name get the same keys and algorithms. Listed after it, so
// the enhanced one stays the default of its type.
constexpr ProviderEntry kProviders[] = {
    {MS_ENH_RSA_AES_PROV_XP_A, PROV_RSA_AES},
    {MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES},
    {MS_ENHANCED_PROV_A, PROV_RSA_FULL},
    {MS_DEF_PROV_A, PROV_RSA_FULL},
};

// An installation may offer fewer providers: `crypto.providers` lists the
// installed names separated by ';', "*" (the default) meaning all.
bool installed(const char* name) {
  std::string list = qv::setting("crypto.providers", "*");
  if (list == "*") return true;
  size_t start = 0;
  // With "A;B", start 0 tests "A", start 2 tests "B", then start becomes 4, past size 3, and the
  // loop ends. Entries must match exactly, with no trimming of spaces and no folding of case.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (list.compare(start, end - start, name) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The lengths are compared first, so a name that is merely a prefix of the other doesn't match.
bool equalsNoCase(const std::string& a, const char* b) {
  return a.size() == std::strlen(b) && strncasecmp(a.c_str(), b, a.size()) == 0;
}

// Measured on the escaped name, before ".key" is added.
constexpr size_t kMaxContainerFileName = 200;

// Checks the flags, picks the provider, then opens, creates or deletes the container. Null and
// empty names both mean the default, and `*out` is written only on success.
BOOL acquire(HCRYPTPROV* out, const std::string* container, const std::string* provider, DWORD type, DWORD flags) {
  if (!out) return fail(ERROR_INVALID_PARAMETER);
  const DWORD known = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT;
  if (flags & ~known) return fail(NTE_BAD_FLAGS);
  const DWORD action = flags & (CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET);
  // At most one action is allowed: CRYPT_NEWKEYSET with CRYPT_DELETEKEYSET equals none of the
  // single values and is refused. No action at all opens an existing container.
  if (action != 0 && action != CRYPT_VERIFYCONTEXT && action != CRYPT_NEWKEYSET && action != CRYPT_DELETEKEYSET)
    return fail(NTE_BAD_FLAGS);

  const ProviderEntry* entry = nullptr;
  if (provider && !provider->empty()) {
    for (const auto& p : kProviders)
      if (equalsNoCase(*provider, p.name)) entry = &p;
    if (!entry || !installed(entry->name)) return fail(NTE_KEYSET_NOT_DEF);
    // A named provider must also fit the requested type: MS_ENHANCED_PROV_A with PROV_RSA_AES
    // fails here.
    if (entry->type != type) return fail(NTE_PROV_TYPE_NO_MATCH);
  } else {
    // The type's default provider: the first installed one of that type.
    bool typeKnown = false;
    for (const auto& p : kProviders) {
      if (p.type != type) continue;
      typeKnown = true;
      if (!entry && installed(p.name)) entry = &p;
    }
    // Separates a type the table doesn't know from a known type with no installed provider.
    if (!typeKnown) return fail(NTE_PROV_TYPE_NOT_DEF);
    if (!entry) return fail(NTE_PROV_TYPE_ENTRY_BAD);
  }

  auto prov = std::make_shared<Provider>();
  prov->name = entry->name;
  prov->type = entry->type;
  prov->container = container && !container->empty() ? *container : userName();
  // Returns before any file work: no directory is made and no lock taken. Keys stored in such a
  // context live in Provider::memory and go with it.
  if (action == CRYPT_VERIFYCONTEXT) {
    prov->verify = true;
    *out = addProvider(std::move(prov));
    return TRUE;
  }

  std::string dir = qv::setting("crypto.container_dir", qv::userCryptoDir("containers"));
  // Tested before "/machine" is appended, as an empty setting would otherwise turn into a
  // directory at the root.
  if (dir.empty()) return fail(NTE_BAD_KEYSET);
  if (flags & CRYPT_MACHINE_KEYSET) dir += "/machine";
  std::string file = files::escapeName(prov->container);
  if (file.size() > kMaxContainerFileName) return fail(NTE_BAD_KEYSET_PARAM);
  prov->file = dir + "/" + file + ".key";

  if (!files::makePrivateDirs(dir)) return fail(NTE_FAIL);
  // Follows makePrivateDirs(), since the directory has to exist. Held until return, so two callers
  // with CRYPT_NEWKEYSET can't both find the name free.
  DirLock lock(dir);
  struct stat st;
  // The name itself: a link, even a dangling one, is there.
  const bool exists = lstat(prov->file.c_str(), &st) == 0;
  if (action == CRYPT_DELETEKEYSET) {
    if (!exists) return fail(NTE_BAD_KEYSET);
    if (unlink(prov->file.c_str()) != 0) return fail(NTE_FAIL);
    *out = 0;
    return TRUE;
  }
  if (action == CRYPT_NEWKEYSET) {
    if (exists) return fail(NTE_EXISTS);
    // An empty container is 24 bytes: magic 4, version 4, and for each of two slots 4 of flags and
    // 4 of length.
    if (!files::writePrivateFile(prov->file, encodeContainer(ContainerData{}))) return fail(NTE_FAIL);
  } else {
    // Loaded only to prove that the container can be read; the keys are dropped, and loadSlot()
    // fetches them when needed.
    ContainerData c;
    if (DWORD r = loadContainer(prov->file, &c)) return fail(r);
  }
  *out = addProvider(std::move(prov));
  return TRUE;
}

}  // namespace
}  // namespace qv::crypt

using namespace qv::crypt;

extern "C" {

BOOL WINAPI CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR szContainer, LPCSTR szProvider, DWORD dwProvType,
                                 DWORD dwFlags) {
  std::string c = szContainer ? szContainer : "", p = szProvider ? szProvider : "";
  return acquire(phProv, szContainer ? &c : nullptr, szProvider ? &p : nullptr, dwProvType, dwFlags);
}

BOOL WINAPI CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider, DWORD dwProvType,
                                 DWORD dwFlags) {
  std::string c = narrowName(szContainer), p = narrowName(szProvider);
  return acquire(phProv, szContainer ? &c : nullptr, szProvider ? &p : nullptr, dwProvType, dwFlags);
}

// Drops only the table's reference. Keys and hashes hold their own pointer to the provider and go
// on working after the release.
BOOL WINAPI CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
  if (!removeProvider(hProv)) return fail(NTE_BAD_UID);
  return TRUE;
}

BOOL WINAPI CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  ProvPtr prov = findProvider(hProv);
  if (!prov) return fail(NTE_BAD_UID);
  if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
  auto dword = [&](DWORD v) { return copyOut(&v, 4, pbData, pdwDataLen); };
  auto text = [&](const std::string& s) {
    return copyOut(s.c_str(), static_cast<DWORD>(s.size() + 1), pbData, pdwDataLen);
  };
  switch (dwParam) {
    case PP_NAME:
      return text(prov->name);
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER:
      return text(prov->container);
    case PP_PROVTYPE:
      return dword(prov->type);
    case PP_IMPTYPE:
      return dword(CRYPT_IMPL_SOFTWARE);
    case PP_VERSION:
      return dword(0x200);
    case PP_ENUMALGS: {
      if (dwFlags & ~static_cast<DWORD>(CRYPT_FIRST)) return fail(NTE_BAD_FLAGS);
      const std::span<const AlgInfo> algs = providerAlgs();
      // The position is kept in the provider, so handles to other contexts enumerate
      // independently. CRYPT_FIRST starts again from 0.
      size_t i = dwFlags & CRYPT_FIRST ? 0 : prov->enumIndex;
      while (i < algs.size() && !prov->hasAlg(algs[i].id)) ++i;
      if (i >= algs.size()) {
        // Parks the position at the end, so further calls keep failing until CRYPT_FIRST is
        // passed.
        prov->enumIndex = i;
        return fail(ERROR_NO_MORE_ITEMS);
      }
      PROV_ENUMALGS rec{};
      rec.aiAlgid = algs[i].id;
      rec.dwBitLen = algs[i].defaultBits;
      // Counts the terminating null: a five-letter name gives 6.
      rec.dwNameLen = static_cast<DWORD>(std::strlen(algs[i].name) + 1);
      std::memcpy(rec.szName, algs[i].name, rec.dwNameLen);
      BOOL ok = copyOut(&rec, sizeof rec, pbData, pdwDataLen);
      // Moves on only when a record was delivered. After a size query or a short buffer the next
      // call offers the same algorithm again.
      if (ok && pbData) prov->enumIndex = i + 1;
      return ok;
    }
    default:
      return fail(NTE_BAD_TYPE);
  }
}

}  // extern "C"

namespace qv {

std::string userCryptoDir(const std::string& leaf) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base;
  // A relative XDG_DATA_HOME is ignored: with "data" there and HOME set to "/h", the base is
  // "/h/.local/share".
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      const passwd* pw = getpwuid(getuid());
      home = pw ? pw->pw_dir : "/tmp";
    }
    base = std::string(home) + "/.local/share";
  }
  return base + "/quorvelan/crypto/" + leaf;
}

}  // namespace qv
