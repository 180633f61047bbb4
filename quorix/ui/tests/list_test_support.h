#pragma once
// Fixtures for the tests of the call, contact and recording lists: sound
// files, voice-message files as the answering machine writes them, and
// calls stored as a call's end stores them.
#include <gtest/gtest.h>
#include <utime.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/wav_file.h"
#include "quorix/engine/call_history_record.h"
#include "quorix/engine/engine_datasets.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/pmc_cipher.h"
#include "quorix/foundation/registry_tools.h"

namespace quorix::ui::test {

// A WAV image: PCM, mono, 16 bits, 8000 Hz, a tone.
inline std::vector<uint8_t> WavImage(size_t samples, double hz = 440, double amplitude = 3000) {
  std::vector<uint8_t> out(qx::kWavHeaderBytes + samples * 2);
  qx::makeWavHeader(uint32_t(samples * 2), out.data());
  for (size_t i = 0; i < samples; ++i) {
    const int16_t v = int16_t(amplitude * std::sin(2 * M_PI * hz * double(i) / 8000));
    out[qx::kWavHeaderBytes + 2 * i] = uint8_t(v & 0xFF);
    out[qx::kWavHeaderBytes + 2 * i + 1] = uint8_t((v >> 8) & 0xFF);
  }
  return out;
}

// A long sound kept small: 8-bit samples at 1000 Hz.
inline std::vector<uint8_t> SmallRateWav(uint32_t seconds) {
  const uint32_t data = seconds * 1000;
  std::vector<uint8_t> out(44 + data, 128);
  const auto le32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
  };
  const auto le16 = [&](size_t at, uint16_t v) {
    out[at] = uint8_t(v);
    out[at + 1] = uint8_t(v >> 8);
  };
  std::memcpy(out.data(), "RIFF", 4);
  le32(4, 36 + data);
  std::memcpy(out.data() + 8, "WAVEfmt ", 8);
  le32(16, 16);
  le16(20, 1);
  le16(22, 1);
  le32(24, 1000);
  le32(28, 1000);
  le16(32, 1);
  le16(34, 8);
  std::memcpy(out.data() + 36, "data", 4);
  le32(40, data);
  return out;
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A voice-message file: the program's enciphered store holding the binary
// value "WAV" (tag 3).
inline void WriteVoiceMessage(const std::string& path, const std::vector<uint8_t>& wav) {
  foundation::TMyRegistry store;
  foundation::TMemoryStream stream(wav);
  store.WriteBinaryData("WAV", stream);
  store.WriteValueTag("WAV", 3);
  ASSERT_TRUE(foundation::SaveRegistryFile(path, store, foundation::StoreKeyText(), foundation::kStoreFileMarker));
}

// Sets a file's modification time, seconds before now.
inline void SetAge(const std::string& path, int seconds) {
  const time_t t = time(nullptr) - seconds;
  const utimbuf times{t, t};
  ASSERT_EQ(utime(path.c_str(), &times), 0) << path;
}

inline foundation::TDateTime DaysAgo(double days, int h, int m, int s) {
  return std::floor(foundation::NowDateTime()) - days + (h * 3600 + m * 60 + s) / 86400.0;
}

// Stores an ended call as the call does: the history item (event 259), the
// voice message's two files when messageId is given, the table's record.
inline engine::TStoredCall StoreCall(engine::TEngineDatasets& data, const std::string& folder, bool outgoing,
                                     const std::string& remote, foundation::TDateTime created,
                                     foundation::TDateTime connected, foundation::TDateTime disconnected, int slot = 0,
                                     const std::string& messageId = "", const std::string& forwardUrl = "") {
  engine::TEndedCall call;
  call.outgoing = outgoing;
  call.reachedRingBack = true;
  call.created = created;
  call.connected = connected;
  call.disconnected = disconnected;
  call.localParty = "alice";
  call.remoteParty = remote;
  call.slot = slot;
  call.amMessageId = messageId;
  call.forwardUrl = forwardUrl;
  call.answeringMachineTook = !forwardUrl.empty() || !messageId.empty();
  engine::TSaveMessage save;
  if (!messageId.empty()) save = [](const std::string& file) { WriteVoiceMessage(file, WavImage(16000)); };
  const engine::TStoredCall stored = engine::StoreCallInHistory(data.HistoryList(), folder, call, save);
  data.AppendCall(stored);
  return stored;
}

}  // namespace quorix::ui::test
