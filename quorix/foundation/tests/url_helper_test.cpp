// The URL helper's expressions and templates, the parameter cipher, opening
// named addresses, and HTTP requests against a local server.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>

#include <filesystem>
#include <fstream>

#include "quorix/foundation/http_transfer.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/services.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/url_helper.h"
#include "quorix/foundation/tests/update_test_support.h"
#include "test_support.h"

namespace {

using namespace quorix::foundation;

class UrlHelperTest : public ::testing::Test {
 protected:
  UrlHelperTest() : helper(&store, &settings) {
    store.OpenKey("\\Accounts\\Account_0\\", true);
    store.WriteString("Username", "a b");
    store.OpenKey("\\GUI\\", true);
    settings.PartnerID = 42;
    settings.CurrentLCID = 1031;
    settings.ParamSalt = "{5BB2FEC2-0FF2-417F-B712-EBBF76C877D5}";
  }
  void Load(const std::string& ini) {
    TMemoryStream s(ini);
    s.Seek(s.Size());  // the whole stream counts, wherever its position
    helper.LoadFromStream(&s);
  }
  TMyRegistry store;
  TSettings settings;
  TMyUrlHelper helper;
};

TEST_F(UrlHelperTest, Expressions) {
  Load("[VARS]\n$user=anna\nnested=md5(abc)\nself=f(self)\nping=pong(pang)\npang=ping(ping)\n");
  struct {
    const char* expression;
    std::string want;
  } cases[] = {
      {"md5(abc)", "900150983cd24fb0d6963f7d28e17f72"},
      {"MD5 (abc)", "900150983cd24fb0d6963f7d28e17f72"},
      {"base64(anna)", "YW5uYQ=="},
      {"urlencode($username)", "a+b"},
      {"urlencode(a&b=c/d~é)", "a%26b%3Dc%2Fd%7E%C3%A9"},
      {"$user", "anna"},
      {"$USER", "anna"},  // names in any case, as everywhere in the INI table
      {" $user", " $user"},
      {"$nobody", "$nobody"},
      {"$username", "a b"},
      {"$Partner_ID", "42"},
      {"$lcid", "1031"},
      {"$winworkgroup", ""},
      {"trim( \t x y \r\n)", "x y"},
      {"uppercase(grüße)", "GRÜSSE"},
      {"lowercase(ÄB)", "äb"},
      {"upper(text)", "text"},           // unknown function: its argument as a variable
      {"upper($user)", "anna"},
      {"fn(nested)", "900150983cd24fb0d6963f7d28e17f72"},  // the variable's value is evaluated
      {"md5(abc)tail", "900150983cd24fb0d6963f7d28e17f72tail"},
      {"md5(abc)tail(x)", helper.Md5Hex("abc)tail(x")},  // the last ")" closes
      {"urlencode(base64(anna))", "YW5uYQ%3D%3D"},
      {"base64(md5(abc))", "OTAwMTUwOTgzY2QyNGZiMGQ2OTYzZjdkMjhlMTdmNzI="},
      {")(", ")("},
      {"", ""},
      {"g(self)", ""},  // refers to itself: stops with an empty text
      {"x(ping)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(helper.EvaluateExpression(c.expression), c.want) << c.expression;

  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(helper.EvaluateExpression("$wincomputername"), host);
  EXPECT_EQ(helper.EvaluateExpression("$winuser"), getpwuid(geteuid())->pw_name);
  EXPECT_FALSE(helper.EvaluateExpression("$winlocalip").empty());
  EXPECT_EQ(TMyUrlHelper(nullptr, nullptr).EvaluateExpression("$username"), "");
}

TEST_F(UrlHelperTest, TemplatesAndTheirIndex) {
  Load("[URLS]\nShop=https://shop/?u=<urlencode($username)>&p=<$partner_id>\nEmpty=\n"
       "Cut=x<abc\nToken=https://t/?a=<base64(anna)>&b=<urlencode(base64(anna))>&c=<md5(abc)>\n"
       "Loop=https://l/<g(self)>end\n[VARS]\nself=f(self)\n");
  EXPECT_EQ(helper.GetUrlCount(), 5);
  EXPECT_EQ(helper.GetUrl("shop"), "https://shop/?u=a+b&p=42");
  EXPECT_EQ(helper.GetUrlByIndex(0), "https://shop/?u=a+b&p=42");
  EXPECT_EQ(helper.GetUrlByIndex(2), "x");
  EXPECT_EQ(helper.GetUrlByIndex(-1), "");
  EXPECT_EQ(helper.GetUrlByIndex(5), "");
  EXPECT_EQ(helper.GetUrl("absent"), "");
  // Base64 in an address is percent-encoded once, however it was written.
  EXPECT_EQ(helper.GetUrl("Token"), "https://t/?a=YW5uYQ%3D%3D&b=YW5uYQ%3D%3D&c=900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(helper.GetUrl("Loop"), "https://l/end");
  EXPECT_EQ(helper.ExpandTemplate("a<<$partner_id>>b"), "a<$partner_id>b");
  EXPECT_EQ(helper.GetAccountUsername(), "a b");
  EXPECT_EQ(store.GetCurrentPath(), "\\GUI");
  helper.LoadFromStream(nullptr);
  EXPECT_EQ(helper.GetUrlCount(), 5);
  Load("");
  EXPECT_EQ(helper.GetUrlCount(), 0);
}

TEST_F(UrlHelperTest, ParameterCipher) {
  Load("");
  std::string encrypted = helper.EvaluateExpression("encrypt(secret text, $partner_id)");
  EXPECT_EQ(BlowfishDecryptString(encrypted, "42", ""), "secret text");
  EXPECT_NE(helper.EvaluateExpression("blowfish(secret text, $partner_id)"), encrypted);  // a new IV each time
  const std::string inUrl = helper.ExpandTemplate("<encrypt(secret text,42)>");
  EXPECT_EQ(inUrl.find_first_of("+/="), std::string::npos) << inUrl;
  std::string decoded;
  for (size_t i = 0; i < inUrl.size(); ++i) {
    if (inUrl[i] == '%') {
      decoded += char(std::stoi(inUrl.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += inUrl[i];
    }
  }
  EXPECT_EQ(BlowfishDecryptString(decoded, "42", ""), "secret text");
  // No key: the parameter salt.
  EXPECT_EQ(BlowfishDecryptString(helper.EvaluateExpression("encrypt(x,)"), "", settings.ParamSalt), "x");

  for (const std::string text : {"", "a", "exactly8", "a longer text with ümlauts and 17+ bytes"}) {
    const std::string e = EncryptParamString(text, settings.ParamSalt);
    EXPECT_EQ(e.empty(), text.empty());
    EXPECT_EQ(DecryptParamString(e, settings.ParamSalt), text);
    if (!text.empty()) {
      EXPECT_NE(DecryptParamString(e, "another salt"), text);
    }
    EXPECT_EQ(EncryptParamForUrl(text, settings.ParamSalt).find_first_of("+/="), std::string::npos);
  }
  // No check sum: a wrong salt's padding reads about once in 256, and only
  // the text test refuses it then; many salts show it refused every time.
  const std::string secret = EncryptParamString("s3cret pw", settings.ParamSalt);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(DecryptParamString(secret, "wrong salt " + std::to_string(i)), "") << i;
  EXPECT_EQ(DecryptParamString("not base64!", settings.ParamSalt), "");
  EXPECT_EQ(DecryptParamString("QUJD", settings.ParamSalt), "");  // too short
  EXPECT_EQ(BlowfishEncryptString("x", "", ""), "");                // no key at all
  std::string before, after;
  SplitAtChar("a,b,c", ',', before, after);
  EXPECT_EQ(before + "|" + after, "a|b,c");
  SplitAtChar("abc", ',', before, after);
  EXPECT_EQ(before + "|" + after, "abc|");
}

struct FakeOpener : TDesktopOpener {
  bool Open(const std::string& url) override {
    opened.push_back(url);
    return result;
  }
  std::vector<std::string> opened;
  bool result = true;
};

struct FakeEngine : TPhoneEngineCommands {
  void RunWizard(const std::string& key, const std::string& value, bool forced) override {
    runs.push_back(key + value + (forced ? "!" : ""));
  }
  std::vector<std::string> runs;
};

TEST_F(UrlHelperTest, OpenUrlByNameOnlyHandsWebAddressesToTheDesktop) {
  Load("[URLS]\nShop=https://shop/?p=<$partner_id>\nMail=mailto:help@example.org\nWiz=http://x/##WIZARD##\n"
       "Script=javascript:alert(1)\nFile=file:///etc/passwd\nCmd=/usr/bin/xterm\nBlank=\n");
  FakeOpener opener;
  FakeEngine engine;
  struct {
    const char* name;
    TOpenUrlResult want;
  } cases[] = {{"Shop", TOpenUrlResult::Opened},   {"Mail", TOpenUrlResult::Opened},
               {"Wiz", TOpenUrlResult::Wizard},    {"Script", TOpenUrlResult::Refused},
               {"File", TOpenUrlResult::Refused},  {"Cmd", TOpenUrlResult::Refused},
               {"Blank", TOpenUrlResult::Empty},   {"Absent", TOpenUrlResult::Empty}};
  for (const auto& c : cases) EXPECT_EQ(OpenUrlByName(&helper, c.name, &engine, opener), c.want) << c.name;
  EXPECT_EQ(opener.opened, (std::vector<std::string>{"https://shop/?p=42", "mailto:help@example.org"}));
  EXPECT_EQ(engine.runs, (std::vector<std::string>{"\\Accounts\\RegisterWizard\\ConfigURLs!"}));
  opener.result = false;
  EXPECT_EQ(OpenUrlByName(&helper, "Shop", &engine, opener), TOpenUrlResult::OpenFailed);
  EXPECT_EQ(OpenUrlByName(nullptr, "Shop", &engine, opener), TOpenUrlResult::Empty);
}

// A real HTTP server on a free loopback port: python3's http.server.
class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { quorix::foundation::test::EnsureCoreApplication(); }
  void SetUp() override {
    script = std::filesystem::temp_directory_path() / ("qx-http-" + std::to_string(getpid()) + ".py");
    std::ofstream(script) << R"(import base64, http.server, sys, time
class Handler(http.server.BaseHTTPRequestHandler):
    def reply(self, code, body, headers=()):
        self.send_response(code)
        for k, v in headers: self.send_header(k, v)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        if self.path.startswith('/slow'):
            time.sleep(60)
            return
        if self.path.startswith('/ok'):
            cache = self.headers.get('Cache-Control', '') + self.headers.get('Pragma', '')
            return self.reply(200, ('agent=%s cache=%s' % (self.headers.get('User-Agent'), cache)).encode())
        if self.path.startswith('/auth'):
            if self.headers.get('Authorization') == 'Basic ' + base64.b64encode(b'u:p w').decode():
                return self.reply(200, b'welcome')
            return self.reply(401, b'', [('WWW-Authenticate', 'Basic realm="q"')])
        self.reply(404, b'missing')
    def log_message(self, *args): pass
http.server.ThreadingHTTPServer.daemon_threads = True
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)";
    port = quorix::foundation::test::StartPortServer(server, {QString::fromStdString(script.string())});
    ASSERT_FALSE(port.empty());
    base = "http://127.0.0.1:" + port;
  }
  void TearDown() override {
    server.kill();
    server.waitForFinished(5000);
    std::filesystem::remove(script);
  }
  std::filesystem::path script;
  QProcess server;
  std::string port, base;
};

TEST_F(HttpTest, RequestsRepliesErrorsAndTimeOut) {
  constexpr int kWait = 30000;  // for replies that come; only /slow times out
  THttpReply ok = HttpGet(base + "/ok", kWait, "Quorix Test");
  EXPECT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body.rfind("agent=Quorix Test cache=", 0), 0u) << ok.body;
  EXPECT_NE(ok.body.find("no-cache"), std::string::npos) << ok.body;  // always from the network

  THttpReply missing = HttpGet(base + "/missing", kWait, "Quorix");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.error.empty());

  THttpReply denied = HttpGet(base + "/auth", kWait, "Quorix", "u", "wrong");
  EXPECT_FALSE(denied.ok);
  EXPECT_EQ(denied.status, 401);
  THttpReply allowed = HttpGet(base + "/auth", kWait, "Quorix", "u", "p w");
  EXPECT_TRUE(allowed.ok) << allowed.error;
  EXPECT_EQ(allowed.body, "welcome");

  const auto start = std::chrono::steady_clock::now();
  THttpReply slow = HttpGet(base + "/slow", 500, "Quorix");
  EXPECT_FALSE(slow.ok);
  EXPECT_EQ(slow.status, 0);
  EXPECT_TRUE(slow.timedOut);
  EXPECT_EQ(slow.error.rfind("timed out", 0), 0u) << slow.error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));  // the server waits 60 s

  for (const char* bad : {"ftp://127.0.0.1/x", "file:///etc/passwd", "no address", "http://"}) {
    THttpReply r = HttpGet(bad, 500, "Quorix");
    EXPECT_FALSE(r.ok) << bad;
    EXPECT_EQ(r.error, "not an http or https address") << bad;
  }
}

// Why a request failed is named, for the log and the user: a certificate
// the machine does not trust (with its subject and issuer), a refused
// connection, a name not found, an error status.
TEST_F(HttpTest, AFailureNamesItsCause) {
  test::FileServer untrusted(test::FileServer::Scheme::Https);
  ASSERT_FALSE(untrusted.port.empty()) << "openssl or python3 missing";
  untrusted.Put("x.apr", "reply");
  // Port 1: nobody listens there.
  const std::string closedUrl = "http://127.0.0.1:1/x";
  struct Case {
    std::string url, cause;
  } cases[] = {
      {untrusted.Url("x.apr"),
       "the server's certificate is not trusted: The certificate is self-signed, and untrusted (certificate of "
       "\"127.0.0.1\", issued by \"127.0.0.1\")"},
      {closedUrl, "the connection was refused"},
      {"http://no-such-host.invalid/x.apr", "the server's name was not found"},
      {base + "/missing", "HTTP status 404"},
  };
  for (const Case& c : cases) {
    const THttpReply r = HttpGet(c.url, 30000, "Quorix");
    EXPECT_FALSE(r.ok) << c.url;
    EXPECT_EQ(r.error.rfind(c.cause, 0), 0u) << c.url << ": " << r.error;
  }
  EXPECT_EQ(HttpFailureText(THttpError::kNone, 200, ""), "");
  EXPECT_EQ(HttpFailureText(THttpError::kTimeout, 0, ""), "timed out: the server sent nothing for too long");
  EXPECT_EQ(HttpFailureText(THttpError::kOther, 0, "odd"), "odd");
}

TEST_F(HttpTest, FailedRequestsAreLoggedWithoutTheirQuery) {
  test::LogCapture log;
  FireHttpRequest(base + "/ok?password=secret", 30000);
  FireHttpRequest(base + "/missing?password=secret", 30000);
  const std::vector<std::string> logged = log.Lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("/missing"), std::string::npos) << logged[0];
  EXPECT_EQ(logged[0].find("secret"), std::string::npos) << logged[0];
}

}  // namespace
