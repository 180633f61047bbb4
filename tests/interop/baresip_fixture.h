#pragma once
// baresip 1.0 as the far end of real calls in the interop tests: one user
// agent in a temp directory, registered at the kamailio fixture, playing a
// tone from a WAV file, dumping what it decodes to a WAV file, and driven
// through its ctrl_tcp JSON interface.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/interop/kamailio_fixture.h"
#include "tests/interop/peer_process.h"

namespace qxtest {

struct BaresipOptions {
  std::string user = "bob";
  std::string password = "secret2";
  std::string realm = "example.test";
  std::string answerMode = "auto";  // manual, early or auto
  double toneHz = 700;              // what its microphone plays
  int silenceMs = 0;                // silence before the tone starts
  std::string contact;              // its only contact: the target of the message command
  int maxCalls = 4;                 // calls at a time; more are refused
  // Where received audio plays, "module,device". ALSA's null device takes
  // audio as fast as it comes, so its thread spins a core in every call;
  // an unpaired aubridge player is never driven and costs nothing.
  std::string player = "alsa,null";
  // Its microphone, "module,device"; empty: aufile playing the tone (and
  // silenceMs) from a WAV file.
  std::string source;
  // Dump each call's audio to WAV files (receivedAudio); off, no file is
  // written in a call.
  bool dumpAudio = true;
  // H.263 video at this size (empty: no video) from a moving test picture
  // (libavformat's lavfi testsrc); it decodes what it receives into its
  // fake display.
  std::string videoSize;
};

// One baresip event as ctrl_tcp sends it ({"event":true,"type":...}).
struct BaresipEvent {
  std::string type;
  std::string param;
  std::string json;
};

class BaresipPeer {
 public:
  BaresipPeer() = default;
  ~BaresipPeer();
  BaresipPeer(const BaresipPeer&) = delete;
  BaresipPeer& operator=(const BaresipPeer&) = delete;

  // baresip and the modules the tests load are installed; else why not.
  static bool available(std::string* why);
  // The modules of its video calls are installed too.
  static bool videoAvailable(std::string* why);

  // Writes config, accounts and the tone, starts baresip with its SIP trace
  // on and connects to ctrl_tcp. Registration runs on its own: wait for the
  // binding at the registrar.
  bool start(uint16_t registrarPort, const BaresipOptions& options, std::string* error);
  // start, then waits until registrar holds its binding.
  bool startRegistered(KamailioRegistrar& registrar, const BaresipOptions& options, std::string* error);
  // Asks baresip to quit (ending calls, closing dumps), then ends the group.
  void stop();

  // One long command; the response's data, or nullopt (error names why).
  std::optional<std::string> command(const std::string& name, const std::string& params = std::string(),
                                     std::string* error = nullptr,
                                     std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
  // The RTP packets its current call has received (its RTCP member's
  // "rcvd") and sent ("TX: packets") so far, as its audio_debug command
  // counts them; nullopt when it says nothing of them.
  struct RtpCounts {
    size_t received = 0;
    size_t sent = 0;
  };
  std::optional<RtpCounts> rtpCounts();
  // Waits until the n-th event of type (counted from the start) arrived.
  std::optional<BaresipEvent> waitEvent(const std::string& type, size_t n = 1,
                                        std::chrono::milliseconds limit = std::chrono::milliseconds(60000));
  // Events so far (reads what is waiting on the socket first).
  std::vector<BaresipEvent> events();
  // How many events of type arrived so far (reading the socket first, so
  // not const): for waits that must keep another event loop running.
  size_t eventCount(const std::string& type);

  const std::string& dir() const { return m_dir; }
  // Where it takes SIP on 127.0.0.1 (several peers run side by side).
  uint16_t sipPort() const { return m_sipPort; }
  pid_t pid() const { return m_process.pid(); }
  std::string logText() const;
  // The log from byte `from` on, once it holds needle or `limit` passed.
  std::string waitLog(size_t from, const std::string& needle,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) const;
  // The audio baresip decoded in its calls so far, all dumps joined in time
  // order; false with the reason when there is none.
  bool receivedAudio(std::vector<int16_t>* samples, std::string* error) const;

 private:
  enum class Launch { kRunning, kPortTaken, kFailed };
  // One start on freshly picked ports.
  Launch launchOnce(uint16_t registrarPort, const BaresipOptions& options, std::string* error);
  void pump(std::chrono::milliseconds wait);
  bool sendNetstring(const std::string& payload);

  std::string m_dir;
  uint16_t m_sipPort = 0;
  ChildProcess m_process;
  int m_fd = -1;
  std::string m_inbox;  // bytes of an incomplete netstring
  std::vector<BaresipEvent> m_events;
  std::vector<std::string> m_responses;
  int m_token = 0;
};

// A JSON string member's value (escapes resolved); nullopt when absent.
std::optional<std::string> jsonString(const std::string& json, const std::string& key);
// The samples of a WAV file of 8000 Hz mono 16-bit PCM, taking every byte
// after the data chunk's header (a writer still running has not fixed the
// sizes yet).
bool readGrowingWav(const std::string& path, std::vector<int16_t>* samples, std::string* error);
// `seconds` of a sine tone of `hz` at 8000 Hz mono 16-bit, amplitude 8000,
// as a WAV file.
// With silenceMs, that much silence comes first.
bool writeToneWav(const std::string& path, double hz, int seconds, std::string* error, int silenceMs = 0);

}  // namespace qxtest
