// vostrin: the link helper the desktop starts for the program's URL
// schemes, and the restart helper.
//
//   vostrin [/PHONEID=n] <link>   hands the link to the running phone (the
//                                  instance n); with no phone listening it
//                                  starts the phone beside it and delivers
//                                  once the phone's queue is up.
//   vostrin /handlers              prints the program the desktop opens
//                                  each of the phone's URL schemes with,
//                                  "<scheme>\t<entry id>" a line (GIO is
//                                  asked here, not in the phone).
//   vostrin /restart /pid=N /exe=NAME /params=TEXT
//                                  waits (bounded) for process N to end,
//                                  then starts NAME from the phone's folder
//                                  with TEXT split at blanks, without a shell.
// The phone's folder is ours in the build tree, bin/ once installed (we
// live in libexec/quorix/ then).
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop_handlers.h"
#include "platform/install_dirs.h"
#include "platform/paths.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/data_files.h"
#include "quorix/foundation/ipc_queue.h"
#include "quorix/foundation/protocol_links.h"

namespace fd = quorix::foundation;
using namespace std::chrono_literals;

namespace {

// The phone started by us has this long to listen while it runs (a first
// start shows the set-up wizard before the phone listens); one that ends
// without listening ends the wait at once.
constexpr auto kStartLimit = 120s;
constexpr auto kProcessEndLimit = 60s;  // the program to restart has this long to end
constexpr const char* kPhoneProgram = "quorix";

// The phone's folder: ours in the build tree, bin/ when we are installed
// among the helpers (libexec/quorix/); with a trailing slash.
std::string ProgramFolder() {
  const std::string own = fd::CurrentProgramPlace().folder;
  if (qx::fileExists(own + kPhoneProgram)) return own;
  const std::string installed = qx::installedProgramDirFrom(own);
  return installed.empty() || !qx::fileExists(installed + "/" + kPhoneProgram) ? own : installed + "/";
}

bool HasPrefix(const std::string& text, const std::string& prefix) {
  return fd::LowerAscii(text.substr(0, prefix.size())) == fd::LowerAscii(prefix);
}

// Ended: gone, or a zombie nobody reaped yet.
bool ProcessEnded(long pid) {
  if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

int Restart(const std::vector<std::string>& args) {
  long pid = 0;
  std::string exe, params;
  for (const std::string& a : args) {
    if (HasPrefix(a, "/pid=")) pid = std::strtol(a.c_str() + 5, nullptr, 10);
    if (HasPrefix(a, "/exe=")) exe = a.substr(5);
    if (HasPrefix(a, "/params=")) params = a.substr(8);
  }
  // Only a program of this folder is started.
  if (exe.empty() || exe.find('/') != std::string::npos || exe == "." || exe == "..") {
    std::fprintf(stderr, "vostrin: /exe= must name a program of the phone's folder\n");
    return 2;
  }
  if (pid > 0) {
    const auto end = std::chrono::steady_clock::now() + kProcessEndLimit;
    while (!ProcessEnded(pid)) {
      if (std::chrono::steady_clock::now() > end) {
        std::fprintf(stderr, "vostrin: process %ld did not end\n", pid);
        return 3;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  std::vector<std::string> arguments;
  for (const std::string& p : fd::SplitText(params, ' '))
    if (!p.empty()) arguments.push_back(p);
  const std::string folder = ProgramFolder();
  // Spawned in a session of its own; it outlives us.
  if (fd::StartChildProcess(folder + exe, arguments, folder) == 0) {
    std::fprintf(stderr, "vostrin: cannot start %s\n", (folder + exe).c_str());
    return 4;
  }
  return 0;
}

bool Deliver(const std::string& queue, const std::string& message) {
  return fd::SendIpcQueueMessage(queue, message.data(), uint32_t(message.size()), nullptr, 0, 200);
}

int HandLink(const std::string& link, int phoneId) {
  uint8_t command = 0;
  std::string text;
  if (!fd::LinkToProtocolCommand(link, &command, &text)) {
    std::fprintf(stderr, "vostrin: not a link of the phone: %s\n", link.c_str());
    return 2;
  }
  const std::string queue = fd::ProtocolQueueName(phoneId);
  const std::string message = fd::ProtocolMessage(command, text);
  if (Deliver(queue, message)) return 0;
  // No phone listens: start it and wait for its queue.
  const std::string folder = ProgramFolder();
  std::vector<std::string> arguments;
  if (phoneId != 0) arguments.push_back("/PHONEID=" + std::to_string(phoneId));
  // Our own child, so its end and exit status are known; it outlives us.
  const pid_t pid = pid_t(fd::StartChildProcess(folder + kPhoneProgram, arguments, folder));
  if (pid == 0) {
    std::fprintf(stderr, "vostrin: cannot start the phone\n");
    return 4;
  }
  const auto end = std::chrono::steady_clock::now() + kStartLimit;
  bool started = true;
  while (std::chrono::steady_clock::now() < end) {
    if (Deliver(queue, message)) return 0;
    int status = 0;
    if (started && ::waitpid(pid, &status, WNOHANG) == pid) {
      started = false;
      // A second start that woke the running phone ends with 0, and that
      // phone may still be starting: the wait goes on. Any other end was
      // said by the phone itself (a message, its log).
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (Deliver(queue, message)) return 0;
        std::fprintf(stderr, "vostrin: the phone ended (%s %d) without taking the link\n",
                     WIFEXITED(status) ? "exit status" : "signal",
                     WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        return 5;
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  std::fprintf(stderr, "vostrin: the phone did not take the link within %lld s\n",
               static_cast<long long>(kStartLimit.count()));
  return 5;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && fd::LowerAscii(args[0]) == "/restart") return Restart(args);
  if (!args.empty() && fd::LowerAscii(args[0]) == "/handlers") {
    const std::optional<std::string> text = fd::SchemeHandlersText(qx::desktopSchemeHandler);
    if (!text) {
      std::fprintf(stderr, "vostrin: the desktop's handlers cannot be asked (no GIO)\n");
      return 3;
    }
    std::fputs(text->c_str(), stdout);
    return 0;
  }
  int phoneId = 0;
  std::string link;
  for (const std::string& a : args) {
    if (HasPrefix(a, "/PHONEID="))
      phoneId = int(std::strtol(a.c_str() + 9, nullptr, 10));
    else if (link.empty())
      link = a;
  }
  if (link.empty()) {
    std::fprintf(stderr, "usage: vostrin [/PHONEID=n] <link> | vostrin /restart /pid=N /exe=NAME /params=TEXT\n");
    return 2;
  }
  return HandLink(link, phoneId);
}
