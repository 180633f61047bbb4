#pragma once
// A short-message web service for tests: python3's http.server on a
// loopback port, answering with files the test writes and recording every
// request line.
#include <QProcess>
#include <QTcpServer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "quorix/engine/tests/engine_test_support.h"

namespace quorix::engine::test {

// python3's http.server on a loopback port it picks. GET /r/<file> answers
// with that file of the test's folder (404 without), /r/slow/<file> the
// same after two seconds, /r/held/<file> the same once the test releases it
// (Release), /hang takes the request and never answers,
// /big answers 9 MiB. Each request line is printed as
// "REQ <connection>.<request> <path>", connections numbered as accepted.
class SmsService {
 public:
  SmsService() {
    EnsureCoreApplication();
    m_script = m_dir.path() + "/server.py";
    std::ofstream(m_script) << R"(import http.server, os, sys, threading, time
root = sys.argv[1]
lock = threading.Lock()
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_GET(self):
        self.count = getattr(self, 'count', 0) + 1
        with lock:
            print('REQ %d.%d %s' % (self.server.seqs.get(self.request.fileno(), 0), self.count, self.path), flush=True)
        name = self.path.split('?')[0]
        if name.startswith('/hang'):
            time.sleep(120)
            return
        if name.startswith('/big'):
            body, code = b'x' * (9 * 1024 * 1024), 200
        else:
            if name.startswith('/r/slow/'):
                time.sleep(2)
            if name.startswith('/r/held/'):
                gate = os.path.join(root, os.path.basename(name) + '.go')
                for _ in range(3000):
                    if os.path.exists(gate):
                        break
                    time.sleep(0.02)
            try:
                body, code = open(os.path.join(root, os.path.basename(name)), 'rb').read(), 200
            except OSError:
                body, code = b'missing', 404
        self.send_response(code)
        self.send_header('Content-Type', 'text/xml')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args): pass
class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    accepted = 0
    seqs = {}
    def process_request(self, request, address):
        Server.accepted += 1
        self.seqs[request.fileno()] = Server.accepted
        super().process_request(request, address)
server = Server(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)";
    m_port = foundation::test::StartPortServer(
        m_server, {QString::fromStdString(m_script), QString::fromStdString(m_dir.path())});
  }
  ~SmsService() {
    m_server.kill();
    m_server.waitForFinished(5000);
  }
  bool Running() const { return !m_port.empty(); }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + m_port + path; }
  void Reply(const std::string& file, const std::string& body) const {
    std::ofstream(m_dir.path() + "/" + file, std::ios::binary) << body;
  }
  // Lets the held requests for file answer.
  void Release(const std::string& file) const { std::ofstream(m_dir.path() + "/" + file + ".go") << "go"; }
  // The request paths so far in the order they arrived.
  std::vector<std::string> Requests() { return Paths(); }
  bool WaitForRequests(size_t n) {
    return PumpUntil([&] { return Requests().size() >= n; }, std::chrono::milliseconds(30000));
  }
  // Waits until a request's path equals path.
  bool WaitForRequest(const std::string& path, std::chrono::milliseconds limit) {
    return PumpUntil(
        [&] {
          const std::vector<std::string> seen = Requests();
          return std::find(seen.begin(), seen.end(), path) != seen.end();
        },
        limit);
  }
  // The address lists of the SMS settings, each with its one address on
  // this service, as a provider sets them up.
  std::vector<std::pair<std::string, std::string>> AddressLists() const {
    const std::pair<const char*, const char*> lists[] = {
        {"URLsFetchCountryList", "/r/countries?u=%%username%%&l=%%lcid%%"},
        {"URLsFetchInbox", "/r/inbox?u=%%username%%"},
        {"URLsFetchOutbox", "/r/outbox?u=%%username%%"},
        {"URLsSendSMS", "/r/outbox?send=1&c=%%country_id%%&to=%%b_number%%&m=%%sms_msg%%"},
        {"URLsDeleteSMS", "/r/deleted?id=%%sms_id%%&a=%%folder_action%%"},
        {"URLsSetReadSMS", "/r/inbox?read=%%sms_id%%&a=%%folder_action%%"},
        {"URLsAnswerSMS", "/r/inbox?answer=%%sms_id%%&m=%%sms_msg%%"},
    };
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, path] : lists) out.emplace_back(name, Url(path));
    return out;
  }

 private:
  std::vector<std::string> Paths() {
    m_out += m_server.readAllStandardOutput().toStdString();
    std::vector<std::pair<std::pair<int, int>, std::string>> seen;
    size_t at = 0;
    for (size_t nl; (nl = m_out.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = m_out.substr(at, nl - at);
      int conn = 0, count = 0;
      char path[4096] = {0};
      if (std::sscanf(line.c_str(), "REQ %d.%d %4095s", &conn, &count, path) == 3)
        seen.push_back({{conn, count}, path});
    }
    std::vector<std::string> paths;
    for (const auto& s : seen) paths.push_back(s.second);
    return paths;
  }

  foundation::test::TempDir m_dir{"qx-sms"};
  std::string m_script;
  QProcess m_server;
  std::string m_port;
  std::string m_out;
};

// A loopback port that refuses connections.
inline std::string ClosedPortUrl(const std::string& path) {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  const int port = probe.serverPort();
  probe.close();
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace quorix::engine::test
