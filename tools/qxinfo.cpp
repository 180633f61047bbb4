// qxinfo: what Quorix sees of this machine: version, network addresses,
// folders, and whether its libraries load.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/net.h"
#include "platform/paths.h"
#include "platform/version.h"

namespace {

void usage() {
  std::puts(
      "usage: qxinfo [--help]\n"
      "Prints the Quorix version, this host's IPv4 addresses, the folders Quorix\n"
      "reads and writes, and whether libhalvek, libtesmar, libsondel and libmixbo\n"
      "load, unload and load again.");
}

bool tryLoad(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::printf("  %-14s failed: %s\n", qx::baseName(path).c_str(), ::dlerror());
    return false;
  }
  ::dlclose(handle);
  const bool unloaded = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD) == nullptr;
  handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  const bool reloaded = handle != nullptr;
  if (handle != nullptr) ::dlclose(handle);
  std::printf("  %-14s loads%s%s\n", qx::baseName(path).c_str(), unloaded ? ", unloads" : ", stays loaded",
              reloaded ? ", loads again" : ", does not load again");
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
  std::printf("Address shown to the network: %s\n", qx::primaryLocalAddressText().c_str());
  std::printf("Interfaces:\n");
  for (const auto& itf : qx::listInterfaces()) {
    std::printf("  %-12s %-15s %s%s\n", itf.name.c_str(), qx::dottedIPv4(itf.address).c_str(), itf.up ? "up" : "down",
                itf.loopback ? ", loopback" : "");
  }
  std::printf("\nFolders:\n  program  %s\n  data     %s\n  config   %s\n  state    %s\n  runtime  %s\n",
              qx::executableDir().c_str(), qx::dataDir().c_str(), qx::configDir().c_str(), qx::stateDir().c_str(),
              qx::runtimeDir().c_str());
  std::printf("\nLibraries:\n");
  bool ok = true;
  for (const char* lib : {"libsondel.so", "libtesmar.so", "libhalvek.so", "libmixbo.so"}) {
    ok = tryLoad(qx::executableDir() + "/" + lib) && ok;
  }
  return ok ? 0 : 1;
}
