/*
 * Binds the exports of three dynamic libraries into one table of function pointers and wraps them
 * as methods that copy returned text and give a fallback value while an export is not bound.
 * Library notifications arrive as messages at a utility window, where the message handler reads
 * the details back through those same methods and passes one event object to the program.
 * Callbacks enter through plain functions that look up the program's function in a process-wide
 * registry: playback ends and level readings are posted to the engine's window, while recorded
 * data is delivered directly on the calling thread. Teardown has a fixed order, because the
 * exports must be used before the libraries are freed.
 */
#include "quorix/engine/sip_engine.h"

#include <QString>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/library_loader.h"
#include "quorix/engine/bound_functions.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/util_window.h"

namespace quorix::engine {

namespace {

// The library's notification message (its number is shared with the
// libraries' conventions); the other two carry callbacks to our thread.
constexpr uint32_t kMsgSipNotify = 1025;
// Both messages carry the registration's id in wParam, not the call, so one still queued after its
// registration was replaced or dropped finds nothing when it is handled.
constexpr uint32_t kMsgPlaybackDone = 0x8001;
constexpr uint32_t kMsgAudioLevels = 0x8002;

void Log(uint8_t level, const std::string& text) { foundation::ProgramLog().Log(level, "SE", text); }

// The j length modifier matches the cast to uintmax_t, so the format holds for any pointer width.
// 1025 becomes "0x401".
std::string Hex(uintptr_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%jx", static_cast<uintmax_t>(value));
  return buf;
}

// Building a std::string from a null pointer is undefined, so null is turned into an empty string
// here.
std::string Copy(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// The pointer refers to the argument's own storage, so it must be used while that string is alive
// and unchanged.
const char* NullIfEmpty(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// The whole text (blanks around it allowed) as a decimal integer.
std::optional<long long> ParseInteger(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  long long value = 0;
  // std::from_chars accepts a leading minus but neither a plus nor blanks, which is why the blanks
  // are trimmed first.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number has to reach the end of the text: "12x" stops at the x and gives nothing. A value
  // too large for long long is reported through ec and also gives nothing.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The export's result; fallback while it is not bound.
template <class Fn, class R, class... A>
R CallOr(Fn fn, R fallback, A... args) {
  // The fallback decides the return type. That is why callers write static_cast<void*>(nullptr): a
  // bare nullptr would deduce std::nullptr_t instead of a usable pointer type.
  return fn != nullptr ? static_cast<R>(fn(args...)) : fallback;
}

// For exports whose result is not needed. Arguments are taken by value, so a caller that wants
// data written back passes addresses, as GetAudioLevels does.
template <class Fn, class... A>
void CallIfBound(Fn fn, A... args) {
  if (fn != nullptr) fn(args...);
}

// The export's text copied at once (the library's buffer is reused); empty
// while not bound or for null.
template <class Fn, class... A>
std::string TextOr(Fn fn, A... args) {
  return fn != nullptr ? Copy(fn(args...)) : std::string();
}

// Port 0 is refused together with negative numbers and those beyond 16 bits.
bool ValidPort(int port) { return port >= 1 && port <= 65535; }

// ---- Callbacks ----
//
// The libraries call plain functions with the call's transaction as their
// user value (or, for the device-wide hooks, with nothing or a number). The
// trampolines below find what the program registered for that transaction
// in one locked registry and copy it out under the lock, so a registration
// dropped on the engine's thread at the same moment is either run whole or
// not at all, and never freed under a running call.

enum class TCallbackKind { PlaybackDone, LineRecord, VideoRecord, AudioLevels, AudioRecord };

using TRecordFunction = std::function<void(const uint8_t*, uint32_t)>;
using TPictureFunction = std::function<void(const TesmarBitmapInfo&, const uint8_t*, uint32_t)>;

// What the program registered for one kind and key. The registering methods fill just the function
// slot that belongs to the kind, and once stored the object is const, so threads can read it
// without a lock.
struct TRegistration {
  uint64_t id = 0;
  const void* owner = nullptr;  // the binding that registered it
  // Stays 0 for the record callbacks, which run where the library calls them and post nothing.
  QxWindow window = 0;          // where engine-thread callbacks are posted
  std::function<void()> done;
  TRecordFunction record;
  TPictureFunction picture;
  std::function<void(int, int)> levels;
};

// Holds at most one registration per kind and key, where the key is the call's transaction, or
// null for the device-wide hooks. The mutex guards the map and the id counter; the registered
// functions themselves are run by the callers after the lock is released. Ids count up from 1, so
// an id names one registration even after its key has been set again.
class TCallbackRegistry {
 public:
  using Key = std::pair<TCallbackKind, const void*>;
  // Shared, so that a lookup on the library's thread (a record callback a
  // packet, a levels reading) takes a reference, not a copy of every
  // function the registration holds.
  using Entry = std::shared_ptr<const TRegistration>;

  // Replaces what was registered under the key; the new id.
  uint64_t Set(TCallbackKind kind, const void* key, TRegistration registration) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The id has to be stamped now, since the registration becomes const when it is moved into the
    // shared entry.
    registration.id = m_nextId++;
    const uint64_t id = registration.id;
    // Overwriting an older entry releases only the map's reference. A trampoline that found it
    // before still holds its own, so the old function lives until that call returns.
    m_entries[Key(kind, key)] = std::make_shared<const TRegistration>(std::move(registration));
    return id;
  }
  void Drop(TCallbackKind kind, const void* key) {
    // Declared before the lock guard on purpose: locals are destroyed in reverse order, so the
    // mutex is released first and this reference afterwards.
    Entry gone;  // freed after the lock: its captures may take time
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_entries.find(Key(kind, key));
    if (it == m_entries.end()) return;
    gone = std::move(it->second);
    m_entries.erase(it);
  }
  // Drops the key's entry only while it is still the one with this id.
  void DropId(TCallbackKind kind, const void* key, uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_entries.find(Key(kind, key));
    // With id 5 set and then replaced by id 6, a late DropId for 5 leaves 6 in place.
    if (it != m_entries.end() && it->second->id == id) m_entries.erase(it);
  }
  // Removes what one binding registered, whatever the kind or key, and leaves the entries of other
  // bindings in the shared registry.
  void DropOwner(const void* owner) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::erase_if(m_entries, [owner](const auto& entry) { return entry.second->owner == owner; });
  }
  Entry Find(TCallbackKind kind, const void* key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_entries.find(Key(kind, key));
    // The shared pointer is copied while the lock is still held, so the result stays valid even if
    // the entry is erased right afterwards.
    return it == m_entries.end() ? nullptr : it->second;
  }
  // The entry with this id; taken out of the registry when take is set.
  Entry FindId(uint64_t id, bool take) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The map is ordered by kind and key, so finding an id means walking the entries.
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
      if (it->second->id != id) continue;
      // The reference is copied before the erase, which would otherwise destroy the entry being
      // returned.
      Entry found = it->second;
      if (take) m_entries.erase(it);
      return found;
    }
    return nullptr;
  }

 private:
  std::mutex m_mutex;
  std::map<Key, Entry> m_entries;
  uint64_t m_nextId = 1;
};

// Built on first use, and the language makes that initialisation thread-safe, which matters
// because trampolines may arrive on a library thread.
TCallbackRegistry& Registry() {
  static TCallbackRegistry registry;
  return registry;
}

// Posts instead of calling, so that the done function runs on the window's thread. The entry stays
// registered until the message handler takes it out by its id.
void PlaybackDoneTrampoline(void* user, uint32_t /*reason*/) {
  const auto found = Registry().Find(TCallbackKind::PlaybackDone, user);
  if (found) qx::postWindowMessage(found->window, kMsgPlaybackDone, static_cast<uintptr_t>(found->id), 0);
}

// Runs the function directly on the calling thread and hands the bytes on without copying them.
// The local reference keeps the function alive if the registration is dropped meanwhile.
void LineRecordTrampoline(void* user, const unsigned char* data, uint32_t length) {
  const auto found = Registry().Find(TCallbackKind::LineRecord, user);
  if (found && found->record) found->record(data, length);
}

// The format arrives by value and is passed on as a reference to this parameter, so the receiver
// must copy it to keep it beyond the call.
void VideoRecordTrampoline(void* user, TesmarBitmapInfo format, const unsigned char* bits, uint32_t length) {
  const auto found = Registry().Find(TCallbackKind::VideoRecord, user);
  if (found && found->picture) found->picture(format, bits, length);
}

// Both levels travel in lParam: input in the high, output in the low half.
intptr_t PackLevels(int32_t input, int32_t output) {
  // Each level goes through uint32_t first, so a negative output does not spread its sign bits
  // over the input half. Input 3 and output 5 give 0x300000005; an output of -1 fills just the low
  // 32 bits.
  return static_cast<intptr_t>((static_cast<uint64_t>(static_cast<uint32_t>(input)) << 32) |
                               static_cast<uint32_t>(output));
}

// The levels the program was last told, by the callback or a poll: the
// callback wakes the engine's thread only when they change, so a call's
// silence or a steady tone costs the program no wake-ups.
constexpr uint64_t kNoLevelsTold = ~uint64_t{0};
// Written by the levels trampoline and by the methods that poll or register, possibly on different
// threads, hence atomic.
std::atomic<uint64_t> g_levelsTold{kNoLevelsTold};
// Every call of the callback, told or not: whether the library still calls.
std::atomic<uint64_t> g_levelsCalls{0};

void AudioLevelsTrampoline(int32_t input, int32_t output, uintptr_t user) {
  // Relaxed order is enough, as the counter guards no other data.
  g_levelsCalls.fetch_add(1, std::memory_order_relaxed);
  const auto packed = static_cast<uint64_t>(PackLevels(input, output));
  // The exchange stores and compares in one step, and an unchanged reading returns before the
  // registry lock is taken. Of the readings 10/20, 10/20 and 10/25, the first and the third go on.
  if (g_levelsTold.exchange(packed) == packed) return;
  // The user value is the id given when the callback was set. Comparing it below keeps a call
  // meant for an earlier registration from reaching a newer one under the same null key.
  const auto found = Registry().Find(TCallbackKind::AudioLevels, nullptr);
  // Straight to the program's thread: a reading stands alone, and the hop
  // through the platform's delivery thread woke one more thread each time.
  if (found && found->id == user)
    foundation::PostUtilWindowMessage(found->window, kMsgAudioLevels, static_cast<uintptr_t>(found->id),
                                      PackLevels(input, output));
}

// This hook gets no user value, so the entry is kept under the fixed null key and one function
// serves the whole process.
void AudioRecordTrampoline(const unsigned char* data, uint32_t length) {
  const auto found = Registry().Find(TCallbackKind::AudioRecord, nullptr);
  if (found && found->record) found->record(data, length);
}

}  // namespace

// Has no default case, so a compiler can warn when an enumerator is added without a name. A number
// outside the enumeration is possible, since the event reader casts a raw byte to this type; it
// gives the empty string. The results are literals and must not be freed.
const char* SipNotifyStateName(TSipNotifyState state) {
  switch (state) {
    case TSipNotifyState::Unknown: return "SIP_NOTIFY_STATE_UNKNOWN";
    case TSipNotifyState::Registered: return "SIP_NOTIFY_STATE_REGISTERED";
    case TSipNotifyState::Unregistered: return "SIP_NOTIFY_STATE_UNREGISTERED";
    case TSipNotifyState::RegisterError: return "SIP_NOTIFY_STATE_REGISTER_ERROR";
    case TSipNotifyState::IncomingCall: return "SIP_NOTIFY_STATE_INCOMING_CALL";
    case TSipNotifyState::OutgoingCall: return "SIP_NOTIFY_STATE_OUTGOING_CALL";
    case TSipNotifyState::OutgoingCallRinging: return "SIP_NOTIFY_STATE_OUTGOING_CALL_RINGING";
    case TSipNotifyState::OutgoingCallBusy: return "SIP_NOTIFY_STATE_OUTGOING_CALL_BUSY";
    case TSipNotifyState::Connected: return "SIP_NOTIFY_STATE_CONNECTED";
    case TSipNotifyState::Disconnected: return "SIP_NOTIFY_STATE_DISCONNECTED";
    case TSipNotifyState::UserUnknown: return "SIP_NOTIFY_STATE_USER_UNKNOWN";
    case TSipNotifyState::UserUnavailable: return "SIP_NOTIFY_STATE_USER_UNAVAILABLE";
    case TSipNotifyState::InvalidNumber: return "SIP_NOTIFY_STATE_INVALID_NUMBER";
    case TSipNotifyState::UserOnline: return "SIP_NOTIFY_STATE_USER_ONLINE";
    case TSipNotifyState::UserOffline: return "SIP_NOTIFY_STATE_USER_OFFLINE";
    case TSipNotifyState::Notification: return "SIP_NOTIFY_STATE_NOTIFICATION";
    case TSipNotifyState::CallOnHold: return "SIP_NOTIFY_STATE_CALL_ON_HOLD";
    case TSipNotifyState::CallUnHold: return "SIP_NOTIFY_STATE_CALL_UN_HOLD";
    case TSipNotifyState::CallTransferAccepted: return "SIP_NOTIFY_STATE_CALL_TRANSFER_ACCEPTED";
    case TSipNotifyState::CallTransferRejected: return "SIP_NOTIFY_STATE_CALL_TRANSFER_REJECTED";
    case TSipNotifyState::CallTransferActive: return "SIP_NOTIFY_STATE_CALL_TRANSFER_ACTIVE";
    case TSipNotifyState::CallTransferTerminated: return "SIP_NOTIFY_STATE_CALL_TRANSFER_TERMINATED";
    case TSipNotifyState::AccessUrlReceived: return "SIP_NOTIFY_STATE_ACCESS_URL_RECEIVED";
    case TSipNotifyState::Info: return "SIP_NOTIFY_STATE_INFO";
    case TSipNotifyState::SubscribeOk: return "SIP_NOTIFY_STATE_SUBSCRIBE_OK";
    case TSipNotifyState::SubscribeFailed: return "SIP_NOTIFY_STATE_SUBSCRIBE_FAILED";
    case TSipNotifyState::RemoteCallOnHold: return "SIP_NOTIFY_STATE_REMOTE_CALL_ON_HOLD";
    case TSipNotifyState::RemoteCallUnHold: return "SIP_NOTIFY_STATE_REMOTE_CALL_UN_HOLD";
    case TSipNotifyState::NetworkError: return "SIP_NOTIFY_STATE_NETWORK_ERROR";
    case TSipNotifyState::UserMessage: return "SIP_NOTIFY_STATE_USER_MESSAGE";
    case TSipNotifyState::AppUdpDataAvailable: return "SIP_NOTIFY_STATE_APP_UDP_DATA_AVAILABLE";
  }
  return "";
}

// ---- The loader of the files beside the program ----

namespace {

// Opens libraries from one folder and owns them by file name, so the name given to Load must be
// repeated exactly for Symbol and Free.
class TFolderLoader final : public TLibraryLoader {
 public:
  explicit TFolderLoader(std::string dir) : m_dir(std::move(dir)) {}

  bool Load(const std::string& file, std::string* error) override {
    auto library = std::make_unique<qx::LoadedLibrary>();
    // Opened before the map is touched, so a failed load leaves no entry behind, and an earlier
    // one under the same name stays.
    if (!library->open(qx::libraryPath(file, m_dir), error)) return false;
    m_files[file] = std::move(library);
    return true;
  }
  void* Symbol(const std::string& file, const char* name) override {
    const auto it = m_files.find(file);
    // A file that was not loaded gives null, the same answer as a missing symbol may give.
    return it == m_files.end() ? nullptr : it->second->symbol(name);
  }
  // Destroys the owned library object; a name that is not in the map is ignored.
  void Free(const std::string& file) override { m_files.erase(file); }

 private:
  std::string m_dir;
  std::map<std::string, std::unique_ptr<qx::LoadedLibrary>> m_files;
};

}  // namespace

std::unique_ptr<TLibraryLoader> MakeFolderLoader(const std::string& dir) {
  return std::make_unique<TFolderLoader>(dir);
}

// ---- The binding ----

struct TMySipEngine::Impl {
  Impl(TLibraryLoader& l, std::function<void(const TSipEvent&)> e) : loader(l), onEvent(std::move(e)) {}

  // Held by reference, so the loader must outlive the engine object, whose destructor still calls
  // Free on it.
  TLibraryLoader& loader;
  std::function<void(const TSipEvent&)> onEvent;
  // A null entry means the export is not bound. The wrapper methods test for that before calling.
  TBoundFunctions f;
  bool loaded[3] = {false, false, false};  // halvek, sondel, tesmar
  // Set only when the three libraries loaded and no looked-up row was null, so a partial binding
  // never counts.
  bool bound = false;
  // Remains 0 when binding failed, because no window is allocated then.
  QxWindow window = 0;
  std::string infoSearch, infoReplace;

  bool BindLibraries();
  void FreeLibraries();
  void WndProc(foundation::TMyWindowMessage& message, TMySipEngine& engine);
  TSipEvent ReadEvent(uintptr_t wParam, intptr_t lParam, TMySipEngine& engine);
};

bool TMySipEngine::Impl::BindLibraries() {
  // Every row looked up in a loaded library, a null included; a library
  // that does not load adds nothing, so later rows move up in the list.
  std::vector<bool> list;  // found, per looked-up row
  // The order of this list fixes the order of the rows in the list above, and so the index that is
  // logged for a missing function.
  for (TBoundLibrary library : {TBoundLibrary::Halvek, TBoundLibrary::Sondel, TBoundLibrary::Tesmar}) {
    const std::string file = BoundLibraryFile(library);
    Log(foundation::TLogSystem::kMessage, "Loading " + file + "...");
    std::string error;
    if (!loader.Load(file, &error)) {
      Log(foundation::TLogSystem::kWarning, file + ": " + error);
      // Goes on with the next library even though binding has already failed, so that the log
      // names each library that does not load.
      continue;
    }
    loaded[static_cast<int>(library)] = true;
    ForEachBound(f, [&](int row, const char* name, auto& entry) {
      // The whole table is visited once per library, and rows of the other libraries are skipped
      // without adding to the list.
      if (kBoundRows[row].library != library) return;
      void* address = loader.Symbol(file, name);
      // Each entry has its own function pointer type, so the target type is taken from the entry
      // itself. A missing symbol stores null.
      entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(address);
      list.push_back(address != nullptr);
    });
  }
  bool ok = loaded[0] && loaded[1] && loaded[2];
  // Stops at the first null. The index counts looked-up rows, not table rows: if the first library
  // had 10 rows and did not load, index 0 would mean the first row visited for the second one.
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i]) continue;
    Log(foundation::TLogSystem::kError, "Bad function pointer index = " + std::to_string(i));
    ok = false;
    break;
  }
  if (ok) return true;
  // All or nothing: with the table cleared again, the methods return their fallbacks instead of
  // running with half of the exports.
  FreeLibraries();
  Log(foundation::TLogSystem::kError, "Unable to load DLLs");
  return false;
}

// The flags are cleared along the way, so a second call frees nothing twice. That happens when
// binding fails in the constructor and the destructor runs later.
void TMySipEngine::Impl::FreeLibraries() {
  for (TBoundLibrary library : {TBoundLibrary::Halvek, TBoundLibrary::Sondel, TBoundLibrary::Tesmar}) {
    bool& isLoaded = loaded[static_cast<int>(library)];
    if (!isLoaded) continue;
    loader.Free(BoundLibraryFile(library));
    isLoaded = false;
  }
  // Pointers into a freed library must not be called; null entries send later calls to their
  // fallbacks.
  f = TBoundFunctions{};
}

// Turns the two message parameters into an event, reading the related details straight away
// through the engine's methods, so that the receiver gets copies and not library buffers.
TSipEvent TMySipEngine::Impl::ReadEvent(uintptr_t wParam, intptr_t lParam, TMySipEngine& engine) {
  TSipEvent event;
  // Only the low byte is the state, so a wParam of 0x105 is read as state 5.
  event.state = static_cast<TSipNotifyState>(wParam & 0xFF);
  event.handle = reinterpret_cast<void*>(lParam);
  void* handle = event.handle;
  // Application data carries the port's user value, not a transaction.
  if (handle == nullptr || event.state == TSipNotifyState::AppUdpDataAvailable) {
    if (event.state == TSipNotifyState::AppUdpDataAvailable) {
      std::string sender;
      // Reads until an empty text comes back, so one notification can deliver several datagrams.
      for (std::string datagram = engine.ReadApplicationMessage(&sender); !datagram.empty();
           datagram = engine.ReadApplicationMessage(&sender)) {
        event.datagrams.push_back(std::move(datagram));
        // Appended together with the datagram, so equal indexes in the two lists belong together.
        // An unknown sender is stored as an empty string to keep them aligned.
        event.datagramSenders.push_back(sender);
      }
    }
    return event;
  }
  event.account = engine.GetAccountHandle(handle);
  // The line is the number stored earlier with SetTransactionUserData.
  event.line = engine.GetTransactionUserData(handle);
  event.statusCode = engine.GetLastStatusCode(handle);
  event.statusMessage = engine.GetLastStatusMessage(handle);
  // The header is fetched for codes from 300 up: 404 reads it, while 200 leaves the field
  // untouched.
  if (event.statusCode >= 300) event.statusHeader = engine.GetLastStatusMessageHeader(handle);
  switch (event.state) {
    case TSipNotifyState::IncomingCall: event.remoteTarget = engine.GetRemoteTarget(handle); break;
    case TSipNotifyState::AccessUrlReceived: event.accessUrl = engine.GetTransactionAccessURL(handle); break;
    case TSipNotifyState::Info: event.infoAddress = engine.GetInfoMessage(handle); break;
    case TSipNotifyState::Notification:
    case TSipNotifyState::UserMessage: {
      // Bounded: the library queues a limited number per transaction.
      auto takeAll = [&](bool (TMySipEngine::*take)(void*, std::string*, std::string*)) {
        for (int i = 0; i < 1000; ++i) {
          TSipMessage message;
          // Each successful take also removes the message from the library's queue, so the next
          // round sees the following one.
          if (!(engine.*take)(handle, &message.header, &message.body)) break;
          event.messages.push_back(std::move(message));
        }
      };
      // The SIP stack queues a received MESSAGE where it queues NOTIFYs; a
      // MESSAGE's own transaction holds nothing else, so both are read.
      if (event.state == TSipNotifyState::UserMessage) takeAll(&TMySipEngine::GetUserMessage);
      // Runs for both states. For a user message, the texts from the user queue therefore come
      // first in the event's list.
      takeAll(&TMySipEngine::GetNotifyMessage);
      break;
    }
    default: break;
  }
  return event;
}

void TMySipEngine::Impl::WndProc(foundation::TMyWindowMessage& message, TMySipEngine& engine) {
  // A result of 1 marks the message as handled; the default case sets it back to 0 for numbers not
  // known here.
  message.result = 1;
  switch (message.msg) {
    case kMsgSipNotify: {
      Log(foundation::TLogSystem::kMessage, "WIN MSG RECEIVED: Msg=" + Hex(message.msg) +
                                                " WParam=" + Hex(message.wParam) +
                                                " LParam=" + Hex(static_cast<uintptr_t>(message.lParam)));
      if (!bound) return;
      Log(foundation::TLogSystem::kMessage, "WIN MSG RECEIVED FROM SIP ENGINE");
      // The event is complete before the program hears of it, so its handler does not depend on
      // what the library reports afterwards.
      const TSipEvent event = ReadEvent(message.wParam, message.lParam, engine);
      Log(foundation::TLogSystem::kMessage,
          "======================================== " + std::to_string(event.statusCode));
      if (onEvent) onEvent(event);
      return;
    }
    case kMsgPlaybackDone: {
      // Taken out of the registry, so the function runs at most once. It is removed before it is
      // called, which lets it start another playback on the same call without losing the new
      // registration.
      const auto found = Registry().FindId(message.wParam, true);
      if (found && found->done) found->done();
      return;
    }
    case kMsgAudioLevels: {
      // Left in the registry, since further readings will come. A message queued before the
      // callback was changed or switched off finds no entry.
      const auto found = Registry().FindId(message.wParam, false);
      const auto packed = static_cast<uint64_t>(message.lParam);
      if (found && found->levels) {
        // Undoes PackLevels: 0x300000005 gives 3 and 5, and the cast from uint32_t to int32_t
        // brings negative levels back.
        found->levels(static_cast<int32_t>(static_cast<uint32_t>(packed >> 32)),
                      static_cast<int32_t>(static_cast<uint32_t>(packed)));
      }
      return;
    }
    default: message.result = 0; return;
  }
}

TMySipEngine::TMySipEngine(TLibraryLoader& loader, std::function<void(const TSipEvent&)> onEvent)
    : m_impl(std::make_unique<Impl>(loader, std::move(onEvent))) {
  Log(foundation::TLogSystem::kMessage, "SipEngine - Create");
  // A failed binding does not throw: the object stays usable, its methods give fallbacks, and
  // IsBound tells the caller.
  m_impl->bound = m_impl->BindLibraries();
  if (m_impl->bound) {
    // The handler captures this, so the engine object must stay at its address until the window is
    // deallocated in the destructor.
    m_impl->window = foundation::AllocateUtilWindow(
        "SipEngine", [this](foundation::TMyWindowMessage& message) { m_impl->WndProc(message, *this); });
  }
  // Comes after the allocation because the library needs the window's handle. When binding failed,
  // the export is null and nothing happens.
  SetNotificationMessage(m_impl->window, kMsgSipNotify);
}

TMySipEngine::~TMySipEngine() {
  Log(foundation::TLogSystem::kMessage, "SipEngine - Destroy");
  // First of all the library is told to stop notifying the window, while the export is still
  // bound.
  SetNotificationMessage(0, 0);
  // Nothing registered through this binding runs from here on.
  Registry().DropOwner(m_impl.get());
  // This and Shutdown call into the library, so both must come before FreeLibraries, which clears
  // the table.
  DisableAudioLevelsCallback();
  Shutdown();
  m_impl->FreeLibraries();
  // Given back last, so that the window exists for as long as the libraries are loaded.
  if (m_impl->window != 0) foundation::DeallocateUtilWindow(m_impl->window);
  m_impl->window = 0;
}

bool TMySipEngine::IsBound() const { return m_impl->bound; }

// Takes effect in GetInfoMessage, and only when both texts are non-empty, so an empty replacement
// switches the exchange off instead of deleting the found text.
void TMySipEngine::SetInfoMessageReplace(const std::string& search, const std::string& replace) {
  m_impl->infoSearch = search;
  m_impl->infoReplace = replace;
}

// ---- Accounts and subscriptions ----

void* TMySipEngine::CreateAccount(const TNewAccount& a) {
  const auto fn = m_impl->f.sipCreateAccount;
  if (fn == nullptr) return nullptr;
  // Only an empty authUser is passed as null; the other texts go over as they are, even when
  // empty. The pointers are valid just for the length of this call.
  return fn(a.registrar.c_str(), a.port.c_str(), a.user.c_str(), a.password.c_str(), a.realm.c_str(), a.alias.c_str(),
            NullIfEmpty(a.authUser), reinterpret_cast<uintptr_t>(a.userData), a.audioRanking.c_str(),
            a.videoRanking.c_str());
}

bool TMySipEngine::DeleteAccount(void* account) {
  return CallOr(m_impl->f.sipDeleteAccount, false, account);
}

void* TMySipEngine::RegisterAccount(void* account) {
  return CallOr(m_impl->f.sipRegisterAccount, static_cast<void*>(nullptr), account);
}

bool TMySipEngine::UnregisterAccount(void* account) {
  return CallOr(m_impl->f.sipUnregisterAccount, false, account);
}

bool TMySipEngine::IsValidAccountHandle(void* account) {
  return CallOr(m_impl->f.sipIsValidAccountHandle, false, account);
}

void* TMySipEngine::GetAccountHandle(void* transaction) {
  return CallOr(m_impl->f.sipGetAccountHandle, static_cast<void*>(nullptr), transaction);
}

std::string TMySipEngine::GetAccountParam(void* account, TAccountParam id) {
  return TextOr(m_impl->f.sipGetAccountParam, account, uint32_t(id));
}

int TMySipEngine::GetAccountParamInt(void* account, TAccountParam id) {
  const auto value = ParseInteger(GetAccountParam(account, id));
  // Parsed as long long and then checked, so "2147483648" gives 0 and not a wrapped negative
  // number. Empty or non-numeric text gives 0 too, so the caller cannot tell these from a stored
  // 0.
  if (!value || *value < INT32_MIN || *value > INT32_MAX) return 0;
  return static_cast<int>(*value);
}

SIPAccountState TMySipEngine::GetAccountState(void* account) {
  return CallOr(m_impl->f.sipGetAccountState, SIP_ACCOUNT_STATE_INVALID, account);
}

bool TMySipEngine::SetAccountParam(void* account, TAccountParam id, const std::string& text) {
  return CallOr(m_impl->f.sipSetAccountParam, false, account, uint32_t(id), text.c_str());
}

bool TMySipEngine::SetAccountParamBool(void* account, TAccountParam id, bool value) {
  // Account parameters are set as text, so the flag is written as a digit.
  return SetAccountParam(account, id, value ? "1" : "0");
}

bool TMySipEngine::SetAccountParamInt(void* account, TAccountParam id, int value) {
  return SetAccountParam(account, id, std::to_string(value));
}

bool TMySipEngine::SetAccountDTMFHandling(void* account, bool automatic, bool outOfBand, bool inBand,
                                          bool fourth) {
  return CallOr(m_impl->f.sipSetAccountDTMFHandling, false, account, automatic, outOfBand, inBand, fourth);
}

uint32_t TMySipEngine::ResolveRegistrarAddrAndPort(void* account) {
  return CallOr(m_impl->f.sipResolveRegistrarAddrAndPort, uint32_t{0}, account);
}

bool TMySipEngine::SetAccountRegistrarBySrv(void* account, bool bySrv) {
  return CallOr(m_impl->f.sipSetAccountRegistrarBySrv, false, account, bySrv);
}

std::string TMySipEngine::AccountRegistrarInUse(void* account) {
  const char* text = CallOr(m_impl->f.sipGetAccountRegistrarInUse, static_cast<const char*>(nullptr), account);
  return text ? std::string(text) : std::string();
}

bool TMySipEngine::Subscribe(void* account, int expires, const std::string& event, const std::string& target,
                             const std::string& accept, const std::string& supported, const std::string& further) {
  // Texts left empty reach the library as null and not as empty strings.
  return CallOr(m_impl->f.sipSubscribe, false, account, expires, NullIfEmpty(event), NullIfEmpty(target), NullIfEmpty(accept),
                             NullIfEmpty(supported), NullIfEmpty(further));
}

// ---- Calls ----

void* TMySipEngine::CreateCall(void* account, const std::string& target, bool audio, bool video, bool anonymous) {
  return CallOr(m_impl->f.sipCreateCall, static_cast<void*>(nullptr), account, target.c_str(), audio, video, anonymous);
}

bool TMySipEngine::AcceptCall(void* call) {
  return CallOr(m_impl->f.sipAcceptCall, false, call);
}

bool TMySipEngine::RejectCall(void* call, TReject how) {
  // Reports success without telling the library anything, so the call is not rejected there.
  if (how == TReject::Ignore) return true;
  return CallOr(m_impl->f.sipRejectCall, false, call);
}

bool TMySipEngine::HangupCall(void* call) {
  return CallOr(m_impl->f.sipHangupCall, false, call);
}

bool TMySipEngine::HoldCall(void* call) {
  return CallOr(m_impl->f.sipHoldCall, false, call, nullptr, 0);
}

bool TMySipEngine::UnholdCall(void* call) {
  return CallOr(m_impl->f.sipUnholdCall, false, call);
}

bool TMySipEngine::TransferCall(void* call, const std::string& target) {
  return CallOr(m_impl->f.sipTransferCall, false, call, target.c_str());
}

bool TMySipEngine::TransferCallEx(void* call, void* consultation) {
  return CallOr(m_impl->f.sipTransferCallEx, false, call, consultation);
}

bool TMySipEngine::SendDTMF(void* call, char digit) {
  return CallOr(m_impl->f.sipSendDTMF, false, call, digit);
}

bool TMySipEngine::SendSessionPing(void* call) {
  return CallOr(m_impl->f.sipSendSessionPing, false, call);
}

bool TMySipEngine::DetachAudioLine(void* call, bool detach) {
  return CallOr(m_impl->f.sipDetachAudioLine, false, call, detach);
}

bool TMySipEngine::SetAudioPlaybackBuffer(void* call, const uint8_t* sound, uint32_t length, int micPercent,
                                          int speakerPercent, int repeat, std::function<void()> done) {
  const auto fn = m_impl->f.sipSetAudioPlaybackBuffer;
  if (fn == nullptr) return false;
  if (!done) {
    // Dropped before the new sound starts, so the end of an earlier one can no longer run its
    // function.
    Registry().Drop(TCallbackKind::PlaybackDone, call);
    return fn(call, sound, length, micPercent, speakerPercent, repeat, nullptr);
  }
  // Registered before the library can report the end.
  TRegistration registration;
  registration.owner = m_impl.get();
  registration.window = m_impl->window;
  registration.done = std::move(done);
  // The id is kept for the failure case below, where dropping by key alone could remove a newer
  // registration.
  const uint64_t id = Registry().Set(TCallbackKind::PlaybackDone, call, std::move(registration));
  const bool ok = fn(call, sound, length, micPercent, speakerPercent, repeat, &PlaybackDoneTrampoline);
  if (!ok) Registry().DropId(TCallbackKind::PlaybackDone, call, id);
  return ok;
}

namespace {

// Hands the call's hook to the library: the trampoline with function
// registered under the call, or none (and the registration dropped).
template <class Export, class Trampoline, class Function>
bool SetCallHook(Export fn, void* call, TCallbackKind kind, Trampoline trampoline, Function function,
                 Function TRegistration::*slot, const void* owner) {
  // Checked before the registry is touched, so an unbound export leaves no entry behind.
  if (fn == nullptr) return false;
  if (!function) {
    // Unhooks in the library first and then drops the entry. A callback arriving in between still
    // finds its function, and a later one finds nothing and returns.
    const bool ok = fn(call, nullptr);
    Registry().Drop(kind, call);
    return ok;
  }
  TRegistration registration;
  registration.owner = owner;
  // The member pointer chooses which function slot to fill, so one template serves both the sound
  // and the picture hook. No window is set, because these functions run directly in the
  // trampoline.
  registration.*slot = std::move(function);
  // Stored before the library is given the trampoline, so that the very first packet already finds
  // its function.
  const uint64_t id = Registry().Set(kind, call, std::move(registration));
  const bool ok = fn(call, trampoline);
  if (!ok) Registry().DropId(kind, call, id);
  return ok;
}

}  // namespace

bool TMySipEngine::SetLineRecordCallback(void* call, std::function<void(const uint8_t*, uint32_t)> record) {
  return SetCallHook(m_impl->f.sipSetLineRecordCallback, call, TCallbackKind::LineRecord, &LineRecordTrampoline,
                     TRecordFunction(std::move(record)), &TRegistration::record, m_impl.get());
}

bool TMySipEngine::SetVideoRecordCallback(
    void* call, std::function<void(const TesmarBitmapInfo&, const uint8_t*, uint32_t)> picture) {
  return SetCallHook(m_impl->f.sipSetVideoRecordCallback, call, TCallbackKind::VideoRecord, &VideoRecordTrampoline,
                     TPictureFunction(std::move(picture)), &TRegistration::picture, m_impl.get());
}

// Entries are keyed by the handle's address, so one left behind could be found by a later call
// with the same address. The library is not told: a trampoline it still calls for this handle
// finds nothing and returns.
void TMySipEngine::ForgetCallCallbacks(void* call) {
  for (TCallbackKind kind : {TCallbackKind::PlaybackDone, TCallbackKind::LineRecord, TCallbackKind::VideoRecord}) {
    Registry().Drop(kind, call);
  }
}

bool TMySipEngine::SetVideoStreamData(void* call, const TesmarBitmapInfo& format, const uint8_t* bits,
                                      uint32_t length) {
  return CallOr(m_impl->f.sipSetVideoStreamData, false, call, format, bits, length);
}

bool TMySipEngine::ResetVideoStreamEncoder(void* call) {
  return CallOr(m_impl->f.sipResetVideoStreamEncoder, false, call);
}

bool TMySipEngine::IsValidHandle(void* transaction) {
  return CallOr(m_impl->f.sipIsValidHandle, false, transaction);
}

bool TMySipEngine::IsAudioCall(void* call) {
  return CallOr(m_impl->f.sipIsAudioCall, false, call);
}

bool TMySipEngine::IsVideoCall(void* call) {
  return CallOr(m_impl->f.sipIsVideoCall, false, call);
}

int TMySipEngine::GetKVCodecID(void* call) {
  // Gives -99 while the export is not bound.
  return CallOr(m_impl->f.sipGetKVCodecID, -99, call);
}

bool TMySipEngine::SetTransactionUserData(void* transaction, int32_t value) {
  // Kept as 32 bits, so a negative line number reads back as itself.
  return CallOr(m_impl->f.sipSetTransactionUserData, false, transaction, uintptr_t{static_cast<uint32_t>(value)});
}

int32_t TMySipEngine::GetTransactionUserData(void* transaction) {
  // The reverse of the setter: -1 was stored as 4294967295, and dropping to 32 bits and casting to
  // signed gives -1 again. Without a bound export the result is 0.
  return static_cast<int32_t>(static_cast<uint32_t>(CallOr(m_impl->f.sipGetTransactionUserData, uintptr_t{0}, transaction)));
}

std::string TMySipEngine::GetRemoteTarget(void* transaction) {
  return TextOr(m_impl->f.sipGetRemoteTarget, transaction);
}

int TMySipEngine::GetLastStatusCode(void* transaction) {
  return CallOr(m_impl->f.sipGetLastStatusCode, 0, transaction);
}

std::string TMySipEngine::GetLastStatusMessage(void* transaction) {
  return TextOr(m_impl->f.sipGetLastStatusMessage, transaction);
}

std::string TMySipEngine::GetLastStatusMessageHeader(void* transaction) {
  return TextOr(m_impl->f.sipGetLastStatusMessageHeader, transaction);
}

std::string TMySipEngine::GetTransactionAccessURL(void* transaction) {
  return TextOr(m_impl->f.sipGetTransactionAccessURL, transaction);
}

// Cuts the address out of the message body by plain text search, without parsing XML. A body
// containing <sipUri value="sip:100@host"/> gives sip:100@host.
std::string TMySipEngine::GetInfoMessage(void* transaction) {
  const auto fn = m_impl->f.sipGetInfoMessage;
  if (fn == nullptr) return std::string();
  const std::string body = Copy(fn(transaction));
  static constexpr std::string_view kMarker = "<sipUri value=\"";
  const size_t at = body.find(kMarker);
  // The marker must match exactly, including case and its single space; otherwise the result is
  // empty.
  if (at == std::string::npos) return std::string();
  const size_t start = at + kMarker.size();
  const size_t end = body.find('"', start);
  // Without a closing quote, the rest of the body is taken as the address.
  std::string address = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (!m_impl->infoSearch.empty() && !m_impl->infoReplace.empty()) {
    // Goes through QString for its case-insensitive replace, which changes each occurrence and not
    // just the first. The text is treated as UTF-8 in both directions.
    address = QString::fromStdString(address)
                  .replace(QString::fromStdString(m_impl->infoSearch), QString::fromStdString(m_impl->infoReplace),
                           Qt::CaseInsensitive)
                  .toStdString();
  }
  return address;
}

namespace {

// Reads the front queued message, then takes it off the queue.
template <class Get, class Remove>
bool TakeQueuedMessage(Get get, Remove remove, void* transaction, std::string* header, std::string* body,
                       const char* what) {
  std::string h, b;
  bool ok = false;
  if (get != nullptr) {
    try {
      const char* headerText = nullptr;
      const char* bodyText = nullptr;
      ok = get(transaction, &headerText, &bodyText);
      if (ok) {
        // Copied before the removal below, after which the library's text pointers should no
        // longer be relied on.
        h = Copy(headerText);
        b = Copy(bodyText);
      }
      // Runs even when get reported false, so a front message that could not be read is taken off
      // as well.
      if (remove != nullptr) remove(transaction);
    } catch (const std::exception& e) {
      Log(foundation::TLogSystem::kError, std::string(what) + ": \"" + e.what() + "\"");
    }
  }
  // The outputs are written on failure too, so the caller does not go on with text from an earlier
  // message.
  if (header != nullptr) *header = std::move(h);
  if (body != nullptr) *body = std::move(b);
  return ok;
}

}  // namespace

bool TMySipEngine::GetNotifyMessage(void* transaction, std::string* header, std::string* body) {
  return TakeQueuedMessage(m_impl->f.sipGetNotifyMessage, m_impl->f.sipRemoveNotifyMessage, transaction, header,
                           body, "GetNotifyMessage");
}

bool TMySipEngine::GetUserMessage(void* transaction, std::string* header, std::string* body) {
  return TakeQueuedMessage(m_impl->f.sipGetUserMessage, m_impl->f.sipRemoveUserMessage, transaction, header, body,
                           "GetUserMessage");
}

bool TMySipEngine::RemoveNotifyMessage(void* transaction) {
  // GetNotifyMessage already removes what it reads, so calling this after it takes a further
  // message off the queue.
  return CallOr(m_impl->f.sipRemoveNotifyMessage, false, transaction);
}

bool TMySipEngine::RemoveUserMessage(void* transaction) {
  return CallOr(m_impl->f.sipRemoveUserMessage, false, transaction);
}

// ---- Library settings and application datagrams ----

void TMySipEngine::SetNotificationMessage(uintptr_t window, uint32_t message) {
  CallIfBound(m_impl->f.sipSetNotificationMessage, window, message);
}

void TMySipEngine::SetUserAgent(const std::string& agent) {
  CallIfBound(m_impl->f.sipSetUserAgent, agent.c_str());
}

bool TMySipEngine::SetStunServerAddress(const std::string& address) {
  return CallOr(m_impl->f.sipSetStunServerAddress, false, address.c_str());
}

std::string TMySipEngine::StunResult() {
  const char* text = CallOr(m_impl->f.sipGetStunResult, static_cast<const char*>(nullptr));
  return text ? std::string(text) : std::string();
}

bool TMySipEngine::SetLocalSIPPort(int port) {
  const auto fn = m_impl->f.sipSetLocalSIPPort;
  if (fn == nullptr) return false;
  // Tested after the binding check, so an unbound export returns false without this log line.
  if (!ValidPort(port)) {
    Log(foundation::TLogSystem::kError, "SetLocalSIPPort: port " + std::to_string(port) + " out of range");
    return false;
  }
  return fn(std::to_string(port).c_str());
}

bool TMySipEngine::SetLocalRTPPort(int audioPort, int videoPort) {
  const auto fn = m_impl->f.sipSetLocalRTPPort;
  if (fn == nullptr) return false;
  // Both ports are checked before the library is called, so one bad number leaves the other unset
  // as well.
  if (!ValidPort(audioPort) || !ValidPort(videoPort)) {
    Log(foundation::TLogSystem::kError, "SetLocalRTPPort: ports " + std::to_string(audioPort) + ", " +
                                            std::to_string(videoPort) + " out of range");
    return false;
  }
  return fn(std::to_string(audioPort).c_str(), std::to_string(videoPort).c_str());
}

void TMySipEngine::Shutdown() {
  CallIfBound(m_impl->f.sipShutdown);
}

bool TMySipEngine::SetApplicationPort(uint16_t port, uint32_t userValue) {
  return CallOr(m_impl->f.sipSetApplicationPort, false, port, userValue);
}

bool TMySipEngine::SendApplicationMessage(const std::string& host, uint16_t port, const std::string& data) {
  // The length goes along with the pointer, so zero bytes within the data do not shorten what is
  // handed over.
  return CallOr(m_impl->f.sipSendApplicationMessage, false, host.c_str(), port, data.c_str(), static_cast<uint32_t>(data.size()));
}

std::string TMySipEngine::ReadApplicationMessage(std::string* sender) {
  // Cleared before anything can fail, so a sender from an earlier read does not remain.
  if (sender) sender->clear();
  const auto fn = m_impl->f.sipReadApplicationMessage;
  if (fn == nullptr) return std::string();
  uint32_t length = 0;
  const char* data = fn(&length);
  // The empty string stands for "nothing there", and the loop in ReadEvent relies on it to end.
  if (data == nullptr || length == 0) return std::string();
  // Copied by length, so zero bytes survive, and before the sender is asked for, since that is
  // another call into the library.
  std::string text(data, length);
  // Filled with zeros so that it is a valid string from the start. The port is received because
  // the export wants a place for it, but just the host is passed on.
  char host[64] = {};
  uint16_t port = 0;
  if (sender && m_impl->f.sipGetApplicationMessageSender &&
      m_impl->f.sipGetApplicationMessageSender(host, sizeof host, &port))
    *sender = host;
  return text;
}

// ---- Audio devices ----

bool TMySipEngine::AudioSetInputAudioDeviceID(uint32_t id) {
  return CallOr(m_impl->f.sipAudioSetInputAudioDeviceID, false, id, true);
}

bool TMySipEngine::AudioSetOutputAudioDeviceID(uint32_t id) {
  return CallOr(m_impl->f.sipAudioSetOutputAudioDeviceID, false, id);
}

bool TMySipEngine::AudioSetSecondaryOutputAudioDeviceID(uint32_t id, bool on) {
  return CallOr(m_impl->f.sipAudioSetSecondaryOutputAudioDeviceID, false, id, on);
}

bool TMySipEngine::AudioSetMinLookAhead(uint32_t packets) {
  return CallOr(m_impl->f.sipAudioSetMinLookAhead, false, packets);
}

void TMySipEngine::SetAudioDeviceLevels(int inputPercent, int outputPercent) {
  CallIfBound(m_impl->f.sipSetAudioDeviceLevels, inputPercent, outputPercent);
}

void TMySipEngine::GetAudioLevels(int* input, int* output) {
  // Start at 0, which is what the caller gets while the export is not bound.
  int32_t in = 0, out = 0;
  CallIfBound(m_impl->f.sipGetAudioLevels, &in, &out);
  // Remembers the polled reading as already told, so the callback does not post the same levels
  // again.
  g_levelsTold.store(static_cast<uint64_t>(PackLevels(in, out)));
  if (input != nullptr) *input = in;
  if (output != nullptr) *output = out;
}

bool TMySipEngine::SetAudioLevelsCallback(std::function<void(int, int)> levels, uint32_t intervalMs) {
  const auto fn = m_impl->f.sipSetAudioLevelsCallback;
  if (fn == nullptr) return false;
  if (!levels) {
    DisableAudioLevelsCallback();
    // False also when the callback was switched off as asked; true means that one is now set.
    return false;
  }
  TRegistration registration;
  registration.owner = m_impl.get();
  registration.window = m_impl->window;
  registration.levels = std::move(levels);
  // Registered before the library is called, because the new id is the user value that the
  // trampoline compares.
  const uint64_t id = Registry().Set(TCallbackKind::AudioLevels, nullptr, std::move(registration));
  g_levelsTold.store(kNoLevelsTold);  // a new registration hears the first reading
  fn(&AudioLevelsTrampoline, intervalMs, static_cast<uintptr_t>(id));
  return true;
}

// A running total for the process that is not reset, so a caller compares two readings to see
// whether calls are still coming.
uint64_t TMySipEngine::AudioLevelsCallbackCalls() const { return g_levelsCalls.load(std::memory_order_relaxed); }

void TMySipEngine::DisableAudioLevelsCallback() {
  // The library is unhooked before the entry is dropped. Readings already posted then find no
  // entry in the message handler and are ignored.
  CallIfBound(m_impl->f.sipSetAudioLevelsCallback, nullptr, 0, 0);
  Registry().Drop(TCallbackKind::AudioLevels, nullptr);
}

bool TMySipEngine::SetAEC(uint32_t deviceId, bool on, int filter) {
  return CallOr(m_impl->f.sipAudioSetAEC, false, deviceId, on, filter);
}

void TMySipEngine::SetAECSuppression(int value) {
  CallIfBound(m_impl->f.sipAudioSetAECSuppression, value);
}

void TMySipEngine::SetAudioRecordCallback(std::function<void(const uint8_t*, uint32_t)> record) {
  const auto fn = m_impl->f.sipSetAudioRecordCallback;
  if (fn == nullptr) return;
  if (!record) {
    // Unhooked first, then dropped, so the function remains available until the library has been
    // told to stop.
    fn(nullptr);
    Registry().Drop(TCallbackKind::AudioRecord, nullptr);
    return;
  }
  TRegistration registration;
  registration.owner = m_impl.get();
  registration.record = std::move(record);
  // Stored before the hook is set, so the first block of sound finds its function. Setting it
  // again replaces the earlier one under the same null key.
  Registry().Set(TCallbackKind::AudioRecord, nullptr, std::move(registration));
  fn(&AudioRecordTrampoline);
}

// ---- Media ----

bool TMySipEngine::InitBitmapInfo(int videoFormat, TesmarBitmapInfo* info) {
  // A null target is refused here and never reaches the library.
  return info != nullptr && CallOr(m_impl->f.sipInitBitmapInfo, false, videoFormat, info);
}

bool TMySipEngine::SetVideoEncoderSettings(uint32_t bitRate) {
  return CallOr(m_impl->f.sipSetVideoEncoderSettings, false, bitRate);
}

bool TMySipEngine::SetAudioCodecAvailability(const std::string& answer) {
  return CallOr(m_impl->f.rtpSetAudioCodecAvailability, false, answer.c_str());
}

// Converts a blank-separated list by subtracting 1000 from each number and leaving out entries
// that do not qualify. "1000 -1008 1111 x" gives "0 111 ", with a blank after each number, the
// last one included.
std::string TMySipEngine::CodecRankingToKV(const std::string& ranking) {
  std::string result;
  size_t pos = 0;
  while (pos < ranking.size()) {
    // At the last entry the search finds no blank and gives npos, which min turns into the end of
    // the text. Two blanks in a row give an empty piece, which ParseInteger rejects.
    const size_t end = std::min(ranking.find_first_of(" \t", pos), ranking.size());
    const auto value = ParseInteger(std::string_view(ranking).substr(pos, end - pos));
    // Negative: listed but switched off; below 1000: no codec number.
    if (value && *value >= 1000 && *value - 1000 <= INT32_MAX) result += std::to_string(*value - 1000) + " ";
    // Steps over the blank; after the last entry this passes the end of the text and the loop
    // stops.
    pos = end + 1;
  }
  return result;
}

}  // namespace quorix::engine
