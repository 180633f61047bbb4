// Data-file location, the autostart entry and the URL schemes as desktop
// entries in a temporary XDG home (checked with desktop-file-validate), and
// the help file.
#include "quorix/foundation/data_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QObject>
#include <QProcess>
#include <QThread>
#include <filesystem>
#include <fstream>
#include <map>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/paths.h"
#include "quorix/foundation/app_identity.h"
#include "quorix/foundation/ini_table.h"
#include "quorix/foundation/services.h"
#include "test_support.h"
#include "tests/support/process_wait.h"

namespace {

using namespace quorix::foundation;
using quorix::foundation::test::EnvGuard;
namespace fs = std::filesystem;

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// desktop-file-validate's verdict: empty when the entry is valid.
std::string validate(const fs::path& file) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start("desktop-file-validate", {QString::fromStdString(file.string())});
  if (!qxtest::WaitFinished(p, 20000)) return "desktop-file-validate did not run";
  const std::string out = p.readAll().toStdString();
  return p.exitCode() == 0 && out.find("error") == std::string::npos ? std::string() : out;
}

class DataFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qx-data-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "prog dir $x");
    config = std::make_unique<EnvGuard>("XDG_CONFIG_HOME", (dir / "config").string());
    data = std::make_unique<EnvGuard>("XDG_DATA_HOME", (dir / "data").string());
    place.folder = (dir / "prog dir $x").string() + "/";
    place.path = place.folder + "quorix";
    place.baseName = "quorix";
  }
  void TearDown() override {
    config.reset();
    data.reset();
    fs::remove_all(dir);
  }
  void Touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }
  fs::path dir;
  std::unique_ptr<EnvGuard> config, data;
  TProgramPlace place;
};

TEST_F(DataFilesTest, TheLastFolderHoldingTheFileWins) {
  const std::vector<std::string> folders = {(dir / "prog").string(), (dir / "all").string() + "/",
                                            (dir / "user").string()};
  for (const auto& f : folders) fs::create_directories(f);
  struct {
    std::vector<int> holders;
    int want;
  } cases[] = {{{}, 0}, {{0}, 0}, {{1}, 1}, {{2}, 2}, {{0, 2}, 2}, {{0, 1}, 1}, {{0, 1, 2}, 2}};
  for (const auto& c : cases) {
    for (const auto& f : folders) fs::remove(fs::path(f) / "quorix.krg");
    for (int h : c.holders) Touch(fs::path(folders[size_t(h)]) / "quorix.krg");
    std::string want = folders[size_t(c.want)];
    if (want.back() != '/') want += '/';
    EXPECT_EQ(LocateDataFileIn(folders, "quorix", ".krg"), want + "quorix.krg") << c.want;
  }
  // Another program name looks for files of its own name.
  Touch(fs::path(folders[2]) / "phone2.ksk");
  EXPECT_EQ(LocateDataFileIn(folders, "phone2", ".ksk"), folders[2] + "/phone2.ksk");
  EXPECT_EQ(LocateDataFileIn(folders, "phone2", ".krg"), folders[0] + "/phone2.krg");

  // The browser configuration, in either spelling; lower case first in a
  // folder, the last folder holding one wins.
  struct {
    std::vector<std::pair<int, const char*>> files;
    std::string want;
  } browser[] = {
      {{}, folders[0] + "/browser.ini"},
      {{{1, "Browser.ini"}}, folders[1] + "Browser.ini"},
      {{{1, "Browser.ini"}, {1, "browser.ini"}}, folders[1] + "browser.ini"},
      {{{2, "browser.ini"}, {0, "Browser.ini"}}, folders[2] + "/browser.ini"},
      {{{0, "Browser.ini"}}, folders[0] + "/Browser.ini"},
  };
  for (const auto& c : browser) {
    for (const auto& f : folders)
      for (const char* n : {"browser.ini", "Browser.ini"}) fs::remove(fs::path(f) / n);
    for (const auto& [folder, name] : c.files) Touch(fs::path(folders[size_t(folder)]) / name);
    EXPECT_EQ(LocateBrowserConfigIn(folders), c.want);
  }

  // The real folders: program folder, all-users, per-user ($QUORIX_HOME here).
  EnvGuard home("QUORIX_HOME", (dir / "home").string());
  const std::vector<std::string> real = GetDataFolders();
  ASSERT_EQ(real.size(), 3u);
  EXPECT_EQ(real[0], qx::executableDir() + "/");
  EXPECT_EQ(real[1], "/etc/xdg/quorix/");
  EXPECT_EQ(real[2], (dir / "home").string() + "/");
  Touch(dir / "home" / (qx::programBaseName() + ".kna"));
  EXPECT_EQ(LocateDataFile(".kna"), (dir / "home").string() + "/" + qx::programBaseName() + ".kna");
  EXPECT_EQ(LocateDataFile(".none"), qx::executableDir() + "/" + qx::programBaseName() + ".none");
  EXPECT_EQ(GetResourceFileName(), qx::executableDir() + "/res.krs");
}

TEST_F(DataFilesTest, SavesGoToThePerUserFolderWhenTheFoundOneIsNotWritable) {
  fs::create_directories(dir / "ro");
  Touch(dir / "ro" / "quorix.krg");
  const std::string user = (dir / "user").string();
  EXPECT_EQ(DataFileSavePath((dir / "ro" / "quorix.krg").string(), user), (dir / "ro" / "quorix.krg").string());
  EXPECT_EQ(DataFileSavePath("/etc/xdg/quorix/quorix.krg", user), user + "/quorix.krg");
  if (geteuid() != 0) {  // root writes anywhere
    chmod((dir / "ro").c_str(), 0500);
    EXPECT_EQ(DataFileSavePath((dir / "ro" / "quorix.krg").string(), user), user + "/quorix.krg");
    chmod((dir / "ro").c_str(), 0700);
  }
}

TEST_F(DataFilesTest, AutostartIsAValidDesktopEntry) {
  const fs::path file = dir / "config" / "autostart" / "quorix.desktop";
  EXPECT_EQ(AutostartFileName(place), file.string());
  EXPECT_FALSE(IsAutostartEnabled(place));
  SetAutostart(place, true);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(validate(file), "");
  EXPECT_TRUE(IsAutostartEnabled(place));
  TIniTable entry;
  entry.SetText(readText(file));
  EXPECT_EQ(entry.ReadString("Desktop Entry", "Exec", ""), "\"" + place.folder.substr(0, place.folder.find('$')) +
                                                                "\\\\$x/quorix\"");
  EXPECT_EQ(entry.ReadString("Desktop Entry", "TryExec", ""), place.path);
  SetAutostart(place, true);  // again: same file
  EXPECT_TRUE(IsAutostartEnabled(place));

  // The program under another name has its own entry.
  TProgramPlace other = place;
  other.baseName = "phone2";
  other.path = place.folder + "phone2";
  EXPECT_FALSE(IsAutostartEnabled(other));
  SetAutostart(other, true);
  EXPECT_TRUE(IsAutostartEnabled(other));
  EXPECT_NE(readText(dir / "config" / "autostart" / "phone2.desktop").find("phone2\""), std::string::npos);

  SetAutostart(place, false);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(IsAutostartEnabled(place));
  SetAutostart(place, false);  // nothing to remove: no harm

  // An entry the user switched off in the desktop's settings.
  std::ofstream(file) << "[Desktop Entry]\nType=Application\nName=q\nExec=q\nHidden=true\n";
  EXPECT_FALSE(IsAutostartEnabled(place));
}

// The desktop's answer for each scheme, as GIO would give it.
TSchemeHandlerQuery Handlers(std::map<std::string, std::optional<std::string>> table) {
  return [table = std::move(table)](const std::string& scheme) -> std::optional<std::string> {
    const auto it = table.find(scheme);
    return it == table.end() ? std::optional<std::string>("") : it->second;
  };
}

TEST(SchemeChoice, OnlySchemesWithoutAnotherHandlerAreTaken) {
  TProgramPlace place;
  place.baseName = "quorix";
  struct {
    std::optional<std::string> handler;
    bool makeDefault;
    TSchemeChoice want;
  } cases[] = {
      {"", false, TSchemeChoice::kTakeAndDefault},                    // nobody takes the links
      {std::nullopt, false, TSchemeChoice::kTakeAndDefault},          // the desktop cannot be asked
      {"quorix-sip.desktop", false, TSchemeChoice::kTakeAndDefault},  // our own entry
      {"org.quorix.Quorix.desktop", false, TSchemeChoice::kTakeAndDefault},
      {"linphone.desktop", false, TSchemeChoice::kLeave},          // another phone
      {"quorixfan.desktop", false, TSchemeChoice::kLeave},         // only our prefix with its dash counts
      {"linphone.desktop", true, TSchemeChoice::kTakeAndDefault},  // the user asked for us
  };
  for (const auto& c : cases)
    EXPECT_EQ(ChooseSchemeRegistration(c.handler, place, c.makeDefault), c.want) << c.handler.value_or("(unknown)");
}

TEST_F(DataFilesTest, UrlSchemesRegisterAsValidHandlersOnlyWhereNoOtherProgramTakesThem) {
  fs::create_directories(dir / "config");
  const std::string userList =
      "# chosen by the user\n[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/sip=other.desktop\n"
      "\n[Added Associations]\nimage/png=viewer.desktop;\n";
  std::ofstream(dir / "config" / "mimeapps.list") << userList;
  // The program's picture beside it becomes the theme icon the entries name.
  fs::create_directories(place.folder);
  std::ofstream(fs::path(place.folder) / kProgramIconFile) << "PNG";
  // No link helper beside the program (nor installed): no entry at all, and
  // an old one that would break the links goes.
  Touch(dir / "data" / "applications" / "quorix-mute.desktop");
  EXPECT_FALSE(RegisterUrlProtocols(place, false, Handlers({})));
  EXPECT_FALSE(fs::exists(dir / "data" / "applications" / "quorix-mute.desktop"));
  EXPECT_EQ(readText(dir / "config" / "mimeapps.list"), userList);

  const std::string helper = place.folder + "vostrin";
  std::ofstream(helper) << "#!/bin/sh\n";
  fs::permissions(helper, fs::perms::owner_all);
  // What the desktop answers: the user's default for sip:, a system default
  // for tel:, an installed program that declares callto:, our old entry
  // for mute:, nobody for the rest.
  Touch(dir / "data" / "applications" / "quorix-tel.desktop");
  const auto desktop = Handlers({{"sip", "other.desktop"},
                                 {"tel", "system-phone.desktop"},
                                 {"callto", "linphone.desktop"},
                                 {"mute", "quorix-mute.desktop"}});
  EXPECT_TRUE(RegisterUrlProtocols(place, false, desktop));
  ASSERT_EQ(UrlSchemes().size(), 8u);
  for (const TUrlScheme& s : UrlSchemes()) {
    const fs::path file = UrlSchemeFileName(place, s.scheme);
    EXPECT_EQ(file, dir / "data" / "applications" / ("quorix-" + std::string(s.scheme) + ".desktop"));
    const std::string scheme = s.scheme;
    if (scheme == "sip" || scheme == "tel" || scheme == "callto") {
      EXPECT_FALSE(fs::exists(file)) << scheme << " stays with the other program";
      continue;
    }
    ASSERT_TRUE(fs::exists(file)) << scheme;
    EXPECT_EQ(validate(file), "") << scheme;
    TIniTable entry;
    entry.SetText(readText(file));
    EXPECT_EQ(entry.ReadString("Desktop Entry", "Name", ""), s.description);
    EXPECT_EQ(entry.ReadString("Desktop Entry", "MimeType", ""), "x-scheme-handler/" + scheme);
    EXPECT_EQ(entry.ReadString("Desktop Entry", "TryExec", ""), place.folder + "vostrin");
    EXPECT_EQ(entry.ReadString("Desktop Entry", "Exec", ""),
              "\"" + (dir / "prog dir \\\\$x").string() + "/vostrin\" %u");
    // The phone icon by its theme name, not the program's file.
    EXPECT_EQ(entry.ReadString("Desktop Entry", "Icon", ""), kProgramAppId);
  }
  EXPECT_EQ(readText(ProgramIconThemeFile()), "PNG");
  EXPECT_EQ(fs::path(ProgramIconThemeFile()), dir / "data" / "icons" / "hicolor" / "48x48" / "apps" / "org.quorix.Quorix.png");

  // The user's own choice stays; the schemes we took get our default; no
  // default line is written for another program's schemes; comments and
  // other sections stay where they were.
  const std::string list = readText(dir / "config" / "mimeapps.list");
  TIniTable mime;
  mime.SetText(list);
  EXPECT_EQ(mime.ReadString("Default Applications", "text/html", ""), "firefox.desktop");
  EXPECT_EQ(mime.ReadString("Default Applications", "x-scheme-handler/sip", ""), "other.desktop");
  EXPECT_EQ(mime.ReadString("Default Applications", "x-scheme-handler/tel", ""), "");
  EXPECT_EQ(mime.ReadString("Default Applications", "x-scheme-handler/callto", ""), "");
  EXPECT_EQ(mime.ReadString("Default Applications", "x-scheme-handler/mute", ""), "quorix-mute.desktop");
  EXPECT_EQ(mime.ReadString("Default Applications", "x-scheme-handler/zorvan", ""), "quorix-zorvan.desktop");
  EXPECT_EQ(mime.ReadString("Added Associations", "image/png", ""), "viewer.desktop;");
  EXPECT_EQ(mime.Keys("Default Applications").size(), 7u);
  EXPECT_EQ(list.rfind("# chosen by the user\n[Default Applications]\n", 0), 0u) << list;

  // Twice, the desktop now answering with our entries: the same files.
  const std::string entryBefore = readText(UrlSchemeFileName(place, "hangup"));
  const auto after = Handlers({{"sip", "other.desktop"},
                               {"tel", "system-phone.desktop"},
                               {"callto", "linphone.desktop"},
                               {"sip2", "quorix-sip2.desktop"},
                               {"callto2", "quorix-callto2.desktop"},
                               {"zorvan", "quorix-zorvan.desktop"},
                               {"hangup", "quorix-hangup.desktop"},
                               {"mute", "quorix-mute.desktop"}});
  EXPECT_TRUE(RegisterUrlProtocols(place, false, after));
  EXPECT_EQ(readText(dir / "config" / "mimeapps.list"), list);
  EXPECT_EQ(readText(UrlSchemeFileName(place, "hangup")), entryBefore);
  EXPECT_FALSE(fs::exists(UrlSchemeFileName(place, "sip")));

  // The user asks for this program: every scheme is ours, the rest stays.
  EXPECT_TRUE(RegisterUrlProtocols(place, true, after));
  mime.SetText(readText(dir / "config" / "mimeapps.list"));
  EXPECT_EQ(mime.ReadString("Default Applications", "x-scheme-handler/sip", ""), "quorix-sip.desktop");
  EXPECT_EQ(mime.ReadString("Default Applications", "x-scheme-handler/tel", ""), "quorix-tel.desktop");
  EXPECT_EQ(mime.ReadString("Default Applications", "text/html", ""), "firefox.desktop");
  EXPECT_EQ(mime.Keys("Default Applications").size(), 9u);
  EXPECT_NE(readText(dir / "config" / "mimeapps.list").find("# chosen by the user"), std::string::npos);

  EXPECT_FALSE(RegisterUrlProtocol(place, "bad scheme", "x", "/bin/true", 1, "", "%1"));
  EXPECT_FALSE(RegisterUrlProtocol(place, "../x", "x", "/bin/true", 1, "", "%1"));
  EXPECT_FALSE(fs::exists(dir / "data" / "x.desktop"));
}

// The entries as the desktop's own tools read them: xdg-open (xdg-utils'
// generic search) and gio open the link with the helper while it is there;
// once it is gone (the package purged) both pass the entry over and say
// there is no handler, never "Permission denied" from running a path that
// is no more.
TEST_F(DataFilesTest, OnceTheHelperIsGoneTheDesktopPassesTheEntriesOver) {
  if (std::system("command -v xdg-open >/dev/null && command -v gio >/dev/null") != 0)
    GTEST_SKIP() << "xdg-open or gio is not installed";
  // xdg-utils cuts a program's path at its first blank: a plain folder.
  TProgramPlace plain = place;
  plain.folder = (dir / "prog").string() + "/";
  plain.path = plain.folder + "quorix";
  fs::create_directories(plain.folder);
  const std::string helper = plain.folder + "vostrin";
  const std::string opened = (dir / "opened.txt").string();
  std::ofstream(helper) << "#!/bin/sh\necho \"$1\" >> '" << opened << "'\n";
  fs::permissions(helper, fs::perms::owner_all);
  ASSERT_TRUE(RegisterUrlProtocols(plain, false, Handlers({})));
  // A desktop of no known kind, so xdg-open uses its own search; no browser
  // to fall back on; nothing but this test's folders.
  const auto open = [&](const std::string& tool, const std::string& link) {
    const std::string out = (dir / "tool-output.txt").string();
    const std::string command = "env -i PATH=/usr/bin:/bin DISPLAY=:97 BROWSER=qx-no-browser HOME='" + dir.string() +
                                "' XDG_DATA_HOME='" + (dir / "data").string() + "' XDG_CONFIG_HOME='" +
                                (dir / "config").string() + "' XDG_DATA_DIRS='" + (dir / "none").string() + "' " +
                                tool + " '" + link + "' >'" + out + "' 2>&1";
    const int rc = std::system(command.c_str());
    return std::make_pair(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, readText(out));
  };
  const auto openedText = [&] { return fs::exists(opened) ? readText(opened) : std::string(); };
  auto r = open("xdg-open", "sip:bob@example.test");
  EXPECT_EQ(r.first, 0) << r.second;
  r = open("gio open", "sip:carol@example.test");
  EXPECT_EQ(r.first, 0) << r.second;
  // gio starts the helper and does not wait for it.
  EXPECT_TRUE(test::WaitFor([&] { return openedText().find("carol") != std::string::npos; }));
  EXPECT_EQ(openedText(), "sip:bob@example.test\nsip:carol@example.test\n");

  fs::remove(helper);
  for (const char* tool : {"xdg-open", "gio open"}) {
    r = open(tool, "sip:dave@example.test");
    EXPECT_NE(r.first, 0) << tool;
    EXPECT_EQ(r.second.find("Permission denied"), std::string::npos) << tool << ": " << r.second;
    EXPECT_EQ(r.second.find("vostrin"), std::string::npos) << tool << ": " << r.second;
  }
  EXPECT_EQ(openedText().find("dave"), std::string::npos);
}

// The handlers travel from the link helper as text: what one side writes
// the other reads back; anything else answers nothing for every scheme.
TEST(SchemeHandlers, TheHelpersTextIsReadBackOrRefusedWhole) {
  const auto desktop = Handlers({{"sip", "other.desktop"}, {"mute", "quorix-mute.desktop"}});
  const std::optional<std::string> text = SchemeHandlersText(desktop);
  ASSERT_TRUE(text);
  EXPECT_NE(("\n" + *text).find("\nsip\tother.desktop\n"), std::string::npos) << *text;
  const auto read = SchemeHandlersFromText(*text);
  for (const TUrlScheme& s : UrlSchemes()) EXPECT_EQ(read(s.scheme), desktop(s.scheme)) << s.scheme;
  EXPECT_EQ(read("http"), std::nullopt);
  // A desktop that cannot be asked about one scheme gives no text.
  EXPECT_EQ(SchemeHandlersText([](const std::string& scheme) -> std::optional<std::string> {
              if (scheme == "mute") return std::nullopt;
              return "";
            }),
            std::nullopt);
  const std::string whole = *text;
  const std::string firstLine = whole.substr(0, whole.find('\n') + 1);
  for (const std::string& bad :
       {std::string(), whole.substr(0, whole.size() - 1), whole.substr(firstLine.size()),
        whole + "http\tfirefox.desktop\n", firstLine + whole.substr(firstLine.size()) + firstLine,
        "sip other.desktop\n" + whole.substr(firstLine.size()),
        "sip\tother.desktop\r\n" + whole.substr(firstLine.size()),
        "sip\tother\t.desktop\n" + whole.substr(firstLine.size()), std::string("/handlers\n")}) {
    const auto refused = SchemeHandlersFromText(bad);
    for (const TUrlScheme& s : UrlSchemes()) EXPECT_EQ(refused(s.scheme), std::nullopt) << s.scheme << " in " << bad;
  }
}

// The phone asks the desktop through its link helper, so GIO (with its
// thread and some 3 MB) never loads into it; a helper that fails or answers
// garbage leaves every scheme unknown.
TEST_F(DataFilesTest, TheDesktopIsAskedInTheLinkHelpersProcess) {
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "data" / "applications");
  std::ofstream(dir / "config" / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/sip=other.desktop\n";
  std::ofstream(dir / "data" / "applications" / "other.desktop")
      << "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\nMimeType=x-scheme-handler/sip;\n";
  // Only this test's folders: no system program answers.
  const EnvGuard configDirs("XDG_CONFIG_DIRS", (dir / "etc-xdg").string());
  const EnvGuard dataDirs("XDG_DATA_DIRS", (dir / "share").string());
  quorix::foundation::test::EnsureCoreApplication();
  const auto gioMapped = [] { return readText("/proc/self/maps").find("libgio-2.0") != std::string::npos; };
  const bool gioBefore = gioMapped();
  // The helper's answer, waited for.
  const auto ask = [](const std::string& helper) {
    QObject context;
    std::optional<TSchemeHandlerQuery> answer;
    int answers = 0;
    AskSchemeHandlers(helper, &context, [&](const TSchemeHandlerQuery& q) {
      answer = q;
      ++answers;
    });
    for (int i = 0; i < 2000 && !answer; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      QThread::msleep(5);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(answers, 1) << helper;
    return answer.value_or([](const std::string&) -> std::optional<std::string> { return "no answer"; });
  };
  const TSchemeHandlerQuery helper = ask(QX_VOSTRIN_PATH);
  EXPECT_EQ(helper("sip"), "other.desktop");
  EXPECT_EQ(helper("zorvan"), "");
  EXPECT_EQ(helper("http"), std::nullopt);
  if (!gioBefore) {
    EXPECT_FALSE(gioMapped());
  }
  for (const char* broken : {"/bin/false", "/bin/echo", "/nonexistent/vostrin"})
    EXPECT_EQ(ask(broken)("sip"), std::nullopt) << broken;

  // The program registers once the helper has answered: sip: stays with
  // the other program, the rest is ours.
  fs::create_directories(place.folder);
  fs::create_symlink(QX_VOSTRIN_PATH, fs::path(place.folder) / "vostrin");
  QObject form;
  RegisterUrlProtocolsLater(place, &form);
  const fs::path mute = UrlSchemeFileName(place, "mute");
  for (int i = 0; i < 2000 && !fs::exists(mute); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(5);
  }
  EXPECT_TRUE(fs::exists(mute));
  EXPECT_FALSE(fs::exists(UrlSchemeFileName(place, "sip")));
}

TEST(MimeDefaults, OnlyTheSchemesLineChanges) {
  struct {
    const char* list;
    bool replace;
    const char* want;
  } cases[] = {
      {"", false, "[Default Applications]\nx-scheme-handler/sip=q.desktop\n"},
      {"[Added Associations]\na=b\n", false,
       "[Added Associations]\na=b\n\n[Default Applications]\nx-scheme-handler/sip=q.desktop\n"},
      {"[Default Applications]\n# mine\na=b\n\n[X]\nc=d\n", false,
       "[Default Applications]\n# mine\na=b\nx-scheme-handler/sip=q.desktop\n\n[X]\nc=d\n"},
      {"[Default Applications]\nx-scheme-handler/sip=o.desktop\n", false,
       "[Default Applications]\nx-scheme-handler/sip=o.desktop\n"},
      {"[Default Applications]\r\nx-scheme-handler/sip = o.desktop\r\n#c\r\n", true,
       "[Default Applications]\nx-scheme-handler/sip=q.desktop\n#c\n"},
      // The same key in another section is not the default.
      {"[Added Associations]\nx-scheme-handler/sip=o.desktop;\n[Default Applications]\n", false,
       "[Added Associations]\nx-scheme-handler/sip=o.desktop;\n[Default Applications]\n"
       "x-scheme-handler/sip=q.desktop\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SetMimeDefault(c.list, "x-scheme-handler/sip", "q.desktop", c.replace), c.want) << c.list;
}

TEST(DesktopExec, ArgumentsAreQuotedAndEscaped) {
  struct {
    const char* arg;
    const char* want;
  } cases[] = {{"/usr/bin/quorix", "/usr/bin/quorix"},
               {"/opt/my phone/quorix", "\"/opt/my phone/quorix\""},
               {"/a$b", "\"/a\\\\$b\""},
               {"/a\"b", "\"/a\\\\\"b\""},
               {"/a\\b", "\"/a\\\\\\\\b\""},
               {"50%", "50%%"},
               {"", "\"\""}};
  for (const auto& c : cases) EXPECT_EQ(DesktopExecArg(c.arg), c.want) << c.arg;
}

struct RecordingOpener : TDesktopOpener {
  bool Open(const std::string& what) override {
    opened.push_back(what);
    return true;
  }
  std::vector<std::string> opened;
};

TEST_F(DataFilesTest, HelpOpensTheFirstCandidateThatExists) {
  RecordingOpener opener;
  EXPECT_FALSE(OpenHelp(place, opener));
  Touch(place.folder + "help.pdf");
  Touch(place.folder + "help.chm");
  EXPECT_TRUE(OpenHelp(place, opener));
  fs::remove(place.folder + "help.chm");
  fs::create_directories(place.folder + "help.hlp");  // a folder is no help file
  EXPECT_TRUE(OpenHelp(place, opener));
  EXPECT_EQ(opener.opened, (std::vector<std::string>{place.folder + "help.chm", place.folder + "help.pdf"}));

  SetDesktopOpener(&opener);
  EXPECT_EQ(&DesktopOpener(), &opener);
  SetDesktopOpener(nullptr);
  EXPECT_NE(&DesktopOpener(), &opener);
}

// The desktop's opener tells, once xdg-open has ended, whether a program
// took the file (xdg-open's code 3: no program for it), and that nothing
// opened where there is no xdg-open at all.
TEST_F(DataFilesTest, TheDesktopOpenerTellsWhetherAProgramTookTheFile) {
  test::CreateApplicationOnce<QCoreApplication>("foundation_tests");
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "empty");
  const fs::path fake = dir / "bin" / "xdg-open";
  std::ofstream(fake) << "#!/bin/sh\necho \"$1\" >> \"$(dirname \"$0\")/asked\"\n"
                         "case \"$1\" in *nothing*) exit 3;; esac\nexit 0\n";
  fs::permissions(fake, fs::perms::owner_all);
  const std::string systemPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  const struct {
    std::string path, file;
    bool opened;
  } cases[] = {{(dir / "bin").string() + ":" + systemPath, "/shown/help.html", true},
               {(dir / "bin").string() + ":" + systemPath, "/nothing/help.html", false},
               {(dir / "empty").string(), "/shown/help.html", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " with PATH " + c.path);
    const EnvGuard path("PATH", c.path);
    std::optional<bool> told;
    DesktopOpener().OpenAndTell(c.file, [&](bool opened) { told = opened; });
    ASSERT_TRUE(test::WaitFor([&] { return told.has_value(); }, 20000));
    EXPECT_EQ(*told, c.opened);
  }
  std::ifstream asked(dir / "bin" / "asked");
  const std::string files((std::istreambuf_iterator<char>(asked)), {});
  EXPECT_EQ(files, "/shown/help.html\n/nothing/help.html\n");
}

}  // namespace
