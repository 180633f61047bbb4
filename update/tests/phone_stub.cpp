// A stand-in phone for the updater's tests, copied into a test installation
// under the phone's name.
//   stub --start-updater <updater> <zip> <key> [--pid=N] -- [arguments...]
//     starts the updater as the phone does (its own process id unless
//     --pid names another), prints the updater's process id, and ends when
//     its standard input closes.
//   stub [arguments...]
//     appends "<version.txt beside it>|<arguments>" to started.log beside it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/update_archive.h"

int main(int argc, char** argv) {
  using namespace quorix::foundation;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string folder = qx::executableDir() + "/";
  if (args.size() >= 4 && args[0] == "--start-updater") {
    int64_t pid = int64_t(::getpid());
    size_t at = 4;
    if (at < args.size() && args[at].rfind("--pid=", 0) == 0) pid = std::stoll(args[at++].substr(6));
    if (at < args.size() && args[at] == "--") ++at;
    const std::vector<std::string> phoneArgs(args.begin() + long(at), args.end());
    const int64_t child = StartChildProcess(
        folder + args[1], UpdaterArguments(pid, qx::baseName(qx::executablePath()), args[2], args[3], phoneArgs),
        folder);
    std::printf("started %lld\n", static_cast<long long>(child));
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return child ? 0 : 1;
  }
  std::ifstream version(folder + "version.txt");
  std::stringstream v;
  v << version.rdbuf();
  std::string line = v.str();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  line += "|";
  for (size_t i = 0; i < args.size(); ++i) line += (i ? " " : "") + args[i];
  line += "\n";
  const int fd = ::open((folder + "started.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  const bool ok = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
  ::close(fd);
  return ok ? 0 : 1;
}
