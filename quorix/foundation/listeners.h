#pragma once
// The program-wide listener list: any part of the program learns of account,
// call, history and recording events without knowing who raises them. Used
// on the UI thread only.
#include <cstdint>
#include <vector>

namespace quorix::foundation {

enum TMyListenerEvent : int32_t {
  leAccountStateChanged = 256,
  leCallStateChanged = 257,
  leAccountMessagesChanged = 258,
  leCallHistoryItemAdded = 259,
  leRecordingAdded = 260,
};

// A listener is a plain function with its object as context; the pair is
// what identifies it, so one object may register several functions.
typedef void (*TMyListenerProc)(void* context, TMyListenerEvent event, void* sender,
                                int32_t param);

class TMyListenerList {
 public:
  // False when the pair is already registered or proc is null.
  bool Add(TMyListenerProc proc, void* context);
  // True when the pair was registered.
  bool Remove(TMyListenerProc proc, void* context);
  bool Contains(TMyListenerProc proc, void* context) const;
  size_t Count() const { return m_items.size(); }
  // Calls every listener registered when the broadcast starts, in order of
  // registration. Listeners may add or remove listeners meanwhile: one
  // removed before its turn is not called, one added waits for the next
  // broadcast. An exception from a listener is dropped and the next runs.
  void Broadcast(TMyListenerEvent event, void* sender, int32_t param);

 private:
  struct Item {
    TMyListenerProc proc;
    void* context;
    bool operator==(const Item&) const = default;
  };
  std::vector<Item> m_items;
};

// The program-wide list, made by the main block at start.
void CreateListenerList();
void FreeListenerList();
// False when the list does not exist or the pair is already in it.
bool AddEventListener(TMyListenerProc proc, void* context);
// True when the pair was in the list.
bool RemoveEventListener(TMyListenerProc proc, void* context);
// False when the list does not exist.
bool BroadcastEvent(TMyListenerEvent event, void* sender, int32_t param);

}  // namespace quorix::foundation
