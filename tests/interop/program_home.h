#pragma once
// The quorix program as the tests and the benchmarks run it: its folders
// below one root as a user's home would hold them, the shipped settings
// with one account, and the program started offscreen on the virtual sound
// card with its log on.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/interop/peer_process.h"

namespace qxtest {

class ProgramHome {
 public:
  ProgramHome(std::string root, std::string program);
  std::string home(const std::string& name) const { return m_root + "/home/" + name; }

  // The shipped defaults, no set-up wizard, one account (alice/secret of
  // the test registrar's realm) at 127.0.0.1:port; `extra` is more
  // settings text in the same form ("[\\System]\nbool State_AA = true\n").
  bool writeSettings(uint16_t port, std::string* error, const std::string& extra = {}) const;

  // The account's server fields as a user fills them in.
  struct Account {
    std::string server;
    uint16_t port = 5060;
    std::string realm;
    bool useDNS = false;
  };
  // The same with this account (alice/secret) in place of the one above.
  bool writeSettings(const Account& account, std::string* error, const std::string& extra = {}) const;

  // The program on these folders: offscreen (or on the X server set by
  // useDisplay), the virtual card, its log on; `environment` adds to
  // (QUORIX_VIRTUAL_MIC=..., QUORIX_AUDIO_PROBE=...) or replaces what is
  // set (QUORIX_AUDIO=pulse).
  bool start(qxtest::ChildProcess& process, std::string* error, const std::vector<std::string>& environment = {}) const;

  // Later starts on this X display (":N") with the xcb platform, as a
  // user's desktop runs the program; empty: offscreen again.
  void useDisplay(std::string display) { m_display = std::move(display); }

  std::string log() const;
  std::string output() const;

  // The wall-clock time of the first log line holding text.
  std::optional<std::chrono::system_clock::time_point> logTime(const std::string& text) const;

 private:
  std::string m_root;
  std::string m_program;
  std::string m_display;
};

}  // namespace qxtest
