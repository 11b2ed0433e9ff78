// Files dropped on a window: the drop handle and its queries.
#include <QCoreApplication>
#include <QFile>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include <cstring>

#include "internal.h"

namespace qv::ui::detail {

// Keeps each drop's data in the shared state's map, keyed by a handle that is only a counter value
// and points at nothing. The query calls look the handle up there until DragFinish erases its
// entry; dropFiles plays a desktop drop by sending Qt's drag events to a window's container.
HDROP makeDrop(DropData data) {
  State& s = state();
  HDROP h = reinterpret_cast<HDROP>(s.nextDrop);
  s.nextDrop += 0x10;
  s.drops[h] = std::move(data);
  return h;
}

}  // namespace qv::ui::detail

using namespace qv::ui::detail;

extern "C" {

void WINAPI DragAcceptFiles(HWND hwnd, BOOL accept) {
  Window* w = find(hwnd);
  if (!w) return;
  if (accept)
    w->exStyle |= WS_EX_ACCEPTFILES;
  else
    w->exStyle &= ~static_cast<DWORD>(WS_EX_ACCEPTFILES);
  if (w->widget) w->widget->setAcceptDrops(accept != FALSE);
  if (w->container && w->container != w->widget) w->container->setAcceptDrops(accept != FALSE);
}

UINT WINAPI DragQueryFileA(HDROP drop, UINT index, LPSTR file, UINT size) {
  auto& drops = state().drops;
  auto it = drops.find(drop);
  if (it == drops.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  const auto& files = it->second.files;
  // Must come before the range test, which would answer 0 for this index.
  if (index == 0xFFFFFFFFu) return static_cast<UINT>(files.size());
  if (index >= files.size()) return 0;
  const std::string& name = files[index];
  // The length leaves out the NUL, so the caller needs a buffer one byte larger.
  if (!file) return static_cast<UINT>(name.size());
  // Without this, size - 1 would wrap round and the whole name be copied.
  if (size == 0) return 0;
  // A name longer than the buffer is cut, always NUL-terminated.
  std::size_t n = std::min<std::size_t>(name.size(), size - 1);
  // A 10-byte name with size 4 copies 3 bytes, puts the NUL at file[3] and returns 3.
  std::memcpy(file, name.data(), n);
  file[n] = '\0';
  return static_cast<UINT>(n);
}

BOOL WINAPI DragQueryPoint(HDROP drop, LPPOINT point) {
  auto& drops = state().drops;
  auto it = drops.find(drop);
  if (it == drops.end() || !point) return FALSE;
  *point = it->second.pt;
  // FALSE here still leaves the point filled in.
  return it->second.inClient ? TRUE : FALSE;
}

void WINAPI DragFinish(HDROP drop) { state().drops.erase(drop); }

}  // extern "C"

namespace qv::ui::test {

bool dropFiles(HWND hwnd, const std::vector<std::string>& paths, POINT at) {
  Window* w = find(hwnd);
  if (!w || !w->container) return false;
  QList<QUrl> urls;
  for (const std::string& p : paths)
    urls.push_back(QUrl::fromLocalFile(QFile::decodeName(QByteArray(p.data(), static_cast<qsizetype>(p.size())))));
  QMimeData mime;
  mime.setUrls(urls);
  QWidget* target = w->container.data();
  QPointF pos(at.x, at.y);
  QDragEnterEvent enter(pos.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  // sendEvent returns after delivery, so the local mime data outlives both events.
  QCoreApplication::sendEvent(target, &enter);
  if (!enter.isAccepted()) return false;
  QDropEvent dropEvent(pos, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &dropEvent);
  return dropEvent.isAccepted();
}

}  // namespace qv::ui::test
