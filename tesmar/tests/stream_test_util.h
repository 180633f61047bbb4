#pragma once
// Helpers of the stream tests, which run streams without the worker.
#include <cstdint>
#include <vector>

#include "shared/udp_session.h"

namespace tesmar::streamtest {

// Takes everything the stream queued (running its process() first when it
// is registered with its session).
inline std::vector<std::vector<uint8_t>> drain(CUDPSession& session) {
  std::vector<std::vector<uint8_t>> out;
  sockaddr_in to{};
  uint8_t buffer[4096];
  size_t length = 0;
  while (session.getOutgoingData(to, buffer, sizeof buffer, length)) out.emplace_back(buffer, buffer + length);
  return out;
}

}  // namespace tesmar::streamtest
