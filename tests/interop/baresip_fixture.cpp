/*
 * Runs a baresip process as the far end of SIP calls in tests and controls it over a loopback TCP
 * connection. start() fills a temporary directory with a tone, config, account and contacts, then
 * launches baresip and keeps the control socket in m_fd, which carries JSON framed as netstrings.
 * pump() reads that socket and sorts frames into m_responses, searched by command(), and m_events,
 * searched by waitEvent(), so neither loses what arrives while the other waits. No thread reads in
 * the background; messages move when one of these calls pumps. The WAV helpers write the tone and
 * read received audio back.
 */
#include "tests/interop/baresip_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/wav_file.h"

namespace qxtest {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char* const kModuleDirs[] = {"/usr/lib/baresip/modules", "/usr/lib/x86_64-linux-gnu/baresip/modules",
                                   "/usr/local/lib/baresip/modules"};
const char* const kModules[] = {"g711.so", "aufile.so", "alsa.so", "sndfile.so", "account.so",
                                "contact.so", "menu.so", "ctrl_tcp.so"};
// H.263 through libavcodec, a camera through libavformat (its fake camera
// shows a still picture), the fake display, and the snapshot filter that
// saves a received picture on request.
const char* const kVideoModules[] = {"avcodec.so", "avformat.so", "fakevideo.so", "snapshot.so"};

// Takes the first directory that holds a readable ctrl_tcp.so, so that module marks the
// installation in use. The other modules are then looked up in this one directory, which also
// becomes module_path in the config. Empty when no candidate matches.
std::string moduleDir() {
  for (const char* dir : kModuleDirs) {
    if (::access((std::string(dir) + "/ctrl_tcp.so").c_str(), R_OK) == 0) return dir;
  }
  return {};
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string jsonQuote(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    // Quotes and backslashes would end or distort the JSON string, so each gets a backslash in
    // front.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + '"';
}

// Little-endian, as RIFF stores numbers: the bytes 40 1F 00 00 give 0x1F40, or 8000. The top byte
// is widened to unsigned before the shift, since shifting it by 24 as an int could run into the
// sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

// A text search, not a JSON parser: it takes the first "key":" found anywhere, with no space
// around the colon, and unescapes up to the closing quote. A number or boolean value, a missing
// key or an unterminated string gives nullopt.
std::optional<std::string> jsonString(const std::string& json, const std::string& key) {
  const std::string needle = "\"" + key + "\":\"";
  const size_t at = json.find(needle);
  if (at == std::string::npos) return std::nullopt;
  std::string out;
  for (size_t i = at + needle.size(); i < json.size(); ++i) {
    const char c = json[i];
    if (c == '"') return out;
    if (c != '\\' || i + 1 >= json.size()) {
      out += c;
      continue;
    }
    const char e = json[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'u':
        // Only ASCII escapes are expected here.
        if (i + 4 < json.size()) {
          out += static_cast<char>(std::strtol(json.substr(i + 1, 4).c_str(), nullptr, 16));
          i += 4;
        }
        break;
      // Covers the escapes that stand for themselves, such as an escaped quote, backslash or
      // slash.
      default: out += e; break;
    }
  }
  return std::nullopt;
}

// Reads a WAV file that baresip may still be writing. It walks the chunks until it finds the
// samples and accepts 8000 Hz mono 16-bit alone, so callers can count 8 samples per millisecond.
bool readGrowingWav(const std::string& path, std::vector<int16_t>* samples, std::string* error) {
  samples->clear();
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    *error = path + ": no RIFF/WAVE header";
    return false;
  }
  bool formatOk = false;
  for (size_t at = 12; at + 8 <= b.size();) {
    const uint32_t size = le32(&b[at + 4]);
    if (std::memcmp(&b[at], "fmt ", 4) == 0 && at + 8 + 16 <= b.size()) {
      const uint8_t* f = &b[at + 8];
      formatOk = le16(f + 2) == 1 && le32(f + 4) == 8000 && le16(f + 14) == 16;
      if (!formatOk) {
        *error = path + ": not 8000 Hz mono 16-bit (" + std::to_string(le16(f + 2)) + " channels, " +
                 std::to_string(le32(f + 4)) + " Hz, " + std::to_string(le16(f + 14)) + " bits)";
        return false;
      }
    } else if (std::memcmp(&b[at], "data", 4) == 0) {
      if (!formatOk) {
        *error = path + ": data before fmt";
        return false;
      }
      // The chunk's own size field is ignored, because it may not be up to date while the file
      // grows; everything after the 8-byte chunk header counts as samples. An odd last byte, half
      // of a sample, is dropped by the division.
      const size_t n = (b.size() - at - 8) / 2;
      samples->resize(n);
      for (size_t i = 0; i < n; ++i) (*samples)[i] = static_cast<int16_t>(le16(&b[at + 8 + 2 * i]));
      return true;
    }
    // RIFF pads chunks to an even length and leaves the pad byte out of the size: a chunk of size
    // 17 takes 8 + 17 + 1 = 26 bytes.
    at += 8 + size + (size & 1);
  }
  *error = path + ": no data chunk";
  return false;
}

bool writeToneWav(const std::string& path, double hz, int seconds, std::string* error, int silenceMs) {
  // 8000 Hz means 8 samples per millisecond; a negative silence counts as none. With silenceMs 500
  // and 40 seconds the file has 4000 zero samples followed by 320000 of tone.
  const size_t silence = static_cast<size_t>(8 * std::max(silenceMs, 0));
  std::vector<int16_t> tone(silence + static_cast<size_t>(8000 * seconds));
  for (size_t i = silence; i < tone.size(); ++i) {
    // The phase counts from the end of the silence, so the tone starts at zero without a click.
    // The peak of 8000 stays well below the 16-bit limit of 32767.
    tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * static_cast<double>(i - silence) / 8000.0));
  }
  qx::WavWriter w;
  if (!w.create(path, error)) return false;
  if (!w.append(tone.data(), tone.size())) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

// ---- BaresipPeer ----

BaresipPeer::~BaresipPeer() {
  // The process has to end before its directory goes, as it keeps its log and audio dumps there.
  // Setting QX_KEEP_TEST_DIRS, to whatever value, leaves the directory for inspection.
  stop();
  if (!m_dir.empty() && std::getenv("QX_KEEP_TEST_DIRS") == nullptr) {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // destructor.
    std::filesystem::remove_all(m_dir, ec);
  }
}

bool BaresipPeer::available(std::string* why) {
  if (findProgram("baresip").empty()) {
    *why = "baresip is not installed";
    return false;
  }
  const std::string dir = moduleDir();
  if (dir.empty()) {
    *why = "baresip's ctrl_tcp module is not installed";
    return false;
  }
  for (const char* m : kModules) {
    if (::access((dir + "/" + m).c_str(), R_OK) != 0) {
      *why = std::string("baresip module ") + m + " is not installed";
      return false;
    }
  }
  return true;
}

bool BaresipPeer::videoAvailable(std::string* why) {
  if (!available(why)) return false;
  const std::string dir = moduleDir();
  for (const char* m : kVideoModules) {
    if (::access((dir + "/" + m).c_str(), R_OK) != 0) {
      *why = std::string("baresip module ") + m + " is not installed (package baresip-ffmpeg)";
      return false;
    }
  }
  return true;
}

// A running baresip has not necessarily registered yet, so this also waits up to 60 seconds for
// one binding of the user at the registrar. If none appears, the process keeps running until
// stop() or the destructor ends it.
bool BaresipPeer::startRegistered(KamailioRegistrar& registrar, const BaresipOptions& options, std::string* error) {
  if (!start(registrar.port(), options, error)) return false;
  if (registrar.waitForBindings(options.user, 1, std::chrono::seconds(60))) return true;
  *error = options.user + " did not register";
  return false;
}

bool BaresipPeer::start(uint16_t registrarPort, const BaresipOptions& o, std::string* error) {
  m_dir = makeTempDir("qx-baresip-");
  if (m_dir.empty()) {
    *error = std::string("mkdtemp failed: ") + std::strerror(errno);
    return false;
  }
  std::filesystem::create_directory(m_dir + "/dumps");

  // 40 s of tone: longer than any call here (aufile stops at the end of its file).
  if (!writeToneWav(m_dir + "/tone.wav", o.toneHz, 40, error, o.silenceMs)) {
    *error = "cannot write the tone: " + *error;
    return false;
  }

  // A port another test takes between the pick and baresip's bind makes
  // baresip give up at once; then other ports are picked.
  for (int attempt = 0;; ++attempt) {
    const Launch launch = launchOnce(registrarPort, o, error);
    // A taken port is the one outcome worth another try; success and other failures return at
    // once. Attempts run from 0 to 4, so there are at most five launches, and the last one's error
    // is what the caller sees.
    if (launch != Launch::kPortTaken) return launch == Launch::kRunning;
    if (attempt == 4) return false;
    m_process.stop(milliseconds(0));
  }
}

// One attempt with freshly picked ports: writes the config files, starts the process and waits
// until its control port accepts. The files are rewritten on each attempt because the ports are
// part of them.
BaresipPeer::Launch BaresipPeer::launchOnce(uint16_t registrarPort, const BaresipOptions& o, std::string* error) {
  // SIP on UDP, TCP and TLS (the next port); ctrl_tcp on another.
  const uint16_t sipPort = freeSipPorts();
  uint16_t ctrlPort = freeTcpPort();
  // The control port must differ from both the SIP port and the one above it, which TLS uses. With
  // SIP on 40000, a pick of 40000 or 40001 is drawn again, up to 20 times, and the check below
  // catches a pick that still collides.
  for (int i = 0; i < 20 && (ctrlPort == sipPort || ctrlPort == sipPort + 1); ++i) ctrlPort = freeTcpPort();
  m_sipPort = sipPort;
  if (sipPort == 0 || ctrlPort == 0 || ctrlPort == sipPort || ctrlPort == sipPort + 1) {
    *error = "no free port on 127.0.0.1";
    return Launch::kFailed;
  }
  // RTP among the ports bound to 0, away from the ports tests pick.
  const auto [rtpFirst, rtpLast] = ephemeralPorts();
  std::ostringstream config;
  config << "module_path " << moduleDir() << "\n"
         << "poll_method epoll\n"
         << "sip_listen 127.0.0.1:" << sipPort << "\n"
         << "net_interface 127.0.0.1\n"
         << "rtp_ports " << rtpFirst << "-" << rtpLast << "\n"
         << "call_local_timeout 120\n"
         << "call_max_calls " << o.maxCalls
         << "\n"
         // No sound card: ALSA's null device plays and the tone is the
         // source, unless the options name devices.
         << "audio_player " << o.player << "\n"
         << "audio_alert " << o.player << "\n"
         << "audio_source " << (o.source.empty() ? "aufile," + m_dir + "/tone.wav" : o.source) << "\n"
         << "audio_buffer 40\n"
         << "ausrc_format s16\nauplay_format s16\nauenc_format s16\naudec_format s16\n"
         << "rtcp_mux no\n"
         << "jitter_buffer_delay 1-10\n"
         << "rtp_stats no\n"
         << "module g711.so\nmodule aufile.so\nmodule alsa.so\n"
         << (o.dumpAudio ? "module sndfile.so\n" : "")
         << (o.player.rfind("alsa,", 0) == 0 ? "" : "module " + o.player.substr(0, o.player.find(',')) + ".so\n")
         << "module_tmp account.so\n"
         << "module_app contact.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n"
         << "ctrl_tcp_listen 127.0.0.1:" << ctrlPort << "\n"
         << "snd_path " << m_dir << "/dumps\n"
         << "statmode_default off\n"
         << "ringback_disabled yes\n";
  // Video needs a size in the options; without one, neither the video modules nor a video codec in
  // the account are configured, and the peer offers audio alone.
  if (!o.videoSize.empty()) {
    config << "video_source avformat,lavfi,testsrc=size=" << o.videoSize << ":rate=25,format=yuv420p\n"
           << "video_display fakevideo,nil\n"
           << "video_size " << o.videoSize << "\nvideo_bitrate 256000\nvideo_fps 25\n";
    for (const char* m : kVideoModules) config << "module " << m << "\n";
  }
  // Every request goes through kamailio; the registrar is its only route.
  std::ostringstream account;
  account << "<sip:" << o.user << "@" << o.realm << ";transport=udp>;auth_pass=" << o.password
          << ";answermode=" << o.answerMode << ";outbound=\"sip:127.0.0.1:" << registrarPort
          << ";transport=udp\";regint=600;mwi=no;audio_codecs=pcmu,pcma"
          << (o.videoSize.empty() ? "" : ";video_codecs=h263") << "\n";
  std::string contacts;
  // Without a contact the file is still written, but empty.
  if (!o.contact.empty()) contacts = "\"Peer\" <" + o.contact + ">\n";
  if (!writeFile(m_dir + "/config", config.str()) || !writeFile(m_dir + "/accounts", account.str()) ||
      !writeFile(m_dir + "/contacts", contacts)) {
    *error = "cannot write baresip's files in " + m_dir;
    return Launch::kFailed;
  }

  // Line-buffered output keeps the log whole when the test reads it early.
  std::vector<std::string> argv;
  const std::string stdbuf = findProgram("stdbuf");
  // stdbuf replaces itself with the command it runs, so the process being watched is baresip
  // itself and its exit status is baresip's. Where stdbuf is not installed, baresip is started
  // directly.
  if (!stdbuf.empty()) argv = {stdbuf, "-oL", "-eL"};
  for (const std::string& a : {findProgram("baresip"), std::string("-4"), std::string("-s"), std::string("-f"), m_dir}) {
    argv.push_back(a);
  }
  if (!m_process.start(argv, m_dir + "/baresip.log", error)) return Launch::kFailed;

  // ctrl_tcp listens once the modules are loaded.
  const auto end = Clock::now() + std::chrono::seconds(10);
  // 200 rounds with a 50 ms pause come to about the same 10 seconds as the deadline; whichever
  // ends first stops the wait.
  for (int attempt = 0; attempt < 200 && Clock::now() < end; ++attempt) {
    // Looking for an exit before connecting lets a baresip that gave up be reported at once with
    // its log, instead of after the full wait. The log text then tells a port conflict from other
    // failures.
    if (auto status = m_process.wait(milliseconds(0))) {
      *error = "baresip exited with status " + std::to_string(*status) + ":\n" + logText();
      return logText().find("Address already in use") != std::string::npos ? Launch::kPortTaken : Launch::kFailed;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(ctrlPort);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      // The socket that proved the port open becomes the control connection, so it is kept rather
      // than closed; failed attempts close theirs.
      m_fd = fd;
      return Launch::kRunning;
    }
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(milliseconds(50));
  }
  *error = "baresip's ctrl_tcp did not accept a connection:\n" + logText();
  return Launch::kFailed;
}

// Asks baresip to quit over the control connection first, giving it up to 3 seconds to end by
// itself, before the process is stopped from outside. The result of quit is ignored, since the
// connection may close before a reply arrives.
void BaresipPeer::stop() {
  if (m_process.running()) {
    if (m_fd >= 0) {
      std::string ignored;
      command("quit", "", &ignored, milliseconds(500));
      m_process.wait(milliseconds(3000));
    }
    m_process.stop();
  }
  // Checked again because pump(), called within command(), closes the socket and sets m_fd to -1
  // when baresip hangs up.
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
}

std::string BaresipPeer::logText() const { return m_dir.empty() ? std::string() : readTextFile(m_dir + "/baresip.log"); }

// Looks for the needle beyond byte offset from, so older log text cannot match: with from 300 in a
// log of 500 bytes, the last 200 are searched. The tail is returned on a timeout too, so the
// caller must check whether it contains the needle.
std::string BaresipPeer::waitLog(size_t from, const std::string& needle, milliseconds limit) const {
  std::string tail;
  const auto end = Clock::now() + limit;
  for (int i = 0; i < 10000; ++i) {
    const std::string log = logText();
    tail = log.size() > from ? log.substr(from) : std::string();
    if (tail.find(needle) != std::string::npos || Clock::now() >= end) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return tail;
}

bool BaresipPeer::sendNetstring(const std::string& payload) {
  // A netstring is the length in bytes, a colon, the payload and a comma: hello is sent as
  // 5:hello,
  const std::string frame = std::to_string(payload.size()) + ":" + payload + ",";
  size_t sent = 0;
  for (int i = 0; i < 100 && sent < frame.size(); ++i) {
    // send() may take part of the frame, so the loop goes on from sent. MSG_NOSIGNAL turns a
    // closed connection into an error return; otherwise SIGPIPE could end the whole test program.
    const ssize_t n = ::send(m_fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return sent == frame.size();
}

// Waits at most the given time for the first bytes, takes whatever else has arrived, then splits
// it into messages. When baresip hangs up, m_fd becomes -1, which callers use to stop waiting, but
// the bytes already received are still parsed.
void BaresipPeer::pump(milliseconds wait) {
  if (m_fd < 0) return;
  pollfd p{m_fd, POLLIN, 0};
  int timeout = static_cast<int>(wait.count());
  for (int round = 0; round < 1000 && ::poll(&p, 1, timeout) == 1; ++round) {
    char buf[8192];
    const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(m_fd);
      m_fd = -1;
      break;
    }
    m_inbox.append(buf, static_cast<size_t>(n));
    timeout = 0;  // take what else is there, without waiting again
  }
  // Netstrings: <length>:<payload>,
  for (int i = 0; i < 10000; ++i) {
    const size_t colon = m_inbox.find(':');
    if (colon == std::string::npos) break;
    const size_t len = std::strtoul(m_inbox.substr(0, colon).c_str(), nullptr, 10);
    // An incomplete frame stays in m_inbox for the next pump. For 5:hello, the colon is at 1, so 1
    // + 1 + 5 + 1 = 8 bytes must be there, the comma included.
    if (m_inbox.size() < colon + 1 + len + 1) break;
    std::string payload = m_inbox.substr(colon + 1, len);
    m_inbox.erase(0, colon + 1 + len + 1);
    if (payload.find("\"event\":true") != std::string::npos) {
      m_events.push_back(BaresipEvent{jsonString(payload, "type").value_or(""),
                                      jsonString(payload, "param").value_or(""), payload});
    } else {
      m_responses.push_back(std::move(payload));
    }
  }
}

std::optional<std::string> BaresipPeer::command(const std::string& name, const std::string& params,
                                                std::string* error, milliseconds limit) {
  // A new token for each command ties the reply to it: a late answer to a command that timed out
  // carries an older token and is passed over.
  const std::string token = "qx" + std::to_string(++m_token);
  const std::string json = "{\"command\":" + jsonQuote(name) + ",\"params\":" + jsonQuote(params) +
                           ",\"token\":" + jsonQuote(token) + "}";
  if (m_fd < 0 || !sendNetstring(json)) {
    if (error) *error = "ctrl_tcp is not connected";
    return std::nullopt;
  }
  const auto end = Clock::now() + limit;
  for (int i = 0; i < 10000; ++i) {
    // The stored responses are searched before the deadline is checked, so a reply that came with
    // the last pump still counts.
    for (auto it = m_responses.begin(); it != m_responses.end(); ++it) {
      if (jsonString(*it, "token") != token) continue;
      const std::string response = *it;
      m_responses.erase(it);
      if (response.find("\"ok\":true") == std::string::npos) {
        if (error) *error = "baresip refused " + name + ": " + response;
        return std::nullopt;
      }
      // A reply without data gives an empty string, so nullopt is left to mean failure.
      return jsonString(response, "data").value_or("");
    }
    if (Clock::now() >= end || m_fd < 0) break;
    pump(milliseconds(20));
  }
  if (error) *error = "no response to " + name;
  return std::nullopt;
}

std::optional<BaresipPeer::RtpCounts> BaresipPeer::rtpCounts() {
  const std::optional<std::string> debug = command("audio_debug");
  if (!debug) return std::nullopt;
  // Reads the digits right after the first occurrence of the key in baresip's printed report; "
  // rcvd=250" gives 250. If either key is absent, no counts are returned rather than a zero that
  // looks measured.
  const auto number = [&](const std::string& key) -> std::optional<size_t> {
    const size_t at = debug->find(key);
    if (at == std::string::npos) return std::nullopt;
    return static_cast<size_t>(std::strtoull(debug->c_str() + at + key.size(), nullptr, 10));
  };
  const std::optional<size_t> received = number(" rcvd="), sent = number("TX: packets=");
  if (!received || !sent) return std::nullopt;
  return RtpCounts{*received, *sent};
}

// Returns the nth event of this type, counting from 1 over all events kept so far. A match stays
// in m_events, so asking again with the same n gives the same event; to wait for a new one, pass
// the earlier eventCount() plus 1.
std::optional<BaresipEvent> BaresipPeer::waitEvent(const std::string& type, size_t n, milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (int i = 0; i < 100000; ++i) {
    size_t found = 0;
    for (const BaresipEvent& e : m_events) {
      if (e.type == type && ++found == n) return e;
    }
    if (Clock::now() >= end || m_fd < 0) break;
    pump(milliseconds(20));
  }
  return std::nullopt;
}

// Pumps without waiting, so the copy includes what has already arrived.
std::vector<BaresipEvent> BaresipPeer::events() {
  pump(milliseconds(0));
  return m_events;
}

size_t BaresipPeer::eventCount(const std::string& type) {
  pump(milliseconds(0));
  return static_cast<size_t>(
      std::count_if(m_events.begin(), m_events.end(), [&](const BaresipEvent& e) { return e.type == type; }));
}

// Joins the decoded audio of all dumped calls into one run of samples, with nothing to mark where
// one call ends. Dumps exist when the options asked for dumpAudio, which loads the sndfile module.
bool BaresipPeer::receivedAudio(std::vector<int16_t>* samples, std::string* error) const {
  samples->clear();
  std::vector<std::string> dumps;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(m_dir + "/dumps", ec)) {
    const std::string name = entry.path().filename().string();
    // The suffix has 8 characters, and the name must be longer than that. Other files in the
    // directory are skipped.
    if (name.size() > 8 && name.compare(name.size() - 8, 8, "-dec.wav") == 0) dumps.push_back(entry.path());
  }
  if (dumps.empty()) {
    *error = "baresip dumped no decoded audio";
    return false;
  }
  // Names carry the start time, so sorting keeps the calls in order.
  std::sort(dumps.begin(), dumps.end());
  for (const std::string& path : dumps) {
    std::vector<int16_t> part;
    // One unreadable dump fails the whole call; samples then holds just the parts read before it.
    if (!readGrowingWav(path, &part, error)) return false;
    samples->insert(samples->end(), part.begin(), part.end());
  }
  return true;
}

}  // namespace qxtest
