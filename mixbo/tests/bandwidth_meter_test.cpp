// The bandwidth meter against a local HTTP server that can deliver fast,
// trickle, fail, and that records the uploads it receives.
#include "mixbo/bandwidth_meter.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quorix/foundation/tests/test_support.h"

namespace {

using mixbo::TMyBandWidthMeter;
using quorix::foundation::test::WaitFor;

// GET /fast: 256 KiB at once. GET /slow: 2 KiB every 50 ms without end.
// POST anywhere: the multipart body is read (slowly on /slow) and its field
// name, content length and whether it is all zeros are appended to the log
// file, one line per upload; GET lines are logged too. /missing: 404.
constexpr char kServer[] = R"PY(
import http.server, sys, time, re
log = sys.argv[1]
def note(text):
    with open(log, 'a') as f:
        f.write(text + '\n')
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a): pass
    def do_GET(self):
        note('GET ' + self.path + ' ' + self.headers.get('User-Agent', ''))
        if self.path == '/missing':
            self.send_response(404); self.send_header('Content-Length', '0'); self.end_headers(); return
        if self.path == '/fast':
            body = b'x' * 262144
            self.send_response(200); self.send_header('Content-Length', str(len(body))); self.end_headers()
            self.wfile.write(body); return
        self.send_response(200); self.send_header('Content-Length', str(1 << 30)); self.end_headers()
        try:
            while True:
                self.wfile.write(b'y' * 2048); self.wfile.flush(); time.sleep(0.05)
        except Exception:
            pass
    def do_POST(self):
        length = int(self.headers.get('Content-Length', '0'))
        note('POST ' + self.path + ' start')
        data = b''
        try:
            while len(data) < length:
                if self.path == '/slow':
                    chunk = self.rfile.read(min(1024, length - len(data))); time.sleep(0.05)
                else:
                    chunk = self.rfile.read(length - len(data))
                if not chunk: break
                data += chunk
        except Exception:
            pass
        if len(data) < length:
            note('POST ' + self.path + ' cut'); return
        boundary = self.headers.get_content_type() == 'multipart/form-data' and \
            re.search(r'boundary="?([^";]+)"?', self.headers['Content-Type']).group(1).encode()
        parts = [p for p in data.split(b'--' + boundary) if p not in (b'', b'--\r\n', b'--')]
        for p in parts:
            head, _, body = p.partition(b'\r\n\r\n')
            body = body[:-2] if body.endswith(b'\r\n') else body
            name = re.search(rb'name="([^"]*)"', head).group(1).decode()
            note('PART %s %d %s' % (name, len(body), 'zeros' if body.count(0) == len(body) else 'data'))
        self.send_response(200); self.send_header('Content-Length', '2'); self.end_headers(); self.wfile.write(b'ok')
http.server.ThreadingHTTPServer.daemon_threads = True
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

class BandWidthMeter : public ::testing::Test {
 protected:
  void SetUp() override {
    quorix::foundation::test::CreateApplicationOnce<QApplication>("mixbo_tests");
    script = dir.path() + "/server.py";
    logFile = dir.path() + "/server.log";
    std::ofstream(script) << kServer;
    const std::string port = quorix::foundation::test::StartPortServer(
        server, {QString::fromStdString(script), QString::fromStdString(logFile)});
    ASSERT_FALSE(port.empty());
    base = "http://127.0.0.1:" + port;
    meter.OnProgress = [this](int32_t p) {
      progress.push_back(p);
      if (p == 50 && meter.State() == TMyBandWidthMeter::kDownload) fiftyInDownload = true;
    };
    meter.OnDone = [this] { ++done; };
  }
  void TearDown() override {
    server.kill();
    server.waitForFinished(5000);
  }
  std::vector<std::string> ServerLog() const {
    std::ifstream in(logFile);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  quorix::foundation::test::TempDir dir{"qx-bwm"};
  std::string script, logFile, base;
  QProcess server;
  TMyBandWidthMeter meter;
  std::vector<int32_t> progress;
  bool fiftyInDownload = false;
  int done = 0;
};

TEST_F(BandWidthMeter, FastServerEndsTheDownloadEarlyThenUploadsOneZeroField) {
  meter.URL = base + "/fast";
  meter.SetAgent("Quorix Test-BandWidthTest");
  meter.Start();
  meter.Start();  // ignored while running
  ASSERT_TRUE(WaitFor([&] { return done > 0; }, 60000));
  EXPECT_EQ(done, 1);
  EXPECT_EQ(meter.State(), TMyBandWidthMeter::kIdle);
  // The finished download counts as its whole share: 50 %, then the upload.
  EXPECT_TRUE(fiftyInDownload);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  EXPECT_GT(meter.DownloadSpeed(), 0.0f);
  EXPECT_GT(meter.UploadSpeed(), 0.0f);

  const std::vector<std::string> log = ServerLog();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "GET /fast Quorix Test-BandWidthTest") << "one GET, no second start";
  EXPECT_EQ(log[1], "POST /fast start");
  EXPECT_EQ(log[2], "PART dummy 1048576 zeros");
  EXPECT_EQ(log.size(), 3u);
}

TEST_F(BandWidthMeter, SlowLineIsAbortedAtBothLimits) {
  meter.URL = base + "/slow";
  meter.SetDownloadTimeLimit(2);  // at least 4
  meter.SetUploadTimeLimit(4);
  ASSERT_EQ(meter.DownloadTimeLimit(), 4);
  QElapsedTimer t;
  t.start();
  meter.Start();
  ASSERT_TRUE(WaitFor([&] { return meter.State() == TMyBandWidthMeter::kUpload; }, 30000));
  EXPECT_GE(t.elapsed(), 4000);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(meter.DownloadElapsed(), 4);
  EXPECT_GT(meter.DownloadSpeed(), 0.0f);
  ASSERT_TRUE(WaitFor([&] { return done > 0; }, 30000));
  EXPECT_GE(t.elapsed(), 8000);
  EXPECT_EQ(meter.UploadElapsed(), 4);
  EXPECT_EQ(progress.back(), 100);
  const std::vector<std::string> log = ServerLog();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].rfind("GET /slow", 0), 0u);
  EXPECT_EQ(log[1], "POST /slow start");
  EXPECT_EQ(std::count(log.begin(), log.end(), "PART dummy 1048576 zeros"), 0) << "the upload was cut";
}

TEST_F(BandWidthMeter, ErrorsGiveZeroSpeedsAndDone) {
  for (const std::string& url : {base + "/missing", std::string("http://127.0.0.1:1/x"), std::string()}) {
    SCOPED_TRACE(url);
    done = 0;
    progress.clear();
    meter.URL = url;
    meter.Start();
    ASSERT_TRUE(WaitFor([&] { return done > 0; }, 30000));
    EXPECT_EQ(meter.State(), TMyBandWidthMeter::kIdle);
    EXPECT_EQ(meter.DownloadSpeed(), 0.0f);
    EXPECT_EQ(meter.UploadSpeed(), 0.0f);
    EXPECT_EQ(progress.back(), 100);
  }
  // No upload follows a failed download.
  for (const std::string& line : ServerLog()) EXPECT_EQ(line.rfind("POST", 0), std::string::npos) << line;
}

TEST_F(BandWidthMeter, SpeedIsTheMeanOfTheEventRates) {
  meter.URL = base + "/slow";
  meter.Start();  // the download phase, before any event of the network arrives
  for (float rate : {100.0f, 120.0f, 140.0f}) meter.DownloadProgress(rate, 1);
  meter.UploadProgress(30.0f, 0);
  EXPECT_FLOAT_EQ(meter.DownloadSpeed(), 120.0f);
  EXPECT_FLOAT_EQ(meter.UploadSpeed(), 30.0f);
  EXPECT_EQ(meter.DownloadElapsed(), 1);
  EXPECT_EQ(progress, std::vector<int32_t>{6});  // 1 of 16 seconds, rounded
  meter.Start();                                 // ignored: the sums stay
  EXPECT_FLOAT_EQ(meter.DownloadSpeed(), 120.0f);
}

TEST(BandWidthMeterMath, LimitsAndRounding) {
  TMyBandWidthMeter m;
  for (auto [set, want] : {std::pair{2, 4}, {4, 4}, {-1, 4}, {9, 9}}) {
    m.SetDownloadTimeLimit(set);
    m.SetUploadTimeLimit(set);
    EXPECT_EQ(m.DownloadTimeLimit(), want) << set;
    EXPECT_EQ(m.UploadTimeLimit(), want) << set;
  }
  for (auto [value, want] : {std::pair{120.5, 120}, {121.5, 122}, {120.49, 120}, {0.5, 0}, {2.5, 2}, {-0.5, 0}}) {
    EXPECT_EQ(mixbo::RoundHalfEven(value), want) << value;
  }
}

}  // namespace
