// System certificate stores: one file per store in a folder of the user's
// own, certificates in the order they were added, each with its persisted
// properties. The file is rewritten whole (temporary name, then rename)
// after every change, under a lock on the folder.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <unordered_set>

#include "cert_internal.h"
#include "qv/byte_reader.h"
#include "qv/crypto_dirs.h"
#include "qv/private_files.h"
#include "qv/settings.h"

namespace qv::cert {

struct StoreObject {
  std::string path;
  std::string dir;
  std::vector<CertObject*> certs;  // each holds one reference
  int handles = 0;                 // open store handles
  Bytes onDisk;                    // the file as this process last read or wrote it
};

namespace {

struct StoreHandle {
  std::shared_ptr<StoreObject> store;
};

std::unordered_set<StoreHandle*>& handles() {
  static std::unordered_set<StoreHandle*> s;
  return s;
}

// One object per store file in the process, so that every handle sees the
// same certificates.
std::map<std::string, std::weak_ptr<StoreObject>>& openStores() {
  static std::map<std::string, std::weak_ptr<StoreObject>> m;
  return m;
}

StoreHandle* liveStore(HCERTSTORE h) {
  auto* s = static_cast<StoreHandle*>(h);
  return s && handles().count(s) ? s : nullptr;
}

using files::DirLock;

constexpr char kMagic[8] = {'Q', 'V', 'C', 'S', 1, 0, 0, 0};
constexpr size_t kMaxFile = 64 << 20;

// File: magic, then per certificate its length and DER, the number of
// properties and each property's id, length and bytes.
DWORD parseStore(const Bytes& f, std::vector<CertObject*>& out) {
  if (f.size() < sizeof kMagic || std::memcmp(f.data(), kMagic, sizeof kMagic) != 0) return CRYPT_E_FILE_ERROR;
  ByteReader r(f);
  r.skip(sizeof kMagic);
  while (!r.empty()) {
    std::uint32_t len, props;
    ByteReader::Span der;
    if (!r.u32le(len) || !r.bytes(len, der) || !r.u32le(props)) return CRYPT_E_FILE_ERROR;
    DWORD e = 0;
    CertObject* c = newCert(der.data(), len, &e);
    if (!c || c->cbCertEncoded != len) {
      if (c) releaseCert(c);
      return CRYPT_E_FILE_ERROR;
    }
    out.push_back(c);
    for (std::uint32_t i = 0; i < props; ++i) {
      std::uint32_t id, n;
      Bytes value;
      if (!r.u32le(id) || !r.u32le(n) || !r.bytes(n, value)) return CRYPT_E_FILE_ERROR;
      c->setProp(id, &value);
    }
  }
  return 0;
}

Bytes packStore(const StoreObject& s) {
  Bytes f(kMagic, kMagic + sizeof kMagic);
  ByteWriter w(f);
  for (const CertObject* c : s.certs) {
    w.u32le(c->cbCertEncoded);
    w.bytes({c->pbCertEncoded, c->cbCertEncoded});
    w.u32le(static_cast<DWORD>(c->props.size()));
    for (const auto& [id, value] : c->props) {
      w.u32le(id);
      w.u32le(static_cast<DWORD>(value.size()));
      w.bytes(value);
    }
  }
  return f;
}

DWORD readStoreFile(const std::string& path, Bytes& out, bool& missing) {
  const files::ReadResult r = files::readPrivateFile(path, out, kMaxFile);
  missing = r == files::ReadResult::missing;
  return r == files::ReadResult::failed ? CRYPT_E_FILE_ERROR : 0;
}

// Writes the store unless another process changed the file since this one
// read it: then the change fails rather than overwrite theirs.
bool save(StoreObject& s) {
  DirLock lock(s.dir);
  Bytes now;
  bool missing = false;
  if (readStoreFile(s.path, now, missing) || (missing ? !s.onDisk.empty() : now != s.onDisk)) {
    SetLastError(CRYPT_E_FILE_ERROR);
    return false;
  }
  Bytes packed = packStore(s);
  if (!files::writePrivateFile(s.path, packed)) return false;
  s.onDisk = std::move(packed);
  return true;
}

}  // namespace

bool storeChanged(StoreObject& s) {
  std::lock_guard<std::recursive_mutex> g(certLock());
  return save(s);
}

}  // namespace qv::cert

using namespace qv::cert;

extern "C" {

HCERTSTORE WINAPI CertOpenSystemStoreA(HCRYPTPROV hProv, LPCSTR szSubsystemProtocol) {
  (void)hProv;
  if (!szSubsystemProtocol || !*szSubsystemProtocol) {
    SetLastError(E_INVALIDARG);
    return nullptr;
  }
  const std::string dir = qv::setting("crypto.store_dir", qv::userCryptoDir("stores"));
  // Names are case-blind, as system store names are; a typed name never
  // leaves the folder.
  const std::string file = qv::files::escapeName(szSubsystemProtocol, true);
  if (dir.empty() || file.size() > 200) {
    SetLastError(E_INVALIDARG);
    return nullptr;
  }
  if (!qv::files::makePrivateDirs(dir)) {
    SetLastError(CRYPT_E_FILE_ERROR);
    return nullptr;
  }
  const std::string path = dir + "/" + file + ".store";
  std::lock_guard<std::recursive_mutex> g(certLock());
  std::shared_ptr<StoreObject> store = openStores()[path].lock();
  if (!store) {
    Bytes f;
    bool missing = false;
    DWORD e;
    {
      DirLock lock(dir);
      e = readStoreFile(path, f, missing);
    }
    std::vector<CertObject*> certs;
    if (!e && !missing) e = parseStore(f, certs);
    if (e) {
      // A damaged file is left as it is: opening fails rather than losing it.
      for (CertObject* c : certs) releaseCert(c);
      SetLastError(e);
      return nullptr;
    }
    store = std::make_shared<StoreObject>();
    store->path = path;
    store->dir = dir;
    store->certs = std::move(certs);
    if (!missing) store->onDisk = std::move(f);
    for (CertObject* c : store->certs) {
      c->owner = store;
      c->hCertStore = nullptr;
    }
    openStores()[path] = store;
  }
  auto* h = new StoreHandle{store};
  ++store->handles;
  handles().insert(h);
  for (CertObject* c : store->certs) c->hCertStore = h;
  return h;
}

BOOL WINAPI CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags) {
  (void)dwFlags;
  if (!hCertStore) return TRUE;
  std::vector<CertObject*> drop;
  {
    std::lock_guard<std::recursive_mutex> g(certLock());
    StoreHandle* h = liveStore(hCertStore);
    if (!h) return fail(E_INVALIDARG);
    handles().erase(h);
    std::shared_ptr<StoreObject> s = std::move(h->store);
    delete h;
    if (--s->handles == 0) {
      // Contexts still held by callers stay valid; they keep the store alive.
      drop = std::move(s->certs);
      s->certs.clear();
      openStores().erase(s->path);
      for (CertObject* c : drop) c->hCertStore = nullptr;
    } else {
      // Contexts point at a handle that is still open.
      StoreHandle* other = nullptr;
      for (StoreHandle* x : handles())
        if (x->store == s) other = x;
      for (CertObject* c : s->certs) c->hCertStore = other;
    }
  }
  for (CertObject* c : drop) releaseCert(c);
  return TRUE;
}

PCCERT_CONTEXT WINAPI CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext) {
  std::lock_guard<std::recursive_mutex> g(certLock());
  StoreHandle* h = liveStore(hCertStore);
  if (!h) {
    SetLastError(E_INVALIDARG);
    return nullptr;
  }
  StoreObject& s = *h->store;
  size_t next = 0;
  if (pPrevCertContext) {
    CertObject* prev = liveCert(pPrevCertContext);
    if (!prev) {
      SetLastError(E_INVALIDARG);
      return nullptr;
    }
    size_t i = 0;
    while (i < s.certs.size() && s.certs[i] != prev) ++i;
    // A context deleted meanwhile: the walk goes on with the one that
    // took its place.
    next = i < s.certs.size() ? i + 1 : prev->storeIndex;
    releaseCert(prev);
  }
  if (next >= s.certs.size()) {
    SetLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
  }
  CertObject* c = s.certs[next];
  c->storeIndex = next;
  ++c->refs;
  return c;
}

BOOL WINAPI CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition,
                                             PCCERT_CONTEXT* ppStoreContext) {
  if (ppStoreContext) *ppStoreContext = nullptr;
  std::lock_guard<std::recursive_mutex> g(certLock());
  StoreHandle* h = liveStore(hCertStore);
  CertObject* src = liveCert(pCertContext);
  if (!h || !src) return fail(E_INVALIDARG);
  if (dwAddDisposition < CERT_STORE_ADD_NEW || dwAddDisposition > CERT_STORE_ADD_ALWAYS) return fail(E_INVALIDARG);
  StoreObject& s = *h->store;
  CertObject* same = nullptr;
  size_t at = s.certs.size();
  if (dwAddDisposition != CERT_STORE_ADD_ALWAYS) {
    for (size_t i = 0; i < s.certs.size(); ++i) {
      CertObject* c = s.certs[i];
      if (c->cbCertEncoded == src->cbCertEncoded &&
          std::memcmp(c->pbCertEncoded, src->pbCertEncoded, c->cbCertEncoded) == 0) {
        same = c;
        at = i;
        break;
      }
    }
  }
  if (same && dwAddDisposition == CERT_STORE_ADD_NEW) return fail(CRYPT_E_EXISTS);
  if (same && dwAddDisposition == CERT_STORE_ADD_USE_EXISTING) {
    if (ppStoreContext) {
      ++same->refs;
      *ppStoreContext = same;
    }
    return TRUE;
  }
  DWORD e = 0;
  CertObject* copy = newCert(src->pbCertEncoded, src->cbCertEncoded, &e);
  if (!copy) return fail(e);
  copyProps(*src, *copy);
  copy->owner = h->store;
  copy->hCertStore = h;
  const std::vector<CertObject*> before = s.certs;
  if (same) {
    s.certs[at] = copy;  // replaced in place, keeping its position
  } else {
    s.certs.push_back(copy);
  }
  if (!save(s)) {
    s.certs = before;
    copy->owner.reset();
    releaseCert(copy);
    return fail(CRYPT_E_FILE_ERROR);
  }
  if (same) {
    same->owner.reset();
    same->hCertStore = nullptr;
    releaseCert(same);
  }
  if (ppStoreContext) {
    ++copy->refs;
    *ppStoreContext = copy;
  }
  return TRUE;
}

BOOL WINAPI CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext) {
  std::lock_guard<std::recursive_mutex> g(certLock());
  CertObject* c = liveCert(pCertContext);
  if (!c) return fail(E_INVALIDARG);
  std::shared_ptr<StoreObject> s = c->owner;
  BOOL ok = TRUE;
  if (!s) {
    ok = fail(E_INVALIDARG);  // not a store's context
  } else {
    const auto it = std::find(s->certs.begin(), s->certs.end(), c);
    const auto at = it - s->certs.begin();
    if (it == s->certs.end()) {
      ok = fail(CRYPT_E_NOT_FOUND);  // deleted before
    } else {
      s->certs.erase(it);
      if (!save(*s)) {
        s->certs.insert(s->certs.begin() + at, c);
        ok = fail(CRYPT_E_FILE_ERROR);
      } else {
        c->owner.reset();
        c->hCertStore = nullptr;
        releaseCert(c);  // the store's reference
      }
    }
  }
  // The caller's reference goes, whatever happened.
  releaseCert(c);
  return ok;
}

}  // extern "C"
