#include "tests/interop/linphone_fixture.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include "tests/interop/baresip_fixture.h"

extern char** environ;

namespace qxtest {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

bool LinphonePeer::available(std::string* why) {
  if (!findProgram("linphonec").empty()) return true;
  *why = "linphonec is not installed";
  return false;
}

bool LinphonePeer::startRegistered(KamailioRegistrar& registrar, const LinphoneOptions& o, std::string* error) {
  m_dir = makeTempDir("qx-linphone-");
  if (m_dir.empty()) {
    *error = "no temp dir";
    return false;
  }
  // Its call history database goes under its home; without the folder it
  // never gets as far as registering.
  std::error_code ec;
  std::filesystem::create_directories(m_dir + "/home/.local/share/linphone", ec);
  if (!writeToneWav(m_dir + "/tone.wav", o.toneHz, 120, error)) return false;
  const uint16_t sip = freeUdpPort();
  const uint16_t audio = freeUdpPortPair();
  const uint16_t video = freeUdpPortPair();
  const std::string registrarUri = "sip:" + std::string(KamailioRegistrar::kHost) + ":" +
                                   std::to_string(registrar.port());
  {
    std::ofstream rc(m_dir + "/linphonerc", std::ios::trunc);
    // No GRUU: the test's kamailio does not route to one, and its requests
    // inside a call would name it.
    rc << "[sip]\nsip_port=" << sip << "\nsip_tcp_port=0\nsip_tls_port=0\ndefault_proxy=0\nsupported=replaces\n"
       << "[rtp]\naudio_rtp_port=" << audio << "\nvideo_rtp_port=" << video << "\n"
       << "[proxy_0]\nreg_proxy=" << registrarUri << "\nreg_route=" << registrarUri << ";lr\n"
       << "reg_identity=sip:" << o.user << "@" << o.realm << "\nreg_expires=600\nreg_sendregister=1\n"
       << "[auth_info_0]\nusername=" << o.user << "\npasswd=" << o.password << "\nrealm=" << o.realm << "\n"
       << "[video]\nenabled=" << (o.video ? 1 : 0) << "\ncapture=0\ndisplay=0\nautomatically_initiate="
       << (o.video ? 1 : 0) << "\nautomatically_accept=" << (o.video ? 1 : 0) << "\n";
    if (!rc) {
      *error = "cannot write linphonerc";
      return false;
    }
  }
  ChildProcess::Options options;
  options.inputPipe = true;
  options.environment.emplace();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (!v.starts_with("HOME=") && !v.starts_with("DISPLAY=") && !v.starts_with("WAYLAND_DISPLAY=") &&
        !v.starts_with("XAUTHORITY="))
      options.environment->emplace_back(*e);
  }
  options.environment->push_back("HOME=" + m_dir + "/home");
  // No window: without DISPLAY its video output opens ":0" all the same,
  // which on a test machine is another test's Xvfb, and when that one ends
  // linphonec ends with it ("X connection to :0 broken"). An empty DISPLAY
  // opens nothing.
  options.environment->push_back("DISPLAY=");
  // Its log to a file of its own, line by line: on stdout it would wait in
  // a buffer, and a failure would show what it did seconds before.
  std::vector<std::string> argv = {findProgram("linphonec"), "-c", m_dir + "/linphonerc", "-d", "6",
                                   "-l", m_dir + "/linphonec-debug.log"};
  if (o.autoAnswer) argv.push_back("-a");
  if (o.video) argv.push_back("-V");
  options.logs = {{"linphonec log", m_dir + "/linphonec-debug.log"}};
  if (!m_process.start(argv, m_dir + "/linphonec.log", error, options)) return false;
  // Sound from and to files; only G.711 and G.729 (its recording is read
  // as 8 kHz, and a tone survives them whole): opus and both speex go.
  std::vector<std::string> lines = {"soundcard use files", "play " + m_dir + "/tone.wav",
                                    "record " + m_dir + "/heard.wav"};
  if (o.onlyCodecs.empty()) lines.insert(lines.end(), {"codec disable 0", "codec disable 1", "codec disable 2"});
  for (const std::string& line : lines) {
    if (!command(line)) {
      *error = "linphonec took no command";
      return false;
    }
  }
  if (!o.onlyCodecs.empty() && !keepOnlyCodecs(o.onlyCodecs, error)) return false;
  // Started on a busy machine, it may take a while: the wait ends as soon
  // as kamailio holds the binding.
  if (registrar.waitForBindings(o.user, 1, std::chrono::seconds(60))) return true;
  *error = o.user + " (linphonec) did not register";
  return false;
}

bool LinphonePeer::keepOnlyCodecs(const std::vector<std::string>& names, std::string* error) {
  // The list twice: once the second one starts, the first is whole. The
  // answers to commands are on its console, not in its log.
  const auto console = [&] { return readTextFile(m_dir + "/linphonec.log"); };
  const size_t from = console().size();
  const auto consoleFrom = [&] {
    const std::string text = console();
    return text.size() > from ? text.substr(from) : std::string();
  };
  if (!command("codec list") || !command("codec list")) {
    *error = "linphonec took no command";
    return false;
  }
  const std::regex row(R"(^ *(\d+): (.+) (enabled|disabled)\r?$)");
  std::vector<std::pair<int, std::string>> rows;
  const auto end = Clock::now() + milliseconds(60000);
  for (;;) {
    rows.clear();
    int starts = 0;
    std::istringstream in(consoleFrom());
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (!std::regex_match(line, m, row)) continue;
      const int index = std::stoi(m[1].str());
      if (index == 0) ++starts;
      if (starts == 1) rows.emplace_back(index, m[2].str());
    }
    if (starts >= 2) break;
    if (Clock::now() >= end) {
      *error = "linphonec listed no codecs:\n" + consoleFrom();
      return false;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  size_t kept = 0;
  for (const auto& [index, name] : rows) {
    const bool keep = std::find(names.begin(), names.end(), name) != names.end();
    kept += keep ? 1 : 0;
    if (!command((keep ? "codec enable " : "codec disable ") + std::to_string(index))) {
      *error = "linphonec took no command";
      return false;
    }
  }
  if (kept == names.size()) return true;
  *error = "linphonec lacks a codec asked for:\n" + consoleFrom();
  return false;
}

void LinphonePeer::stop() {
  if (!m_process.running()) return;
  command("quit");
  if (!m_process.wait(milliseconds(3000))) m_process.stop();
}

bool LinphonePeer::command(const std::string& line) { return m_process.writeInput(line + "\n"); }

std::string LinphonePeer::logText() const { return readTextFile(m_dir + "/linphonec-debug.log"); }

std::string LinphonePeer::logFrom(size_t from) const {
  const std::string log = logText();
  return log.size() > from ? log.substr(from) : std::string();
}

size_t LinphonePeer::callStates(const std::string& state) const {
  return occurrences(logText(), " to " + state + "\n");
}

bool LinphonePeer::waitCallState(const std::string& state, size_t n, milliseconds limit) const {
  const auto end = Clock::now() + limit;
  while (callStates(state) < n) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

bool LinphonePeer::receivedAudio(std::vector<int16_t>* samples, std::string* error) const {
  // It starts the file anew whenever its call's audio starts (a resume
  // too), and writes the header's fields only when it closes the file:
  // meanwhile the 44 bytes before the samples are zeros.
  const std::string path = m_dir + "/heard.wav";
  const std::string bytes = readTextFile(path);
  constexpr size_t kHeader = 44;
  if (bytes.size() <= kHeader) {
    *error = path + " holds no audio yet";
    return false;
  }
  std::vector<int16_t> now((bytes.size() - kHeader) / 2);
  std::memcpy(now.data(), bytes.data() + kHeader, now.size() * 2);
  // A file started anew: what the last one held stays in front.
  if (now.size() < m_last.size()) m_earlier.insert(m_earlier.end(), m_last.begin(), m_last.end());
  m_last = now;
  *samples = m_earlier;
  samples->insert(samples->end(), now.begin(), now.end());
  return true;
}

}  // namespace qxtest
