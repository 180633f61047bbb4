#include "quorix/foundation/listeners.h"

#include <algorithm>
#include <memory>

namespace quorix::foundation {

bool TMyListenerList::Add(TMyListenerProc proc, void* context) {
  if (!proc || Contains(proc, context)) return false;
  m_items.push_back(Item{proc, context});
  return true;
}

bool TMyListenerList::Remove(TMyListenerProc proc, void* context) {
  const auto it = std::find(m_items.begin(), m_items.end(), Item{proc, context});
  if (it == m_items.end()) return false;
  m_items.erase(it);
  return true;
}

bool TMyListenerList::Contains(TMyListenerProc proc, void* context) const {
  return std::find(m_items.begin(), m_items.end(), Item{proc, context}) != m_items.end();
}

void TMyListenerList::Broadcast(TMyListenerEvent event, void* sender, int32_t param) {
  // A snapshot, because listeners change the list while it is walked; the
  // membership test keeps a listener that was removed (and may be gone) from
  // being called.
  const std::vector<Item> snapshot = m_items;
  for (const Item& item : snapshot) {
    if (!Contains(item.proc, item.context)) continue;
    try {
      item.proc(item.context, event, sender, param);
    } catch (...) {
      // One failing listener must not keep the others from hearing.
    }
  }
}

namespace {
std::unique_ptr<TMyListenerList>& programList() {
  static std::unique_ptr<TMyListenerList> list;
  return list;
}
}  // namespace

void CreateListenerList() {
  if (!programList()) programList() = std::make_unique<TMyListenerList>();
}

void FreeListenerList() { programList().reset(); }

bool AddEventListener(TMyListenerProc proc, void* context) {
  return programList() && programList()->Add(proc, context);
}

bool RemoveEventListener(TMyListenerProc proc, void* context) {
  return programList() && programList()->Remove(proc, context);
}

bool BroadcastEvent(TMyListenerEvent event, void* sender, int32_t param) {
  if (!programList()) return false;
  programList()->Broadcast(event, sender, param);
  return true;
}

}  // namespace quorix::foundation
