// qxsdk: a client of the phone's programming interface, for scripts and as
// the reference peer of the tests.
//
//   qxsdk start <file>   the selected call is recorded into <file>; prints
//                        the answer: "<command> <result> <text>"
//   qxsdk stop           stops the recording; prints the answer
//   qxsdk listen [n]     takes the phone's notifications and prints each as
//                        "<event> <file>" (102 started, 103 stopped); ends
//                        after n of them, or when its input closes
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "quorix/foundation/ipc_channel.h"
#include "quorix/foundation/ipc_queue.h"

namespace fd = quorix::foundation;

namespace {

constexpr const char* kRequestChannel = "KESTRO-0D5ADC4E589B49D7B6FBBC531D11E35E";
constexpr const char* kNotifyChannel = "KESTRO-83401D7482444C368820BE78BE56855F";
constexpr size_t kRecord = 528;
constexpr size_t kText = 256;
constexpr size_t kResult = 524;
constexpr int kWaitMs = 2000;

int Ask(uint8_t command, const std::string& file) {
  std::array<uint8_t, kRecord> request{}, answer{};
  request[0] = command;
  fd::PutPackedText(request.data() + 1, kText, file);
  if (!fd::SendIpcRequest(kRequestChannel, request.data(), kRecord, answer.data(), kRecord, kWaitMs, fd::IpcFolder(),
                          kWaitMs)) {
    std::fprintf(stderr, "qxsdk: the phone did not answer\n");
    return 1;
  }
  std::printf("%d %d %s\n", answer[0], answer[kResult], fd::GetPackedText(answer.data() + 1, kText).c_str());
  return answer[kResult] == 1 ? 0 : 3;
}

int Listen(int count) {
  std::atomic<int> heard{0};
  fd::TMyIpcChannel channel(kNotifyChannel, 4088, [&](const uint8_t* r, uint32_t n, uint8_t*, uint32_t) {
    if (n != kRecord) return;
    std::printf("%d %s\n", r[0], fd::GetPackedText(r + 1, kText).c_str());
    std::fflush(stdout);
    ++heard;
  });
  if (!channel.IsActive()) {
    std::fprintf(stderr, "qxsdk: cannot listen: %s\n", channel.Fault().c_str());
    return 1;
  }
  std::printf("LISTENING\n");
  std::fflush(stdout);
  // Ends after count notifications, or when the input closes.
  std::atomic<bool> inputClosed{false};
  std::thread reader([&] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    inputClosed = true;
  });
  reader.detach();
  while (!inputClosed && (count <= 0 || heard < count)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "start" && argc == 3) return Ask(1, argv[2]);
  if (what == "stop") return Ask(2, "");
  if (what == "listen") return Listen(argc > 2 ? std::atoi(argv[2]) : 0);
  std::fprintf(stderr, "usage: qxsdk start <file> | qxsdk stop | qxsdk listen [n]\n");
  return 2;
}
