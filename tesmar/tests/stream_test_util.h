#pragma once
// Helpers of the stream tests, which run streams without the worker.
#include <cstdint>
#include <vector>

#include "shared/udp_session.h"

namespace tesmar::streamtest {

// Takes everything the stream queued (running its process() first when it
// is registered with its session), and where each datagram goes when
// targets is given.
inline std::vector<std::vector<uint8_t>> drain(CUDPSession& session, std::vector<sockaddr_in>* targets = nullptr) {
  std::vector<std::vector<uint8_t>> out;
  sockaddr_in to{};
  uint8_t buffer[4096];
  size_t length = 0;
  while (session.getOutgoingData(to, buffer, sizeof buffer, length)) {
    out.emplace_back(buffer, buffer + length);
    if (targets != nullptr) targets->push_back(to);
  }
  return out;
}

}  // namespace tesmar::streamtest
