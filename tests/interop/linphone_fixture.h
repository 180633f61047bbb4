#pragma once
// linphonec (liblinphone's console phone) as the far end of real calls in
// the interop tests: one user agent in a temp directory, registered at the
// kamailio fixture, playing a tone from a WAV file and recording what it
// hears into another, driven by commands on its stdin. Its log (level 6,
// SIP messages included) is its output file.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/interop/kamailio_fixture.h"
#include "tests/interop/peer_process.h"

namespace qxtest {

struct LinphoneOptions {
  std::string user = "bob";
  std::string password = "secret2";
  std::string realm = "example.test";
  double toneHz = 700;  // what its microphone plays
  bool autoAnswer = true;
  // Video on without a camera or a display: its offers carry an m=video
  // line, which a resume offers disabled (port 0, a=inactive).
  bool video = false;
  // The only codecs it offers and takes, as its "codec list" names them
  // ("GSM (8000)"); empty: G.711 and G.729 and the others it enables.
  std::vector<std::string> onlyCodecs;
};

class LinphonePeer {
 public:
  LinphonePeer() = default;
  ~LinphonePeer() { stop(); }
  LinphonePeer(const LinphonePeer&) = delete;
  LinphonePeer& operator=(const LinphonePeer&) = delete;

  // linphonec is installed; else why not.
  static bool available(std::string* why);

  // Writes its configuration and tone, starts it on free ports with its
  // sound card on files and waits until registrar holds its binding.
  bool startRegistered(KamailioRegistrar& registrar, const LinphoneOptions& options, std::string* error);
  void stop();

  // One command line ("call sip:...", "answer", "pause", "resume",
  // "terminate").
  bool command(const std::string& line);
  // How often its log says so far that a call moved to state (e.g.
  // "LinphoneCallStreamsRunning", "LinphoneCallPaused").
  size_t callStates(const std::string& state) const;
  // Waits until the n-th such move, sleeping on the caller's thread (a test
  // running the program's event loop there polls callStates instead).
  bool waitCallState(const std::string& state, size_t n,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) const;
  std::string logText() const;
  pid_t pid() const { return m_process.pid(); }
  // The SIP messages of its log from byte `from` on.
  std::string logFrom(size_t from) const;

  // What it heard in its calls so far (8 kHz mono: the codecs it may use
  // are those of 8 kHz), false with the reason when there is nothing. It
  // starts its file anew with each start of a call's audio; the files read
  // before are kept in front, so what was read stays where it was.
  bool receivedAudio(std::vector<int16_t>* samples, std::string* error) const;

 private:
  // Enables the codecs named and disables every other one.
  bool keepOnlyCodecs(const std::vector<std::string>& names, std::string* error);

  std::string m_dir;
  ChildProcess m_process;
  mutable std::vector<int16_t> m_earlier;  // files started anew since
  mutable std::vector<int16_t> m_last;     // the current file at the last read
};

}  // namespace qxtest
