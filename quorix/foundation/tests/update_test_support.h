#pragma once
// Update archives made at test time: zip files with the entries a test
// names (safe or not), signed with a key pair of the test's own; and a web
// server on loopback to fetch them from.
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <QProcess>
#include <QString>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorix/foundation/tests/test_support.h"
#include "quorix/foundation/update_archive.h"
#include "tests/support/process_wait.h"

namespace quorix::foundation::test {

struct TZipEntry {
  enum Kind { File, Folder, Link };
  std::string name;
  std::string data;  // a link's target for Link
  Kind kind = File;
  int mode = -1;  // rwx bits to store; -1: none
};

inline TZipEntry ZipFile(std::string name, std::string data, int mode = -1) {
  return {std::move(name), std::move(data), TZipEntry::File, mode};
}
inline TZipEntry ZipFolder(std::string name) { return {std::move(name), {}, TZipEntry::Folder, -1}; }
inline TZipEntry ZipLink(std::string name, std::string target) {
  return {std::move(name), std::move(target), TZipEntry::Link, 0777};
}

// The bytes of a zip holding the entries in order, stored uncompressed so a
// test can find and damage an entry's data.
inline std::string BuildZip(const std::vector<TZipEntry>& entries) {
  char path[] = "/tmp/qx-zip-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  int error = 0;
  zip_t* za = zip_open(path, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!za) throw std::runtime_error("zip_open failed");
  for (const TZipEntry& e : entries) {
    zip_int64_t index = -1;
    if (e.kind == TZipEntry::Folder) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      index = src ? zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
      if (index < 0 && src) zip_source_free(src);
      if (index >= 0) zip_set_file_compression(za, zip_uint64_t(index), ZIP_CM_STORE, 0);
    }
    if (index < 0) throw std::runtime_error("cannot add " + e.name + ": " + zip_strerror(za));
    uint32_t type = e.kind == TZipEntry::Folder ? S_IFDIR : e.kind == TZipEntry::Link ? S_IFLNK : S_IFREG;
    // Without a mode the entry carries DOS attributes, as from a Windows tool.
    if (e.mode >= 0 || e.kind == TZipEntry::Link)
      zip_file_set_external_attributes(za, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                       (type | uint32_t(e.mode < 0 ? 0 : e.mode)) << 16);
    else
      zip_file_set_external_attributes(za, zip_uint64_t(index), 0, ZIP_OPSYS_DOS,
                                       e.kind == TZipEntry::Folder ? 0x10 : 0x20);
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  ::unlink(path);
  return s.str();
}

// The archive with one byte of the first occurrence of marker changed: its
// entry then fails its check sum.
inline std::string DamageEntry(std::string archive, const std::string& marker) {
  const size_t at = archive.find(marker);
  if (at == std::string::npos) throw std::runtime_error("marker not in archive");
  archive[at] = char(archive[at] ^ 0x55);
  return archive;
}

// A key pair made for one test run.
inline const TUpdateKeyPair& TestKeys() {
  static const TUpdateKeyPair keys = NewUpdateKeyPair();
  return keys;
}
// Another one, whose signatures the first key refuses.
inline const TUpdateKeyPair& OtherKeys() {
  static const TUpdateKeyPair keys = NewUpdateKeyPair();
  return keys;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A web server on loopback: python3's http.server serving the files of a
// folder of its own, on a port it picks, writing down every path asked for.
// Https uses a certificate made for the test (certFile, for 127.0.0.1); the
// server does not start when openssl cannot make it.
class FileServer {
 public:
  enum class Scheme { Http, Https };

  explicit FileServer(Scheme scheme = Scheme::Http) : m_scheme(scheme == Scheme::Https ? "https" : "http") {
    std::filesystem::create_directories(root());
    std::string key = "-";
    if (scheme == Scheme::Https) {
      key = dir.path() + "/key.pem";
      const std::string cert = dir.path() + "/cert.pem";
      QProcess openssl;
      openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                "-keyout", QString::fromStdString(key), "-out", QString::fromStdString(cert), "-days",
                                "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
      if (!qxtest::WaitFinished(openssl, 60000) || openssl.exitCode() != 0) return;
      certFile = cert;
    }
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
    port = StartPortServer(
        process, {QString::fromStdString(script), QString::fromStdString(root()), QString::fromStdString(logFile()),
                  QString::fromStdString(certFile.empty() ? "-" : certFile), QString::fromStdString(key)});
  }
  ~FileServer() {
    process.kill();
    process.waitForFinished(5000);
  }
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  std::string root() const { return dir.path() + "/www"; }
  std::string logFile() const { return dir.path() + "/requests.log"; }
  std::string Url(const std::string& path) const { return m_scheme + "://127.0.0.1:" + port + "/" + path; }
  void Put(const std::string& path, const std::string& bytes) const { WriteFile(root() + "/" + path, bytes); }
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    std::ifstream in(logFile());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void ClearRequests() const { std::filesystem::remove(logFile()); }

  TempDir dir{"qx-file-server"};
  // The certificate of an https server (its own authority), for programs
  // started by the test; empty for http.
  std::string certFile;
  // Empty when the server did not start.
  std::string port;
  QProcess process;

 private:
  std::string m_scheme;
};

}  // namespace quorix::foundation::test
