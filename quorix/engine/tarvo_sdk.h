#pragma once
// The programming interface: another program of the same user starts and
// stops call recording through a request channel, and hears of every
// recording that starts or stops through its own channel. Requests are
// carried out on the engine's thread; every send to the other program is
// bounded.
#include <QObject>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quorix/engine/engine_parts.h"
#include "quorix/foundation/ipc_queue.h"

namespace quorix::engine {

inline constexpr const char* kSdkRequestChannel = "KESTRO-0D5ADC4E589B49D7B6FBBC531D11E35E";
inline constexpr const char* kSdkNotifyChannel = "KESTRO-83401D7482444C368820BE78BE56855F";

// The one record of both channels, 528 bytes: command or event at 0, a
// length-prefixed text at 1 (256 bytes), the result at 524.
inline constexpr size_t kSdkRecordSize = 528;
inline constexpr size_t kSdkTextOffset = 1;
inline constexpr size_t kSdkTextWidth = 256;
inline constexpr size_t kSdkResultOffset = 524;
enum TSdkCommand : uint8_t { sdkStartRecording = 1, sdkStopRecording = 2 };
enum TSdkEvent : uint8_t { sdkRecordingStarted = 102, sdkRecordingStopped = 103 };
// The fixed text of a start answer (18 characters).
inline constexpr const char* kSdkStartInfo = "Recording by phone";

using TSdkRecord = std::array<uint8_t, kSdkRecordSize>;
TSdkRecord MakeSdkRecord(uint8_t command, const std::string& text);

struct TTarvoSdkContext {
  // \SDK\Enabled, read at every request.
  std::function<bool()> enabled;
  std::function<bool()> recording;
  // Records the selected line's call into that file (when allowed and a
  // call is there).
  std::function<void(const std::string& file)> startRecording;
  std::function<void()> stopRecording;
  // Where the channels' sockets are (tests); the user's runtime folder if
  // empty.
  std::string folder;

  template <class F>
  void ForEachHook(F&& f) const {
    f("enabled", bool(enabled));
    f("recording", bool(recording));
    f("startRecording", bool(startRecording));
    f("stopRecording", bool(stopRecording));
  }
};

// A QObject so that the engine's recorder signals reach it only while it
// lives.
class TTarvoSDK final : public QObject, public TEngineLink {
 public:
  // The longest the other program's answer or the engine's thread is
  // awaited.
  static constexpr int kSendLimitMs = 500;

  explicit TTarvoSDK(TTarvoSdkContext context);
  ~TTarvoSDK() override;

  // Its requests arrive as events of their own and are carried out at once.
  int64_t NextWorkMs(int64_t /*nowMs*/) const override { return kNoWork; }
  bool Installed() const;
  // The answer to one request (engine's thread); zeros unless both are 528
  // bytes and the interface is enabled.
  TSdkRecord ProcessRequest(const uint8_t* request, size_t length);
  // Events 102 and 103 to the listening program; false when none took it.
  bool NotifyRecordingStarted(const std::string& file);
  bool NotifyRecordingStopped(const std::string& file);

 private:
  bool Notify(uint8_t event, const std::string& file);
  std::string Folder() const;

  TTarvoSdkContext m_context;
  foundation::TProgramThreadGate m_gate;
  std::unique_ptr<foundation::TMyIpcChannel> m_channel;
};

}  // namespace quorix::engine
