// The desktop's answer to "who takes this scheme's links", read through GIO
// in a child process with an XDG world of its own (GIO reads its folders
// once per process).
#include "platform/desktop_handlers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;

void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

std::string Entry(const std::string& name, const std::string& mime) {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=/bin/true %u\n" +
         (mime.empty() ? "" : "MimeType=" + mime + ";\n");
}

// Each scheme's answer as "scheme=answer" lines, asked in a child whose
// environment points at root's folders; "?" where GIO cannot be loaded.
std::map<std::string, std::string> AskInChild(const fs::path& root, const std::vector<std::string>& schemes) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root / "etc-xdg").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "share").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    std::string out;
    for (const std::string& s : schemes) {
      const std::optional<std::string> h = qx::desktopSchemeHandler(s);
      out += s + "=" + (h ? *h : "?") + "\n";
    }
    const ssize_t written = ::write(fds[1], out.data(), out.size());
    ::_exit(written == ssize_t(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::map<std::string, std::string> answers;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    const size_t eq = line.find('=');
    answers[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return answers;
}

// The XDG rules of precedence as the desktop applies them: the user's
// defaults, the user's added associations, the system's defaults, then the
// installed programs that declare the scheme; a default naming no installed
// entry counts for nothing.
TEST(DesktopHandlers, TheDesktopsOwnRulesDecide) {
  char pattern[] = "/tmp/qxhandlers-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  Write(root / "config" / "mimeapps.list",
        "[Default Applications]\nx-scheme-handler/sip=userphone.desktop\nx-scheme-handler/hangup=gone.desktop\n"
        "\n[Added Associations]\nx-scheme-handler/sip2=added.desktop;\n");
  Write(root / "etc-xdg" / "mimeapps.list", "[Default Applications]\nx-scheme-handler/tel=systemphone.desktop\n");
  const fs::path apps = root / "share" / "applications";
  Write(apps / "userphone.desktop", Entry("User phone", "x-scheme-handler/sip"));
  Write(apps / "otherphone.desktop", Entry("Other phone", "x-scheme-handler/sip"));
  Write(apps / "added.desktop", Entry("Added", ""));
  Write(apps / "systemphone.desktop", Entry("System phone", "x-scheme-handler/tel"));
  Write(apps / "linphone.desktop", Entry("Declares callto", "x-scheme-handler/callto"));
  // What update-desktop-database makes when a package installs a program:
  // GIO finds the programs that declare a type through it.
  Write(apps / "mimeinfo.cache",
        "[MIME "
        "Cache]\nx-scheme-handler/callto=linphone.desktop;\nx-scheme-handler/"
        "sip=otherphone.desktop;userphone.desktop;\n");
  fs::create_directories(root / "data");

  const auto answers = AskInChild(root, {"sip", "sip2", "tel", "callto", "zorvan", "hangup"});
  fs::remove_all(root);
  ASSERT_EQ(answers.size(), 6u);
  if (answers.at("sip") == "?") GTEST_SKIP() << "GIO (libgio-2.0.so.0) is not installed";
  EXPECT_EQ(answers.at("sip"), "userphone.desktop");
  EXPECT_EQ(answers.at("sip2"), "added.desktop");
  EXPECT_EQ(answers.at("tel"), "systemphone.desktop");
  EXPECT_EQ(answers.at("callto"), "linphone.desktop");
  EXPECT_EQ(answers.at("zorvan"), "");
  EXPECT_EQ(answers.at("hangup"), "");
}

}  // namespace
