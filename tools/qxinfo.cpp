// qxinfo: what Quorix sees of this machine: version, network addresses,
// folders, and whether its libraries load.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "bindings/library_exports.h"
#include "platform/desktop_handlers.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/version.h"

namespace {

void usage() {
  std::puts(
      "usage: qxinfo [--help]\n"
      "Prints the Quorix version, this host's IPv4 addresses, the folders Quorix\n"
      "reads and writes, the programs the desktop opens the phone's links with,\n"
      "and whether libhalvek, libtesmar, libsondel and libmixbo load with every\n"
      "export of their headers, unload and load again.");
}

// Loads the library beside us with its whole export table, unloads it and
// loads it again, as the program does when it restarts its engine.
template <class Table>
bool tryLoad() {
  const std::string path = qx::libraryPath(Table::kFile);
  qx::Library<Table> lib;
  std::string error;
  if (!lib.load(path, &error)) {
    std::printf("  %-14s failed: %s\n", Table::kFile, error.c_str());
    return false;
  }
  lib.unload();
  const bool unloaded = !qx::isLibraryLoaded(path);
  const bool reloaded = lib.load(path, &error);
  lib.unload();
  std::printf("  %-14s loads with its %zu exports%s%s\n", Table::kFile, Table::kCount,
              unloaded ? ", unloads" : ", stays loaded", reloaded ? ", loads again" : ", does not load again");
  return reloaded;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    usage();
    return 0;
  }
  if (argc > 1) {
    usage();
    return 2;
  }
  std::printf("Quorix %s\n\n", qx::versionText());
  // Without STUN, peers reached by the default route see this address.
  std::printf("Address towards the default route: %s\n", qx::primaryLocalAddressText().c_str());
  std::printf("Interfaces:\n");
  for (const auto& itf : qx::listInterfaces()) {
    std::printf("  %-12s %-15s %s%s\n", itf.name.c_str(), qx::dottedIPv4(itf.address).c_str(), itf.up ? "up" : "down",
                itf.loopback ? ", loopback" : "");
  }
  std::printf("\nFolders:\n  program  %s\n  data     %s\n  config   %s\n  state    %s\n  runtime  %s\n",
              qx::executableDir().c_str(), qx::dataDir().c_str(), qx::configDir().c_str(), qx::stateDir().c_str(),
              qx::runtimeDir().c_str());
  // The same schemes the program registers (quorix/foundation/data_files.cpp).
  std::printf("\nLinks (as the desktop opens them):\n");
  for (const char* scheme : {"sip", "sip2", "tel", "callto", "callto2", "zorvan", "hangup", "mute"}) {
    const std::optional<std::string> handler = qx::desktopSchemeHandler(scheme);
    std::printf("  %-8s %s\n", scheme,
                !handler           ? "(the desktop's tools cannot be asked)"
                : handler->empty() ? "(none)"
                                   : handler->c_str());
  }
  std::printf("\nLibraries:\n");
  bool ok = true;
  ok = tryLoad<qx::SondelExports>() && ok;
  ok = tryLoad<qx::TesmarExports>() && ok;
  ok = tryLoad<qx::HalvekExports>() && ok;
  ok = tryLoad<qx::MixboExports>() && ok;
  return ok ? 0 : 1;
}
