// Feeds arbitrary datagrams to the RTP parser and every codec's decoder, as
// any host that can reach our media port could send them, and checks that
// nothing is read or written outside its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tesmar/codec_state.h"
#include "tesmar/codec_table.h"
#include "tesmar/rtp_packet.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Every audio row of the codec table, so a codec added to it is fuzzed
// too, and G.722.1 at the other rate a peer's format parameters can choose
// (iLBC's decoder takes its frame size from the payload).
std::vector<std::unique_ptr<tesmar::CMediaDescription>>& rows() {
  static auto* all = [] {
    auto* list = new std::vector<std::unique_ptr<tesmar::CMediaDescription>>();
    const auto add = [list](int id, const char* formatParameters) {
      auto row = tesmar::createAudioDescription(id);
      check(row != nullptr);
      if (formatParameters != nullptr) {
        const std::string text = formatParameters;
        if (!tesmar::adoptFormatParameters(row.get(), &text)) return;
      }
      row->createCodecState();
      list->push_back(std::move(row));
    };
    for (int id : tesmar::audioCodecIds()) add(id, nullptr);
    constexpr int kG7221 = 11;
    add(kG7221, "bitrate=24000");
    return list;
  }();
  return *all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tesmar::CRTPPacket packet;
  if (!packet.parse(data, size)) return 0;
  size_t length = 0;
  const uint8_t* payload = packet.getPayload(&length);
  check(tesmar::CRTPPacket::kHeaderSize + packet.csrcBytes() + length <= size);
  // A copy of exactly the payload, so any read beyond it is caught.
  std::vector<uint8_t> exact(payload, payload + length);
  constexpr size_t kCapacity = 4096;
  std::vector<uint8_t> out(kCapacity + 16, 0xA5);
  for (auto& row : rows()) {
    tesmar::CCodecState* state = row->getCodecState();
    for (int pt : {row->payloadType, packet.payloadType()}) {
      const size_t n = state->decode(exact.data(), exact.size(), out.data(), kCapacity, pt);
      check(n <= kCapacity);
      for (size_t i = kCapacity; i < out.size(); ++i) check(out[i] == 0xA5);
    }
  }
  return 0;
}
