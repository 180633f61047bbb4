#pragma once
// A web server on loopback over TLS for the update tests: python3's
// http.server with a certificate made at test time, which this process
// trusts (other processes trust it through SSL_CERT_FILE=certFile).
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quorix/foundation/tests/test_support.h"
#include "quorix/foundation/tests/update_test_support.h"

namespace quorix::ui::test {

using foundation::test::TempDir;
using foundation::test::WriteFile;

// A web server on loopback over TLS with a certificate made for the test,
// which this process trusts; it writes down every path asked for.
class TlsServer {
 public:
  // plain: http on the same terms, for what needs no certificate.
  explicit TlsServer(bool plain = false) : m_scheme(plain ? "http" : "https") {
    std::filesystem::create_directories(root());
    const std::string key = dir.path() + "/key.pem", cert = dir.path() + "/cert.pem";
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                              "-keyout", QString::fromStdString(key), "-out", QString::fromStdString(cert), "-days",
                              "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0) return;
    certFile = cert;
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(cert)));
    QSslConfiguration::setDefaultConfiguration(conf);
    const std::string script = dir.path() + "/server.py";
    std::ofstream(script) << R"(import functools, http.server, ssl, sys
root, log, cert, key = sys.argv[1:5]
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        with open(log, 'a') as f: f.write(self.path + '\n')
        return super().do_GET()
    def log_message(self, *args): pass
http.server.ThreadingHTTPServer.daemon_threads = True
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Handler, directory=root))
if cert != '-':
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";
    port = foundation::test::StartPortServer(
        process, {QString::fromStdString(script), QString::fromStdString(root()), QString::fromStdString(logFile()),
                  QString::fromStdString(plain ? "-" : cert), QString::fromStdString(key)});
  }
  ~TlsServer() {
    process.kill();
    process.waitForFinished(5000);
  }
  std::string root() const { return dir.path() + "/www"; }
  std::string logFile() const { return dir.path() + "/requests.log"; }
  std::string Url(const std::string& path) const { return m_scheme + "://127.0.0.1:" + port + "/" + path; }
  void Put(const std::string& path, const std::string& bytes) { WriteFile(root() + "/" + path, bytes); }
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    std::ifstream in(logFile());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string m_scheme;
  TempDir dir{"qx-tls-server"};
  // The certificate (its own authority), for programs started by the test.
  std::string certFile;
  std::string port;
  QProcess process;
};

}  // namespace quorix::ui::test
