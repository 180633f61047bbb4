#pragma once
// The base of the interop tests with real phones: kamailio on loopback, the
// SIP library loaded as the program loads it on the virtual sound card (its
// microphone playing a tone), and our account alice registered with digest.
// Test binaries that use it define QX_HALVEK_PATH.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "halvek/halvek.h"
#include "halvek/tests/sip_peer.h"
#include "platform/audio_device.h"
#include "platform/tests/audio_test_util.h"
#include "tests/interop/halvek_loader.h"
#include "tests/interop/kamailio_fixture.h"

namespace qxtest {

// How alice is set up before she registers. The defaults are the
// library's own: the account may use an external address, and no STUN
// server is asked.
struct AliceOptions {
  bool useExternalAddress = true;
  std::string stunServer;  // "host:port", empty for none
};

class AliceAtKamailio : public ::testing::Test {
 protected:
  static constexpr uint32_t kMessage = 0x8001;

  // Starts kamailio and the library, and registers alice; micHz is the tone
  // of our microphone. Call from SetUp after the skips.
  void startAlice(const char* dirPrefix, double micHz, const AliceOptions& options = AliceOptions()) {
    m_dir = makeTempDir(dirPrefix);
    ASSERT_FALSE(m_dir.empty());
    // Whole periods per second: the looped file has no click.
    std::vector<int16_t> tone(8000);
    for (size_t i = 0; i < tone.size(); ++i) {
      tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * micHz * static_cast<double>(i) / 8000.0));
    }
    ASSERT_TRUE(qx_audio_test::writeWav(m_dir + "/mic.wav", tone));
    // Read when the libraries open their devices.
    ::setenv(qx::kAudioBackendEnv, "virtual", 1);
    ::setenv(qx::kVirtualMicEnv, (m_dir + "/mic.wav").c_str(), 1);
    ::setenv(qx::kVirtualSpeakerEnv, speakerPath().c_str(), 1);
    ::unsetenv(qx::kVirtualRingEnv);

    std::string error;
    ASSERT_TRUE(kamailio.start(&error)) << error;
    ASSERT_TRUE(sip.load(QX_HALVEK_PATH, &error)) << error;
    sip.sipSetNotificationMessage(posts.window(), kMessage);
    sip.sipSetUserAgent("QuorixTest/1");
    if (!options.stunServer.empty()) {
      ASSERT_TRUE(sip.sipSetStunServerAddress(options.stunServer.c_str()));
    }
    const std::string port = std::to_string(kamailio.port());
    alice = sip.sipCreateAccount("127.0.0.1", port.c_str(), "alice", "secret", "example.test", "alice", nullptr, 7,
                                 "70 0", "");
    ASSERT_NE(alice, nullptr);
    if (!options.useExternalAddress) {
      ASSERT_TRUE(sip.sipSetAccountUseExternalAddress(alice, false));
    }
    ASSERT_NE(sip.sipRegisterAccount(alice), nullptr);
    ASSERT_NE(waitPost(SIP_NOTIFY_STATE_REGISTERED), 0) << "alice did not register";
  }

  // Shuts the library down first, so nothing of ours outlives the peers.
  void TearDown() override {
    if (sip.loaded()) sip.sipShutdown();
    stopPeers();
    if (HasFailure()) {
      std::cerr << "--- our notifications ---\n";
      for (const auto& p : posts.seen()) std::cerr << p.first << " " << std::hex << p.second << std::dec << "\n";
      std::cerr << "--- kamailio ---\n" << kamailio.logText() << "\n";
      dumpPeers();
    }
    if (!m_dir.empty() && std::getenv("QX_KEEP_TEST_DIRS") == nullptr) {
      std::error_code ignored;
      std::filesystem::remove_all(m_dir, ignored);
    }
  }
  virtual void stopPeers() {}
  virtual void dumpPeers() {}

  const std::string& dir() const { return m_dir; }
  std::string speakerPath() const { return m_dir + "/speaker.wav"; }
  intptr_t waitPost(int state, size_t n = 1, int timeoutMs = 10000, void* call = nullptr) {
    return posts.waitPost(state, n, timeoutMs, call);
  }
  std::vector<int> statesOf(void* call) { return posts.statesOf(call); }
  // Posts of any of these states so far, for any handle.
  size_t postsOf(std::initializer_list<int> states) {
    size_t n = 0;
    for (const auto& p : posts.seen()) n += std::count(states.begin(), states.end(), p.first);
    return n;
  }

  KamailioRegistrar kamailio;
  NotificationWindow posts;
  HalvekLibrary sip;
  void* alice = nullptr;

 private:
  std::string m_dir;
};

}  // namespace qxtest
