// qxphone: a command-line SIP phone over libhalvek.so (which brings the
// media and audio libraries), loaded with dlopen through the public
// headers only. Commands come on stdin, one per line; events go to stdout,
// one per line, so people and test scripts can both drive it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bindings/library_exports.h"
#include "platform/install_dirs.h"
#include "platform/message_window.h"
#include "platform/paths.h"

#ifndef QX_LIBRARY_DIR
#define QX_LIBRARY_DIR ""
#endif

namespace {

constexpr uint32_t kNotifyMessage = 0x8101;
// Posted behind the library's last notifications: its arrival means all
// earlier ones have been delivered.
constexpr uint32_t kFlushMessage = 0x8102;
constexpr const char* kDefaultCodecs = "70 0";  // PCMU, then PCMA

void usage(FILE* out) {
  std::fputs(
      "usage: qxphone [options]\n"
      "A command-line SIP phone over libhalvek.so.\n"
      "\n"
      "Options:\n"
      "  --registrar HOST[:PORT]  registrar; the account registers at start\n"
      "  --user U --password P    account credentials (user default: qxphone)\n"
      "  --realm R                digest realm and domain (default: the registrar host)\n"
      "  --port LOCALPORT         local SIP port (default: any free port)\n"
      "  --codecs \"IDS\"           audio codec ranking, KV ids (default \"70 0\": PCMU, PCMA)\n"
      "  --stun HOST[:PORT]       STUN server; requests then carry the external address\n"
      "  --lib-dir DIR            folder of libhalvek.so (default: the build's, or the installed one)\n"
      "  --auto-answer            answer incoming calls at once\n"
      "  --call TARGET            call TARGET once registered (at start without registrar)\n"
      "  --hangup-after SECONDS   hang up each call this long after it connected\n"
      "  --exit-after SECONDS     quit this long after start\n"
      "  --camera N|testpattern   send camera N's pictures (see the cameras command)\n"
      "                           or the test pattern in calls, which then offer video\n"
      "  --camera-size NAME       sqcif, qcif (default) or cif\n"
      "  --camera-fps N           pictures a second, 1-30 (default 15)\n"
      "  --video                  H.263 video in calls (the test pattern unless --camera)\n"
      "  --video-every N          a line per N received pictures (default 25)\n"
      "  --video-save DIR         also save every Nth received picture as DIR/*.bmp\n"
      "  --help                   this text\n"
      "\n"
      "Commands on stdin, one per line:\n"
      "  register | unregister | call TARGET | answer | hangup | hold | unhold\n"
      "  dtmf DIGITS | message TARGET TEXT | status | cameras | help | quit\n"
      "  dns TYPE NAME [SERVER]   DNS records as the library's text; TYPE a, ns, cname, soa,\n"
      "                           ptr, hinfo, mx, srv, naptr, a number, or sip for the SIP\n"
      "                           SRV records of domain NAME; SERVER a.b.c.d[:port]\n"
      "  enum NUMBER [DOMAIN]     ENUM lookup of NUMBER (under e164.arpa by default)\n"
      "TARGET is a user of the registrar (bob), user@host[:port] or a sip: URI.\n"
      "End of input quits, unless --auto-answer, --call or --exit-after was given.\n"
      "\n"
      "Output, one line each (HANDLE is hexadecimal, 0x...):\n"
      "  ready port=PORT                        started, SIP socket bound\n"
      "  event SIP_NOTIFY_STATE_<NAME> HANDLE   every library notification\n"
      "  registered | unregistered | register-error CODE REASON\n"
      "  incoming HANDLE PARTY | calling HANDLE TARGET | ringing HANDLE\n"
      "  connected HANDLE CODEC | failed HANDLE CODE REASON | disconnected HANDLE\n"
      "  dtmf HANDLE DIGIT | message FROM TEXT\n"
      "  camera INDEX NAME                      one per camera, for the cameras command\n"
      "  video HANDLE started                   a video call sends its pictures\n"
      "  video HANDLE pictures=N WxH [saved=FILE]   every N received pictures\n"
      "  video-sent HANDLE taken=N offered=M    at a call's end: camera pictures handed to\n"
      "                                         the call, and how many its video took\n"
      "  status ACCOUNT-STATE calls=N current=HANDLE port=PORT\n"
      "  dns TEXT | enum NUMBER;NUMBER;...\n"
      "  ok COMMAND | error COMMAND: REASON | bye\n"
      "SIGINT and SIGTERM quit cleanly (the library shuts down first).\n"
      "Audio: QUORIX_AUDIO=virtual with QUORIX_VIRTUAL_MIC / QUORIX_VIRTUAL_SPEAKER\n"
      "selects the virtual sound card (WAV files) in place of ALSA.\n"
      "DNS: QUORIX_DNS_SERVER=a.b.c.d[:port] replaces the name servers of /etc/resolv.conf.\n"
      "Video: QUORIX_VIDEO=testpattern lists only the test pattern (camera 0).\n",
      out);
}

// ---- The libraries, through the program's loader ----

// The SIP library's exports as members; received telephone events are
// reported by the media library, which libhalvek.so has already loaded:
// its load here only takes a reference.
struct Library : qx::Library<qx::HalvekExports> {
  qx::Library<qx::TesmarExports> media;

  bool load(const std::string& dir, std::string* error) {
    return qx::Library<qx::HalvekExports>::load(qx::libraryPath(qx::HalvekExports::kFile, dir), error) &&
           media.load(qx::libraryPath(qx::TesmarExports::kFile, dir), error);
  }
  void unload() {
    media.unload();
    qx::Library<qx::HalvekExports>::unload();
  }
};

// ---- Events from library threads to the main loop ----

struct Event {
  bool dtmf = false;
  uint32_t state = 0;
  uintptr_t handle = 0;
  char digit = 0;
  std::string video;  // a received-pictures line
};

int g_wakeWrite = -1;
volatile sig_atomic_t g_signalled = 0;
std::mutex g_eventLock;
std::deque<Event> g_events;

void wake() {
  const char byte = 1;
  // A full pipe already means a pending wake-up.
  [[maybe_unused]] const ssize_t n = ::write(g_wakeWrite, &byte, 1);
}

void pushEvent(const Event& event) {
  {
    std::lock_guard<std::mutex> hold(g_eventLock);
    g_events.push_back(event);
  }
  wake();
}

std::atomic<bool> g_flushed{false};

void onWindowMessage(void*, QxWindow, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (message == kFlushMessage) {
    g_flushed = true;
    wake();
    return;
  }
  if (message != kNotifyMessage) return;
  pushEvent(Event{false, static_cast<uint32_t>(wParam), static_cast<uintptr_t>(lParam), 0});
}

void onDtmf(void* user, char digit, bool) { pushEvent(Event{true, 0, reinterpret_cast<uintptr_t>(user), digit, {}}); }

// ---- Camera pictures to the call's video ----

// The capture callback has no context pointer: it finds the export that
// hands a picture to a call, and the call, here. No call while 0.
struct CameraFeed {
  std::atomic<decltype(qx::HalvekExports::sipSetVideoStreamData)> send{nullptr};
  std::atomic<uintptr_t> call{0};
  std::atomic<uint64_t> offered{0};
  std::atomic<uint64_t> taken{0};
};
CameraFeed g_feed;

// On the camera's capture thread, for every picture.
void onCameraPicture(TesmarBitmapInfo format, const unsigned char* bits, uint32_t len) {
  const uintptr_t call = g_feed.call.load();
  const auto send = g_feed.send.load();
  if (call == 0 || send == nullptr) return;
  ++g_feed.offered;
  if (send(reinterpret_cast<void*>(call), format, bits, len)) ++g_feed.taken;
}

// ---- Options ----

// The user name of a phone started without --user.
constexpr const char* kDefaultUser = "qxphone";

struct Options {
  std::string registrar;
  std::string registrarPort = "5060";
  std::string user;
  std::string password;
  std::string realm;
  std::string localPort;
  std::string codecs = kDefaultCodecs;
  std::string stun;
  std::string libDir;
  std::string callTarget;
  bool autoAnswer = false;
  bool video = false;
  uint32_t videoEvery = 25;
  std::string videoSaveDir;
  double hangupAfter = -1;
  double exitAfter = -1;
  int camera = -1;  // none
  int32_t cameraSize = 1;  // QCIF
  uint32_t cameraFps = 15;
};

bool parseSeconds(const char* text, double* out) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(value) || value < 0 || value > 1e7) return false;
  *out = value;
  return true;
}

// A camera number, or "testpattern": the test-pattern camera, which is
// camera 0 once QUORIX_VIDEO selects it (before the libraries load).
bool parseCamera(const char* text, int* out) {
  if (::strcasecmp(text, "testpattern") == 0) {
    ::setenv("QUORIX_VIDEO", "testpattern", 1);
    *out = 0;
    return true;
  }
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || n < 0 || n > 63) return false;
  *out = static_cast<int>(n);
  return true;
}

// The picture sizes a call's video takes.
bool parseCameraSize(const char* text, int32_t* out) {
  static const char* const kNames[] = {"sqcif", "qcif", "cif"};
  for (int32_t i = 0; i < 3; ++i) {
    if (::strcasecmp(text, kNames[i]) == 0) {
      *out = i;
      return true;
    }
  }
  return false;
}

// Nothing when parsed; otherwise the exit status (help: 0, errors: 2).
std::optional<int> parseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) return nullptr;
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    if (arg == "--auto-answer") {
      o->autoAnswer = true;
      continue;
    }
    if (arg == "--video") {
      o->video = true;
      continue;
    }
    static const char* const kValued[] = {"--registrar", "--user",         "--password",   "--realm",
                                          "--port",      "--codecs",       "--stun",       "--lib-dir",
                                          "--call",      "--hangup-after", "--exit-after", "--camera",
                                          "--camera-size", "--camera-fps", "--video-every", "--video-save"};
    if (std::find(std::begin(kValued), std::end(kValued), arg) == std::end(kValued)) {
      std::fprintf(stderr, "qxphone: unknown option %s (see --help)\n", arg.c_str());
      return 2;
    }
    const char* v = value();
    if (v == nullptr) {
      std::fprintf(stderr, "qxphone: %s needs a value\n", arg.c_str());
      return 2;
    }
    if (arg == "--registrar") {
      std::string text = v;
      const size_t colon = text.rfind(':');
      if (colon != std::string::npos) {
        o->registrarPort = text.substr(colon + 1);
        text.resize(colon);
      }
      o->registrar = text;
      if (o->registrar.empty() || o->registrarPort.empty()) {
        std::fprintf(stderr, "qxphone: bad --registrar '%s'\n", v);
        return 2;
      }
    } else if (arg == "--user") {
      o->user = v;
    } else if (arg == "--password") {
      o->password = v;
    } else if (arg == "--realm") {
      o->realm = v;
    } else if (arg == "--port") {
      o->localPort = v;
    } else if (arg == "--codecs") {
      o->codecs = v;
    } else if (arg == "--stun") {
      o->stun = v;
    } else if (arg == "--lib-dir") {
      o->libDir = v;
    } else if (arg == "--call") {
      o->callTarget = v;
    } else if (arg == "--camera") {
      if (!parseCamera(v, &o->camera)) {
        std::fprintf(stderr, "qxphone: --camera wants a camera number or testpattern, not '%s'\n", v);
        return 2;
      }
    } else if (arg == "--camera-size") {
      if (!parseCameraSize(v, &o->cameraSize)) {
        std::fprintf(stderr, "qxphone: --camera-size wants sqcif, qcif or cif, not '%s'\n", v);
        return 2;
      }
    } else if (arg == "--camera-fps") {
      char* end = nullptr;
      const long fps = std::strtol(v, &end, 10);
      if (end == v || *end != '\0' || fps < 1 || fps > 30) {
        std::fprintf(stderr, "qxphone: --camera-fps wants 1 to 30, not '%s'\n", v);
        return 2;
      }
      o->cameraFps = static_cast<uint32_t>(fps);
    } else if (arg == "--video-save") {
      o->videoSaveDir = v;
    } else if (arg == "--video-every") {
      char* end = nullptr;
      const unsigned long n = std::strtoul(v, &end, 10);
      if (end == v || *end != '\0' || n == 0 || n > 1000000) {
        std::fprintf(stderr, "qxphone: --video-every wants a count above 0, not '%s'\n", v);
        return 2;
      }
      o->videoEvery = static_cast<uint32_t>(n);
    } else {
      double* slot = arg == "--hangup-after" ? &o->hangupAfter : &o->exitAfter;
      if (!parseSeconds(v, slot)) {
        std::fprintf(stderr, "qxphone: %s wants seconds, not '%s'\n", arg.c_str(), v);
        return 2;
      }
    }
  }
  if (!o->registrar.empty() && o->user.empty()) {
    std::fprintf(stderr, "qxphone: --registrar needs --user\n");
    return 2;
  }
  // Never "sip:@host" in From and Contact.
  if (o->user.empty()) o->user = kDefaultUser;
  if (o->realm.empty()) o->realm = o->registrar;
  // Video without a camera sends the test pattern.
  if (o->video && o->camera < 0) parseCamera("testpattern", &o->camera);
  return std::nullopt;
}

// The build's folder, the folder beside us, else the installed tree's.
std::string defaultLibDir() {
  const std::string built = QX_LIBRARY_DIR;
  if (!built.empty() && qx::fileExists(built + "/libhalvek.so")) return built;
  const std::string beside = qx::executableDir();
  const std::string installed = qx::installedLibraryDir();
  if (qx::fileExists(beside + "/libhalvek.so") || installed.empty()) return beside;
  return installed;
}

// ---- The phone ----

using SteadyClock = std::chrono::steady_clock;

std::string hex(uintptr_t handle) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%jx", static_cast<uintmax_t>(handle));
  return buffer;
}

// One output line, flushed at once: readers follow stdout line by line.
void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Texts from the wire on one line.
std::string oneLine(const char* text) {
  std::string out = text != nullptr ? text : "";
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string trimmed(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// The address of a From value: inside <...>, else up to the parameters.
std::string addressOf(const std::string& value) {
  const size_t open = value.find('<');
  if (open != std::string::npos) {
    const size_t close = value.find('>', open);
    if (close != std::string::npos) return value.substr(open + 1, close - open - 1);
  }
  return trimmed(value.substr(0, value.find(';')));
}

// The address in the From header of a SIP message text (long or compact form).
std::string fromHeader(const char* message) {
  if (message == nullptr) return "";
  const std::string text = message;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.empty() || line == "\r") break;
    for (const char* name : {"from:", "f:"}) {
      const size_t n = std::strlen(name);
      if (line.size() >= n && ::strncasecmp(line.c_str(), name, n) == 0) return addressOf(oneLine(line.c_str() + n));
    }
    start = end + 1;
  }
  return "";
}

// ---- Video ----

// Received pictures, counted on the media thread; every Nth one is reported
// (and saved when a folder is given).
struct VideoReceiver {
  std::mutex lock;
  uint64_t pictures = 0;
  uint32_t every = 25;
  std::string saveDir;
};
VideoReceiver g_video;

// A bottom-up 24-bit bitmap as a .bmp file: its header is the picture's.
bool saveBmp(const std::string& path, const TesmarBitmapInfo& header, const unsigned char* bits, uint32_t len) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const uint32_t offset = 14 + 40;
  const uint32_t size = offset + len;
  const uint8_t file[14] = {'B', 'M', static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                            static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24), 0, 0, 0, 0,
                            static_cast<uint8_t>(offset), 0, 0, 0};
  out.write(reinterpret_cast<const char*>(file), sizeof file);
  out.write(reinterpret_cast<const char*>(&header), 40);
  out.write(reinterpret_cast<const char*>(bits), len);
  return static_cast<bool>(out);
}

void onVideoPicture(void* user, TesmarBitmapInfo header, const unsigned char* bits, uint32_t len) {
  std::string saved;
  uint64_t count;
  {
    std::lock_guard<std::mutex> hold(g_video.lock);
    count = ++g_video.pictures;
    if (count % g_video.every != 0) return;
    if (!g_video.saveDir.empty()) {
      char name[64];
      std::snprintf(name, sizeof name, "/picture-%06llu.bmp", static_cast<unsigned long long>(count));
      saved = g_video.saveDir + name;
      if (!saveBmp(saved, header, bits, len)) saved = "failed";
    }
  }
  std::string line = "video " + hex(reinterpret_cast<uintptr_t>(user)) + " pictures=" +
                     std::to_string(count) + " " + std::to_string(header.biWidth) + "x" +
                     std::to_string(header.biHeight);
  if (!saved.empty()) line += " saved=" + saved;
  pushEvent(Event{false, 0, reinterpret_cast<uintptr_t>(user), 0, line});
}

void onSignal(int) {
  g_signalled = 1;
  const int saved = errno;
  wake();
  errno = saved;
}

class Phone {
 public:
  Phone(Library& lib, const Options& options) : m_lib(lib), m_options(options) {}

  bool start() {
    m_window = qx::createMessageWindow(&onWindowMessage, nullptr);
    if (m_window == 0) {
      say("error start: no message window");
      return false;
    }
    m_lib.sipSetNotificationMessage(m_window, kNotifyMessage);
    m_lib.sipSetUserAgent("qxphone");
    m_lib.media.sipSetDTMFCallback(&onDtmf);
    {
      std::lock_guard<std::mutex> hold(g_video.lock);
      g_video.every = m_options.videoEvery;
      g_video.saveDir = m_options.videoSaveDir;
    }
    // No number asks the library for any free port.
    const std::string wanted = m_options.localPort.empty() ? "any" : m_options.localPort;
    m_lib.sipSetLocalSIPPort(wanted.c_str());
    const std::string bound = m_lib.sipGetLocalSIPPort();
    if (bound.empty() || bound == "0" || (!m_options.localPort.empty() && bound != m_options.localPort)) {
      say("error start: cannot bind SIP port " + wanted);
      return false;
    }
    if (!m_options.stun.empty() && !m_lib.sipSetStunServerAddress(m_options.stun.c_str())) {
      say("error start: STUN server " + m_options.stun + " does not resolve");
      return false;
    }
    // With a camera, calls offer and accept H.263 video.
    const char* videoRanking = hasCamera() ? "0" : "";
    m_account = m_lib.sipCreateAccount(m_options.registrar.c_str(), m_options.registrarPort.c_str(),
                                       m_options.user.c_str(), m_options.password.c_str(), m_options.realm.c_str(),
                                       m_options.user.c_str(), nullptr, 0, m_options.codecs.c_str(), videoRanking);
    if (m_account == nullptr) {
      say("error start: cannot create the account");
      return false;
    }
    // Without STUN the Contact names our own address, which a peer on the
    // same network reaches.
    m_lib.sipSetAccountUseExternalAddress(m_account, !m_options.stun.empty());
    if (hasCamera() && !startCamera()) {
      say("error start: camera " + std::to_string(m_options.camera) + " does not capture");
      return false;
    }
    say("ready port=" + bound);
    if (!m_options.registrar.empty()) {
      command("register");
    } else if (!m_options.callTarget.empty()) {
      command("call " + m_options.callTarget);
      m_callPlaced = true;
    }
    return true;
  }

  void stop() {
    if (m_stopped) return;
    m_stopped = true;
    if (m_lib.loaded()) {
      stopCamera();
      m_lib.sipShutdown();
      // Shut-down's own notifications still reach the output.
      flushNotifications();
      m_lib.media.sipSetDTMFCallback(nullptr);
      m_lib.sipSetNotificationMessage(0, 0);
    }
    if (m_window != 0) qx::destroyMessageWindow(m_window);
    m_window = 0;
    drainEvents();
    say("bye");
  }

  void flushNotifications() {
    g_flushed = false;
    if (qx::postWindowMessage(m_window, kFlushMessage, 0, 0)) {
      const auto end = SteadyClock::now() + std::chrono::seconds(2);
      while (!g_flushed && SteadyClock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    drainEvents();
  }

  bool quitting() const { return m_quit; }

  // Runs one input line; answers with ok, error or the command's output.
  void command(const std::string& raw) {
    const std::string line = trimmed(raw);
    if (line.empty() || line[0] == '#') return;
    const size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : trimmed(line.substr(space + 1));
    if (verb == "quit" || verb == "exit") {
      m_quit = true;
    } else if (verb == "help") {
      usage(stdout);
      std::fflush(stdout);
    } else if (verb == "register") {
      if (m_options.registrar.empty()) return fail(verb, "no registrar given");
      if (m_lib.sipRegisterAccount(m_account) == nullptr) return fail(verb, "not sent");
      say("ok register");
    } else if (verb == "unregister") {
      if (!m_lib.sipUnregisterAccount(m_account)) return fail(verb, "not sent");
      say("ok unregister");
    } else if (verb == "call") {
      if (rest.empty()) return fail(verb, "no target");
      void* call = m_lib.sipCreateCall(m_account, rest.c_str(), true, hasCamera(), false);
      if (call == nullptr) return fail(verb, "cannot call " + rest);
      addCall(reinterpret_cast<uintptr_t>(call), false);
      say("calling " + hex(reinterpret_cast<uintptr_t>(call)) + " " + rest);
    } else if (verb == "answer") {
      const uintptr_t call = ringingCall();
      if (call == 0) return fail(verb, "no incoming call");
      if (!m_lib.sipAcceptCall(reinterpret_cast<void*>(call))) return fail(verb, "not accepted");
      markAnswered(call);
      say("ok answer " + hex(call));
    } else if (verb == "hangup") {
      const uintptr_t call = currentCall();
      if (call == 0) return fail(verb, "no call");
      if (!m_lib.sipHangupCall(reinterpret_cast<void*>(call))) return fail(verb, "unknown call");
      say("ok hangup " + hex(call));
    } else if (verb == "hold" || verb == "unhold") {
      const uintptr_t call = currentCall();
      if (call == 0) return fail(verb, "no call");
      void* handle = reinterpret_cast<void*>(call);
      const bool ok = verb == "hold" ? m_lib.sipHoldCall(handle, nullptr, 0) : m_lib.sipUnholdCall(handle);
      if (!ok) return fail(verb, "unknown call");
      say("ok " + verb + " " + hex(call));
    } else if (verb == "dtmf") {
      const uintptr_t call = currentCall();
      if (call == 0) return fail(verb, "no call");
      if (rest.empty()) return fail(verb, "no digits");
      for (char digit : rest) {
        if (digit == ' ') continue;
        if (!m_lib.sipSendDTMF(reinterpret_cast<void*>(call), digit)) {
          return fail(verb, std::string("digit '") + digit + "' not sent");
        }
      }
      say("ok dtmf " + rest);
    } else if (verb == "message") {
      const size_t gap = rest.find(' ');
      if (rest.empty() || gap == std::string::npos) return fail(verb, "usage: message TARGET TEXT");
      const std::string target = rest.substr(0, gap);
      const std::string text = trimmed(rest.substr(gap + 1));
      if (!m_lib.sipSendUserMessage(m_account, target.c_str(), text.c_str())) return fail(verb, "not sent");
      say("ok message");
    } else if (verb == "dns" || verb == "enum") {
      lookup(verb, rest);
    } else if (verb == "status") {
      const char* state = m_lib.mapAccountState(m_lib.sipGetAccountState(m_account));
      say(std::string("status ") + (state != nullptr ? state : "?") + " calls=" + std::to_string(m_calls.size()) +
          " current=" + hex(currentCall()) + " port=" + m_lib.sipGetLocalSIPPort());
    } else if (verb == "cameras") {
      const std::string names = m_lib.media.sipEnumCaptureDriverNames();
      size_t index = 0;
      for (size_t start = 0; !names.empty() && start <= names.size(); ++index) {
        size_t tab = names.find('\t', start);
        if (tab == std::string::npos) tab = names.size();
        say("camera " + std::to_string(index) + " " + names.substr(start, tab - start));
        start = tab + 1;
      }
      say("ok cameras");
    } else {
      fail(verb, "unknown command (try help)");
    }
  }

  void drainEvents() {
    for (;;) {
      Event event;
      {
        std::lock_guard<std::mutex> hold(g_eventLock);
        if (g_events.empty()) return;
        event = g_events.front();
        g_events.pop_front();
      }
      if (!event.video.empty()) {
        say(event.video);
      } else if (event.dtmf) {
        say("dtmf " + hex(event.handle) + " " + std::string(1, event.digit));
      } else {
        handleNotification(event.state, event.handle);
      }
    }
  }

  // Milliseconds until the next timed action; -1 when none is due.
  int nextTimeoutMs() const {
    std::optional<SteadyClock::time_point> next = m_exitAt;
    for (const auto& [call, at] : m_hangupAt) {
      if (!next || at < *next) next = at;
    }
    if (!next) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - SteadyClock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 60000));
  }

  void runTimers() {
    const auto now = SteadyClock::now();
    // Each call has its own time: overlapping calls all end.
    for (auto it = m_hangupAt.begin(); it != m_hangupAt.end();) {
      if (now < it->second) {
        ++it;
        continue;
      }
      const uintptr_t call = it->first;
      it = m_hangupAt.erase(it);
      if (knownCall(call) && m_lib.sipHangupCall(reinterpret_cast<void*>(call))) say("ok hangup " + hex(call));
    }
    if (m_exitAt && now >= *m_exitAt) {
      m_exitAt.reset();
      m_quit = true;
    }
  }

  void setExitAfter(double seconds) {
    m_exitAt = SteadyClock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  }

 private:
  struct Call {
    uintptr_t handle = 0;
    bool incoming = false;
    bool answered = false;
  };

  // The DNS and ENUM commands: "dns TYPE NAME [SERVER]", "enum NUMBER [DOMAIN]".
  void lookup(const std::string& verb, const std::string& rest) {
    std::istringstream words(rest);
    std::string first, second, third;
    words >> first >> second >> third;
    std::vector<char> output(8192);
    const uint32_t size = static_cast<uint32_t>(output.size());
    if (verb == "enum") {
      // The number may hold blanks; a last word with letters is the domain.
      std::string number = rest, domain;
      const size_t gap = rest.rfind(' ');
      if (gap != std::string::npos && std::any_of(rest.begin() + static_cast<long>(gap), rest.end(), ::isalpha)) {
        number = trimmed(rest.substr(0, gap));
        domain = rest.substr(gap + 1);
      }
      if (number.empty()) return fail(verb, "usage: enum NUMBER [DOMAIN]");
      if (!m_lib.sipLookupEnum(number.c_str(), domain.c_str(), false, nullptr, output.data(), size))
        return fail(verb, "nothing found for " + number);
      return say("enum " + std::string(output.data()));
    }
    static const struct {
      const char* name;
      QUERYTYPE type;
    } kTypes[] = {{"a", QUERY_TYPE_A},     {"ns", QUERY_TYPE_NS},       {"cname", QUERY_TYPE_CNAME},
                  {"soa", QUERY_TYPE_SOA}, {"ptr", QUERY_TYPE_PTR},     {"hinfo", QUERY_TYPE_HINFO},
                  {"mx", QUERY_TYPE_MX},   {"srv", QUERY_TYPE_SRV},     {"naptr", QUERY_TYPE_NAPTR}};
    if (second.empty()) return fail(verb, "usage: dns TYPE NAME [SERVER]");
    bool ok = false;
    if (first == "sip") {
      ok = m_lib.sipGetSRVRecord(third.c_str(), second.c_str(), output.data(), size);
    } else {
      int type = -1;
      for (const auto& t : kTypes) {
        if (first == t.name) type = t.type;
      }
      if (type < 0 && !first.empty() && first.find_first_not_of("0123456789") == std::string::npos &&
          first.size() < 6 && std::stoi(first) < 65536) {
        type = std::stoi(first);
      }
      if (type < 0) return fail(verb, "unknown type " + first);
      ok = m_lib.sipGetDNSRecord(third.c_str(), second.c_str(), static_cast<QUERYTYPE>(type), output.data(), size);
    }
    if (!ok) return fail(verb, "no answer for " + second);
    say("dns " + std::string(output.data()));
  }

  void fail(const std::string& verb, const std::string& reason) { say("error " + verb + ": " + reason); }

  bool hasCamera() const { return m_options.camera >= 0; }

  // The camera runs from start to stop; its pictures go to the connected
  // call, if any.
  bool startCamera() {
    TesmarBitmapInfo format{};
    if (!m_lib.media.sipInitBitmapInfo(m_options.cameraSize, &format)) return false;
    m_capture = m_lib.media.sipCreateCaptureWindow(m_window, static_cast<uint32_t>(m_options.camera), format,
                                                   m_options.cameraFps);
    if (m_capture == 0) return false;
    g_feed.send = m_lib.sipSetVideoStreamData;
    m_lib.media.sipSetVideoCaptureCallback(&onCameraPicture);
    return m_lib.media.sipStartVideoCapture(m_capture);
  }
  void stopCamera() {
    if (m_capture == 0) return;
    m_lib.media.sipStopVideoCapture(m_capture);
    m_lib.media.sipDeleteCaptureWindow(m_capture);
    m_lib.media.sipSetVideoCaptureCallback(nullptr);
    m_capture = 0;
    g_feed.call = 0;
    g_feed.send = nullptr;
  }
  // The call the camera's pictures go to.
  void feedCall(uintptr_t handle) {
    if (!hasCamera() || g_feed.call.load() == handle) return;
    g_feed.offered = 0;
    g_feed.taken = 0;
    g_feed.call = handle;
  }
  void endFeed(uintptr_t handle) {
    if (!hasCamera() || g_feed.call.load() != handle) return;
    g_feed.call = 0;
    say("video-sent " + hex(handle) + " taken=" + std::to_string(g_feed.taken.load()) +
        " offered=" + std::to_string(g_feed.offered.load()));
  }

  void addCall(uintptr_t handle, bool incoming) {
    for (const Call& c : m_calls) {
      if (c.handle == handle) return;
    }
    m_calls.push_back(Call{handle, incoming, !incoming});
  }
  void removeCall(uintptr_t handle) {
    m_hangupAt.erase(handle);
    for (auto it = m_calls.begin(); it != m_calls.end(); ++it) {
      if (it->handle == handle) {
        m_calls.erase(it);
        return;
      }
    }
  }
  void markAnswered(uintptr_t handle) {
    for (Call& c : m_calls) {
      if (c.handle == handle) c.answered = true;
    }
  }
  bool knownCall(uintptr_t handle) const {
    for (const Call& c : m_calls) {
      if (c.handle == handle) return true;
    }
    return false;
  }
  // The newest call is the one commands act on.
  uintptr_t currentCall() const { return m_calls.empty() ? 0 : m_calls.back().handle; }
  uintptr_t ringingCall() const {
    for (auto it = m_calls.rbegin(); it != m_calls.rend(); ++it) {
      if (it->incoming && !it->answered) return it->handle;
    }
    return 0;
  }

  void handleNotification(uint32_t state, uintptr_t handle) {
    std::string name = m_lib.mapSIPNotifyState(static_cast<int32_t>(state));
    for (char& c : name) {
      if (c == ' ') c = '_';
    }
    say("event " + name + " " + hex(handle));
    void* h = reinterpret_cast<void*>(handle);
    switch (state) {
      case SIP_NOTIFY_STATE_REGISTERED:
        say("registered");
        if (!m_options.callTarget.empty() && !m_callPlaced) {
          m_callPlaced = true;
          command("call " + m_options.callTarget);
        }
        break;
      case SIP_NOTIFY_STATE_UNREGISTERED:
        say("unregistered");
        break;
      case SIP_NOTIFY_STATE_REGISTER_ERROR: {
        const int code = m_lib.sipGetLastStatusCode(h);
        std::string reason = oneLine(m_lib.sipGetLastStatusMessage(h));
        const std::string prefix = std::to_string(code) + " ";
        if (reason.rfind(prefix, 0) == 0) reason = reason.substr(prefix.size());
        if (code < 0) reason = "no answer";
        say("register-error " + std::to_string(code) + " " + reason);
        break;
      }
      case SIP_NOTIFY_STATE_INCOMING_CALL: {
        addCall(handle, true);
        say("incoming " + hex(handle) + " " + oneLine(m_lib.sipGetRemoteTarget(h)));
        if (m_options.autoAnswer) command("answer");
        break;
      }
      case SIP_NOTIFY_STATE_OUTGOING_CALL_RINGING:
        say("ringing " + hex(handle));
        break;
      case SIP_NOTIFY_STATE_CONNECTED:
        addCall(handle, false);
        markAnswered(handle);
        say("connected " + hex(handle) + " " + oneLine(m_lib.sipGetKVCodecDesc(h)));
        if (hasCamera() && m_lib.sipIsVideoCall(h)) {
          m_lib.sipSetVideoRecordCallback(h, &onVideoPicture);
          feedCall(handle);
          say("video " + hex(handle) + " started");
        }
        if (m_options.hangupAfter >= 0 && !m_hangupAt.count(handle)) {
          m_hangupAt[handle] =
              SteadyClock::now() + std::chrono::milliseconds(static_cast<long long>(m_options.hangupAfter * 1000));
        }
        break;
      case SIP_NOTIFY_STATE_OUTGOING_CALL_BUSY:
      case SIP_NOTIFY_STATE_USER_UNKNOWN:
      case SIP_NOTIFY_STATE_USER_UNAVAILABLE:
      case SIP_NOTIFY_STATE_INVALID_NUMBER: {
        // The library leaves a refused call to the application to end.
        std::string reason = oneLine(m_lib.sipGetLastStatusMessage(h));
        say("failed " + hex(handle) + " " + (reason.empty() ? std::string("-1") : reason));
        m_lib.sipHangupCall(h);
        break;
      }
      case SIP_NOTIFY_STATE_DISCONNECTED:
        // A call may report its end more than once; say it once.
        if (knownCall(handle)) {
          endFeed(handle);
          removeCall(handle);
          say("disconnected " + hex(handle));
        }
        break;
      case SIP_NOTIFY_STATE_USER_MESSAGE:
      case SIP_NOTIFY_STATE_NOTIFICATION:
        printQueuedMessages(state, h);
        break;
      default:
        break;
    }
  }

  void printQueuedMessages(uint32_t state, void* h) {
    const bool user = state == SIP_NOTIFY_STATE_USER_MESSAGE;
    // Bounded: each round removes one entry, a queue is never endless.
    for (int round = 0; round < 64; ++round) {
      const char* message = nullptr;
      const char* body = nullptr;
      bool got = m_lib.sipGetUserMessage(h, &message, &body);
      bool fromUserQueue = got;
      if (!got && user) got = m_lib.sipGetNotifyMessage(h, &message, &body);
      if (!got) return;
      say("message " + fromHeader(message) + " " + oneLine(body));
      if (fromUserQueue) {
        m_lib.sipRemoveUserMessage(h);
      } else {
        m_lib.sipRemoveNotifyMessage(h);
      }
    }
  }

  Library& m_lib;
  const Options& m_options;
  QxWindow m_window = 0;
  uintptr_t m_capture = 0;
  void* m_account = nullptr;
  std::vector<Call> m_calls;
  bool m_quit = false;
  bool m_stopped = false;
  bool m_callPlaced = false;
  std::map<uintptr_t, SteadyClock::time_point> m_hangupAt;  // per connected call
  std::optional<SteadyClock::time_point> m_exitAt;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const auto status = parseOptions(argc, argv, &options)) return *status;

  int wakePipe[2];
  if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("qxphone: pipe");
    return 1;
  }
  g_wakeWrite = wakePipe[1];
  struct sigaction action {};
  action.sa_handler = &onSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  Library lib;
  const std::string dir = options.libDir.empty() ? defaultLibDir() : options.libDir;
  std::string error;
  if (!lib.load(dir, &error)) {
    say("error load: " + error);
    lib.unload();
    return 1;
  }

  Phone phone(lib, options);
  if (options.exitAfter >= 0) phone.setExitAfter(options.exitAfter);
  const bool scripted = options.autoAnswer || !options.callTarget.empty() || options.exitAfter >= 0;
  int status = 0;
  if (!phone.start()) {
    status = 1;
  } else {
    bool stdinOpen = true;
    std::string pending;
    while (!phone.quitting() && g_signalled == 0) {
      pollfd fds[2] = {{wakePipe[0], POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}};
      const int ready = ::poll(fds, 2, phone.nextTimeoutMs());
      if (ready < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        char sink[256];
        while (::read(wakePipe[0], sink, sizeof sink) > 0) {
        }
      }
      phone.drainEvents();
      if (stdinOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buffer[4096];
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n > 0) {
          pending.append(buffer, static_cast<size_t>(n));
          size_t newline;
          while ((newline = pending.find('\n')) != std::string::npos && !phone.quitting()) {
            phone.command(pending.substr(0, newline));
            pending.erase(0, newline + 1);
          }
          if (pending.size() > 65536) pending.clear();
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          stdinOpen = false;
          if (!pending.empty()) phone.command(pending);
          if (!scripted) phone.command("quit");
        }
      }
      phone.runTimers();
    }
  }
  phone.stop();
  lib.unload();
  ::close(wakePipe[0]);
  ::close(wakePipe[1]);
  return status;
}
