/*
 * Runs a kamailio process out of a temp directory and questions it through kamcmd, with one
 * short-lived child per RPC. Both start and restart go through launchReady, which repeats launch
 * and waitReady while the log shows the port taken. Readiness takes two answers: a SIP response to
 * a UDP probe, then an uptime reply over the control socket. The binding queries rest on rpc,
 * whose text parseBindings turns into Binding records. Directory and port stay set after stop,
 * which is what lets restart reuse them.
 */
#include "tests/interop/kamailio_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/net_namespace.h"

#ifndef QX_KAMAILIO_CFG
#error "QX_KAMAILIO_CFG must name registrar.cfg"
#endif

extern char** environ;

namespace qxtest {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Both ends are inclusive indexes, hence the + 1: " 3600\r" gives b = 1 and e = 4, so four
// characters are kept. Text of nothing but whitespace gives an empty string.
std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// With position 0, rfind can match only at the very start, so the rest of the string is not
// searched.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// A UDP socket on 127.0.0.1 that closes itself.
class UdpSocket {
 public:
  UdpSocket() : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~UdpSocket() {
    if (m_fd >= 0) ::close(m_fd);
  }
  // A copy would close the same descriptor a second time.
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int fd() const { return m_fd; }
  // Binds to port 0 so that the kernel picks a free port, then reads the choice back with
  // getsockname. Returns it in host byte order, or 0 for every failure, including a socket that
  // could not be created.
  uint16_t bindLoopback() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    socklen_t len = sizeof a;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
  }

 private:
  int m_fd;
};

// Sends OPTIONS to the registrar at host and waits briefly for any response.
bool answersOptions(const std::string& host, uint16_t port, int attempt) {
  UdpSocket sock;
  // Bound before the message is written, because the Via header must name the port the response
  // comes back to.
  const uint16_t local = sock.bindLoopback();
  if (local == 0) return false;
  std::ostringstream m;
  // The attempt number makes branch and Call-ID differ between probes, so a later one is not taken
  // for a retransmission of an earlier one.
  m << "OPTIONS sip:" << host << ':' << port << " SIP/2.0\r\n"
    << "Via: SIP/2.0/UDP 127.0.0.1:" << local << ";branch=z9hG4bK-qxprobe-" << attempt << "\r\n"
    << "Max-Forwards: 70\r\n"
    << "From: <sip:probe@" << KamailioRegistrar::kRealm << ">;tag=qxprobe\r\n"
    << "To: <sip:" << host << ':' << port << ">\r\n"
    << "Call-ID: qxprobe-" << attempt << '-' << local << "@127.0.0.1\r\n"
    << "CSeq: 1 OPTIONS\r\n"
    << "Content-Length: 0\r\n\r\n";
  const std::string text = m.str();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) return false;
  to.sin_port = htons(port);
  if (::sendto(sock.fd(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    return false;
  }
  pollfd p{sock.fd(), POLLIN, 0};
  if (::poll(&p, 1, 200) != 1) return false;
  char buf[2048];
  const ssize_t n = ::recv(sock.fd(), buf, sizeof buf, 0);
  // The length test comes first, so memcmp reads only received bytes and a recv error (-1) is
  // refused. Any status counts, even a 4xx, since it shows that SIP is being served.
  return n > 8 && std::memcmp(buf, "SIP/2.0 ", 8) == 0;
}

}  // namespace

// ---- helpers ----

std::vector<Binding> parseBindings(const std::string& text) {
  std::vector<Binding> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (startsWith(line, "Address:")) {
      // An Address line opens a new binding, and a later Expires line fills in the latest one.
      // Until then expires stays -1. Both labels are 8 characters long.
      out.push_back(Binding{trim(line.substr(8)), -1});
    } else if (startsWith(line, "Expires:") && !out.empty()) {
      const std::string v = trim(line.substr(8));
      int n = -1;
      const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
      // The whole value must be a number: "3600" gives 3600, while "3600s", an empty value or one
      // too large for int gives -1.
      out.back().expires = (r.ec == std::errc() && r.ptr == v.data() + v.size()) ? n : -1;
    }
  }
  return out;
}

// ---- KamailioRegistrar ----

KamailioRegistrar::KamailioRegistrar() = default;

KamailioRegistrar::~KamailioRegistrar() {
  // The process goes first, so that it is not still writing into the directory being removed. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  stop();
  if (!m_dir.empty() && std::getenv("QX_KEEP_TEST_DIRS") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
}

bool KamailioRegistrar::available() {
  return !findProgram("kamailio").empty() && !findProgram("kamcmd").empty();
}

std::string KamailioRegistrar::logText() const {
  return m_dir.empty() ? std::string() : readTextFile(m_dir + "/kamailio.log");
}

bool KamailioRegistrar::start(std::string* error) {
  if (m_kamailio.running()) return true;
  if (m_dir.empty()) m_dir = makeTempDir("qx-kam-");
  if (m_dir.empty()) {
    if (error) *error = std::string("mkdtemp failed: ") + std::strerror(errno);
    return false;
  }
  m_socket = m_dir + "/ctl.sock";
  // A port picked free can be taken before kamailio binds it; try another.
  return launchReady(false, error);
}

bool KamailioRegistrar::launchReady(bool keepPort, std::string* error) {
  std::string why;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!keepPort) m_port = freeUdpPort();
    if (m_port == 0) {
      why = "no free UDP port on 127.0.0.1";
      break;
    }
    if (launch(&why) && waitReady(&why)) return true;
    // Only a taken port is worth another try; a missing program or a rejected config would fail
    // the same way again.
    const bool portTaken = logText().find("Address already in use") != std::string::npos;
    // Also ends a kamailio that runs but never became ready, so the next attempt does not meet it.
    stop();
    if (!portTaken) break;
    if (keepPort) std::this_thread::sleep_for(milliseconds(200));
  }
  if (error) *error = why;
  return false;
}

bool KamailioRegistrar::launch(std::string* error) {
  const std::string listen = "LISTEN=udp:" + m_host + ":" + std::to_string(m_port);
  // The inner quotes belong to the define's value, so the config receives a quoted string.
  const std::string ctl = "CTL_SOCKET=\"unix:" + m_socket + "\"";
  std::vector<std::string> argv = {findProgram("kamailio"),
                                   "-f", QX_KAMAILIO_CFG,
                                   "-A", listen,
                                   "-A", ctl,
                                   "-DD", "-E",       // foreground, log to stderr
                                   "-Y", m_dir,       // runtime files stay in the temp dir
                                   "-w", m_dir,
                                   "-m", "32", "-M", "4"};
  if (m_ns) {
    const std::vector<std::string> into = m_ns->prefix();
    // The prefix goes ahead of the program name, so that its command runs kamailio; options
    // appended below still end up among kamailio's own.
    argv.insert(argv.begin(), into.begin(), into.end());
  }
  if (m_udpWorkers > 0) {
    argv.push_back("-n");
    argv.push_back(std::to_string(m_udpWorkers));
  }
  if (!m_voicemail.empty()) {
    argv.push_back("-A");
    argv.push_back("VOICEMAIL=\"" + m_voicemail + "\"");
  }
  if (m_notifyPort != 0) {
    argv.push_back("-A");
    argv.push_back("NOTIFY_LISTEN=udp:" + m_host + ":" + std::to_string(m_notifyPort));
  }
  return m_kamailio.start(argv, m_dir + "/kamailio.log", error);
}

bool KamailioRegistrar::waitReady(std::string* error) {
  const auto end = Clock::now() + std::chrono::seconds(15);
  bool sipReady = false;
  // Unanswered probes take 200 ms each, so 200 of them would need 40 s and the 15 s deadline ends
  // them first. RPC tries that fail quickly pause only 50 ms and may run out of attempts instead.
  for (int attempt = 0; Clock::now() < end && attempt < 200; ++attempt) {
    // A zero timeout only checks for an exit, so a kamailio that died at startup is reported at
    // once.
    if (auto status = m_kamailio.wait(milliseconds(0))) {
      if (error) *error = "kamailio exited with status " + std::to_string(*status) + " before answering";
      return false;
    }
    if (!sipReady) {
      // The probe is sent from the registrar's own network.
      if (m_ns)
        m_ns->run([&] { sipReady = answersOptions(m_host, m_port, attempt); });
      else
        sipReady = answersOptions(m_host, m_port, attempt);
      if (!sipReady) continue;  // answersOptions waited already
    }
    std::string rpcError;
    // Exit status 0 does not prove success with kamcmd, so the reply itself must mention uptime.
    if (auto out = rpc({"core.uptime"}, &rpcError); out && out->find("uptime") != std::string::npos) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  if (error) *error = sipReady ? "kamcmd got no answer from kamailio" : "kamailio did not answer OPTIONS";
  return false;
}

void KamailioRegistrar::stop() { m_kamailio.stop(); }

bool KamailioRegistrar::restart(std::string* error) {
  if (m_port == 0 || m_dir.empty()) {
    if (error) *error = "kamailio was never started";
    return false;
  }
  stop();
  // The old socket is closed once the process is reaped; another program
  // may still have taken the port in between.
  return launchReady(true, error);
}

std::optional<std::string> KamailioRegistrar::rpc(const std::vector<std::string>& args, std::string* error) {
  // The control socket is a filesystem path, so kamcmd reaches kamailio without the namespace
  // prefix.
  std::vector<std::string> argv = {findProgram("kamcmd"), "-s", "unix:" + m_socket};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string outPath = m_dir + "/kamcmd-" + std::to_string(m_rpcCount++) + ".out";
  ChildProcess kamcmd;
  ChildProcess::Options quiet;
  quiet.watchOutput = false;  // kamailio's own log tells
  if (!kamcmd.start(argv, outPath, error, quiet)) return std::nullopt;
  const auto status = kamcmd.wait(milliseconds(5000));
  // Read before the status is checked, so that kamcmd's output can go into the error message.
  std::string text = readTextFile(outPath);
  std::remove(outPath.c_str());
  if (!status || *status != 0) {
    if (error) *error = "kamcmd failed (" + (status ? std::to_string(*status) : std::string("timeout")) + "): " + text;
    return std::nullopt;
  }
  return text;
}

std::vector<Binding> KamailioRegistrar::bindingsOf(const std::string& user, std::string* error) {
  std::string why;
  auto out = rpc({"ul.lookup", "location", user + "@" + kRealm}, &why);
  if (!out) {
    if (error) *error = why;
    return {};
  }
  // kamcmd exits 0 on RPC errors too; a missing AoR just means no bindings.
  if (startsWith(*out, "error:")) {
    // "not found" leaves *error untouched, so a caller telling no bindings from a failure should
    // pass in an empty string.
    if (out->find("not found") == std::string::npos && error) *error = trim(*out);
    return {};
  }
  return parseBindings(*out);
}

std::vector<std::string> KamailioRegistrar::contactsOf(const std::string& user) {
  std::vector<std::string> uris;
  // Lookup errors are dropped here: a failed RPC and a user without bindings both give an empty
  // list.
  for (const Binding& b : bindingsOf(user)) uris.push_back(b.uri);
  return uris;
}

bool KamailioRegistrar::waitForBindings(const std::string& user, size_t count, milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (int i = 0; i < 1000; ++i) {
    // The count must match exactly. It is tested before the deadline, so even a limit of 0 gets
    // one lookup.
    if (bindingsOf(user).size() == count) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

}  // namespace qxtest
