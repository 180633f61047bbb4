#include "shared/stun.h"

#include <cstring>

#include "platform/random.h"

namespace QX_SHARED_NS {

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kChangeRequest = 0x0003;
constexpr size_t kHeaderSize = 20;
constexpr size_t kIdOffset = 4;
constexpr uint8_t kFamilyIPv4 = 1;

uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void writeU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

std::array<uint8_t, kStunRequestSize> makeStunBindingRequest(StunTransactionId* id) {
  StunTransactionId fresh;
  qx::randomBytes(fresh.data(), fresh.size());
  if (id != nullptr) *id = fresh;

  std::array<uint8_t, kStunRequestSize> request{};
  writeU16(&request[0], kBindingRequest);
  writeU16(&request[2], 8);
  std::memcpy(&request[kIdOffset], fresh.data(), fresh.size());
  writeU16(&request[20], kChangeRequest);
  writeU16(&request[22], 4);
  // Bytes 24..27 stay 0: neither address nor port is to change.
  return request;
}

bool parseStunBindingAnswer(const uint8_t* data, size_t length, const StunTransactionId& id,
                            sockaddr_in* mapped) {
  if (data == nullptr || length < kHeaderSize) return false;
  if (readU16(data) != kBindingSuccess) return false;
  const size_t end = kHeaderSize + readU16(data + 2);
  if (end > length) return false;
  if (std::memcmp(data + kIdOffset, id.data(), id.size()) != 0) return false;

  size_t pos = kHeaderSize;
  while (end - pos >= 4) {
    const uint16_t type = readU16(data + pos);
    const size_t valueLength = readU16(data + pos + 2);
    const size_t valueStart = pos + 4;
    if (valueLength > end - valueStart) return false;
    if (type == kMappedAddress) {
      // The first one decides; a short or non-IPv4 one is no answer.
      const uint8_t* value = data + valueStart;
      if (valueLength < 8 || value[1] != kFamilyIPv4) return false;
      if (mapped != nullptr) {
        *mapped = sockaddr_in{};
        mapped->sin_family = AF_INET;
        std::memcpy(&mapped->sin_port, value + 2, 2);
        std::memcpy(&mapped->sin_addr.s_addr, value + 4, 4);
      }
      return true;
    }
    // Values are padded to 4 bytes; a last one may end the message unpadded.
    const size_t padded = (valueLength + 3) & ~static_cast<size_t>(3);
    pos = valueStart + (padded <= end - valueStart ? padded : valueLength);
  }
  return false;
}

}  // namespace QX_SHARED_NS
