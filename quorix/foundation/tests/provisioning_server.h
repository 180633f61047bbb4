#pragma once
// A local provisioning server for the tests: python3's http.server on a
// loopback port it picks itself, serving the files of a folder. It keeps
// the path and query of the last request in "last-query" and the last
// Authorization header in "last-auth"; "/slow" never answers in time,
// "/huge" announces and "/endless" sends 1.5 GB, "/trickle" sends a byte
// every 100 ms,
// "/auth-*" asks for basic credentials first, a missing file gives 404.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/pmc_cipher.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/url_helper.h"
#include "test_support.h"
#include "tests/support/process_wait.h"

namespace quorix::foundation::test {

class ProvisioningServer {
 public:
  ~ProvisioningServer() { Stop(); }

  // Serves folder/www; the base address "http://127.0.0.1:<port>", empty
  // when the server did not start.
  std::string Start(const std::string& folder) {
    m_folder = folder;
    std::filesystem::create_directories(folder + "/www");
    std::ofstream(folder + "/server.py") << R"(import http.server, os, sys, time
root = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        name = self.path.split('?')[0].strip('/')
        with open(os.path.join(root, 'last-query'), 'w') as f: f.write(self.path)
        if name == 'slow':
            time.sleep(30)
            return
        if name in ('huge', 'endless', 'trickle'):
            # huge announces 1.5 GB, endless sends without a length until the
            # client goes, trickle sends a byte every 100 ms.
            self.send_response(200)
            if name == 'huge': self.send_header('Content-Length', str(1536 << 20))
            self.end_headers()
            chunk = b'x' * (1 << 16)
            try:
                for _ in range(24576):
                    if name == 'trickle':
                        self.wfile.write(b'x')
                        self.wfile.flush()
                        time.sleep(0.1)
                    else:
                        self.wfile.write(chunk)
            except (BrokenPipeError, ConnectionResetError):
                pass
            return
        if name.startswith('auth-'):
            auth = self.headers.get('Authorization')
            if not auth:
                self.send_response(401)
                self.send_header('WWW-Authenticate', 'Basic realm="prov"')
                self.send_header('Content-Length', '0')
                self.end_headers()
                return
            with open(os.path.join(root, 'last-auth'), 'w') as f: f.write(auth)
        path = os.path.join(root, name)
        code, body = (200, open(path, 'rb').read()) if name and os.path.isfile(path) else (404, b'none')
        self.send_response(code)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args): pass
http.server.ThreadingHTTPServer.daemon_threads = True
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)";
    const std::string port = StartPortServer(
        m_server, {QString::fromStdString(folder + "/server.py"), QString::fromStdString(folder + "/www")});
    return port.empty() ? std::string() : "http://127.0.0.1:" + port;
  }
  void Stop() {
    if (m_server.state() == QProcess::NotRunning) return;
    m_server.kill();
    m_server.waitForFinished(5000);
  }

  // A file the server gives at /name.
  void Serve(const std::string& name, const std::string& bytes) const {
    std::ofstream(m_folder + "/www/" + name, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string LastQuery() const { return FirstLine("last-query"); }
  std::string LastAuth() const { return FirstLine("last-auth"); }

 private:
  std::string FirstLine(const char* name) const {
    std::ifstream in(m_folder + "/www/" + name);
    std::string line;
    std::getline(in, line);
    return line;
  }
  std::string m_folder;
  QProcess m_server;
};

// A string value under key of r, the key made when missing.
inline void Put(TMyRegistry& r, const std::string& key, const std::string& name, const std::string& value) {
  ASSERT_TRUE(r.OpenKey(key, true));
  r.WriteString(name, value);
  r.CloseKey();
}

// The provisioning key of store: these fetch addresses (a relative one,
// "/name", on the server at base), the HTTP credentials "prov" and
// "h77p-secret", and the allowed proxies.
inline void Provision(TMyRegistry& store, const std::string& base, const std::vector<std::string>& urls,
                      const std::string& allowed) {
  store.DeleteKey("\\AutoProvisioning");
  ASSERT_TRUE(store.OpenKey("\\AutoProvisioning\\", true));
  store.WriteString("HttpUsername", "prov");
  store.WriteString("HttpPassword", "h77p-secret");
  std::string lines;
  for (const std::string& url : urls) lines += (url[0] == '/' ? base + url : url) + "\r\n";
  TMemoryStream list(lines), proxies(allowed);
  store.WriteBinaryData("FetchURLs", list);
  store.WriteBinaryData("AllowedPatchProxies", proxies);
  store.CloseKey();
}

// A parameter the client enciphered into the query, deciphered again;
// "<absent>" when the query has none of that name.
inline std::string QueryParam(const std::string& query, const std::string& name, const std::string& salt) {
  const size_t at = query.find(name + "=");
  if (at == std::string::npos) return "<absent>";
  const size_t start = at + name.size() + 1;
  const std::string raw = query.substr(start, query.find('&', start) - start);
  return DecryptParamString(QByteArray::fromPercentEncoding(QByteArray::fromStdString(raw)).toStdString(), salt);
}

// A store made by fill, as the bytes of an enciphered store file (what a
// provisioning server sends). scratch is a writable folder.
inline std::string EncipheredStore(const std::function<void(TMyRegistry&)>& fill, const std::string& scratch) {
  TMyRegistry r;
  fill(r);
  const std::string file = scratch + "/made.apr";
  if (!SaveRegistryFile(file, r, StoreKeyText(), kStoreFileMarker)) return {};
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::filesystem::remove(file);
  return ss.str();
}

#ifdef QX_KSTORE_PATH
// A provisioning reply as a provider makes it: the kstore tool packs the
// store's text form (lines such as "[\Brand]" and "int PartnerID = 7") into an enciphered
// .apr file. Empty when kstore failed.
inline std::string KstoreReply(const std::string& text, const std::string& scratch) {
  const std::string in = scratch + "/reply.txt", out = scratch + "/reply.apr";
  std::ofstream(in, std::ios::trunc) << "# kstore text 1\n" << text;
  QProcess kstore;
  kstore.start(QX_KSTORE_PATH, {"pack", QString::fromStdString(in), QString::fromStdString(out)});
  if (!qxtest::WaitFinished(kstore, 60000) || kstore.exitCode() != 0) return {};
  std::ifstream file(out, std::ios::binary);
  std::stringstream ss;
  ss << file.rdbuf();
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  return ss.str();
}
#endif

}  // namespace quorix::foundation::test
