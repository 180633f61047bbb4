#pragma once
// The update tests' web server over TLS, whose certificate made at test time
// this process trusts (other processes trust it through
// SSL_CERT_FILE=certFile).
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

#include "quorix/foundation/tests/test_support.h"
#include "quorix/foundation/tests/update_test_support.h"

namespace quorix::ui::test {

using foundation::test::TempDir;
using foundation::test::WriteFile;

// A web server on loopback over TLS with a certificate made for the test,
// which this process trusts; it writes down every path asked for.
class TlsServer : public foundation::test::FileServer {
 public:
  TlsServer() : FileServer(Scheme::Https) {
    if (certFile.empty()) return;
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(certFile)));
    QSslConfiguration::setDefaultConfiguration(conf);
  }
};

}  // namespace quorix::ui::test
