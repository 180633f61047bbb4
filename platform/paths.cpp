#include "platform/paths.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/install_dirs.h"

// The build's install layout (see cmake/QuorixInstallDirs.cmake).
#ifndef QX_INSTALL_DATA_FROM_BIN
#define QX_INSTALL_DATA_FROM_BIN ""
#endif
#ifndef QX_INSTALL_LIB_FROM_BIN
#define QX_INSTALL_LIB_FROM_BIN ""
#endif
#ifndef QX_INSTALL_LIBEXEC_FROM_BIN
#define QX_INSTALL_LIBEXEC_FROM_BIN ""
#endif
#ifndef QX_INSTALL_BIN_FROM_LIBEXEC
#define QX_INSTALL_BIN_FROM_LIBEXEC ""
#endif

namespace qx {
namespace {

std::string canonical(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return std::string();
  std::string result(resolved);
  std::free(resolved);
  return result;
}

// An environment value usable as a base folder: set and absolute. Relative
// values are ignored, as the XDG base directory rules require.
std::string absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return std::string();
  return value;
}

std::string homeDir() {
  std::string home = absoluteEnv("HOME");
  if (!home.empty()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(size)]);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.get(), static_cast<size_t>(size), &found) == 0 &&
      found && found->pw_dir && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return std::string();
}

// $QUORIX_HOME[/sub], else $xdgVar/quorix, else ~/fallback/quorix; created private.
std::string userDir(const char* homeSub, const char* xdgVar, const char* fallback) {
  std::string dir = absoluteEnv("QUORIX_HOME");
  if (!dir.empty()) {
    if (homeSub) dir += homeSub;
  } else {
    dir = absoluteEnv(xdgVar);
    if (dir.empty()) {
      const std::string home = homeDir();
      if (home.empty()) return std::string();
      dir = home + fallback;
    }
    dir += "/quorix";
  }
  return ensurePrivateDir(dir) ? dir : std::string();
}

std::string stripTrailingSlashes(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}

}  // namespace

std::string modulePathOf(const void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) {
    return std::string();
  }
  // The main program's link map has an empty name.
  const char* name = map && map->l_name ? map->l_name : info.dli_fname;
  if (!name || !*name) return executablePath();
  std::string resolved = canonical(name);
  return resolved.empty() ? std::string(name) : resolved;
}

std::string executablePath() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t len = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (len < 0) return std::string();
    if (static_cast<size_t>(len) < buffer.size()) {
      buffer.resize(static_cast<size_t>(len));
      return buffer;
    }
    if (buffer.size() >= 65536) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

std::string executableDir() {
  const std::string path = executablePath();
  return path.empty() ? std::string() : dirName(path);
}

std::string programBaseName() {
  const std::string path = executablePath();
  if (path.empty()) return std::string();
  return baseName(replaceExtension(path, std::string()));
}

std::string dirName(const std::string& path) {
  if (path.empty()) return ".";
  const std::string trimmed = stripTrailingSlashes(path);
  const size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return stripTrailingSlashes(trimmed.substr(0, slash));
}

std::string baseName(const std::string& path) {
  if (path.empty()) return std::string();
  const std::string trimmed = stripTrailingSlashes(path);
  if (trimmed == "/") return "/";
  const size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string replaceExtension(const std::string& path, const std::string& ext) {
  const size_t slash = path.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  // Leading dots name hidden files ("/home/u/.profile"); they are no extension.
  size_t firstReal = nameStart;
  while (firstReal < path.size() && path[firstReal] == '.') ++firstReal;
  const size_t dot = path.rfind('.');
  if (dot != std::string::npos && dot > firstReal) return path.substr(0, dot) + ext;
  return path + ext;
}

bool ensurePrivateDir(const std::string& path) {
  if (path.empty()) return false;
  // mkdir -p: parents may be links (e.g. /home on some systems); only the
  // final folder is checked.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    if (path[pos - 1] == '/') continue;
    const std::string parent = path.substr(0, pos);
    if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // Check and tighten through one descriptor so a swap between the check and
  // the chmod cannot redirect it; O_NOFOLLOW refuses a link as the final folder.
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
  if (ok && (st.st_mode & 07777) != 0700) ok = fchmod(fd, 0700) == 0;
  close(fd);
  return ok;
}

bool isDirWritable(const std::string& path) {
  struct stat st{};
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return access(path.c_str(), W_OK | X_OK) == 0;
}

bool fileExists(const std::string& path) {
  struct stat st{};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// A real folder (no link) of this user that nobody else may enter.
bool isOwnPrivateDir(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Why path is no private folder of this user, for the user to read; empty
// when it is one. madeErrno is what making it failed with, when it did.
std::string privateDirRefusal(const std::string& path, int madeErrno) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    const int why = madeErrno != 0 ? madeErrno : errno;
    return std::string("cannot be made: ") + std::strerror(why);
  }
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "is no folder";
  if (st.st_uid != geteuid()) return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    return std::string("is open to other users (mode ") + mode + ")";
  }
  return std::string();
}

// "  <path>: <why>" lines; fallbacks refused alike in a row share one line.
struct TRefusals {
  struct TFolder {
    std::string path, why;
    bool fallback;
  };
  std::vector<TFolder> folders;
  std::string text() const {
    std::string out;
    for (size_t i = 0; i < folders.size();) {
      size_t j = i + 1;
      while (folders[i].fallback && j < folders.size() && folders[j].fallback && folders[j].why == folders[i].why) ++j;
      out += "\n  " + folders[i].path;
      if (j - i > 1) {
        // "<tmp>/quorix-1000-1 to -16"
        const std::string& last = folders[j - 1].path;
        out += " to " + last.substr(last.rfind('-'));
      }
      out += ": " + folders[i].why;
      i = j;
    }
    return out;
  }
};

std::mutex g_runtimeNoteLock;
std::string g_runtimeNote;

}  // namespace

std::string runtimeDirUnder(const std::string& xdg, const std::string& tmpRoot, std::string* note) {
  if (note != nullptr) note->clear();
  TRefusals refused;
  if (!xdg.empty()) {
    const std::string dir = xdg + "/quorix";
    errno = 0;
    if (ensurePrivateDir(dir)) return dir;
    refused.folders.push_back({dir, privateDirRefusal(dir, errno), false});
  } else {
    refused.folders.push_back({"XDG_RUNTIME_DIR", "not set", false});
  }
  // The shared folder is taken only when it is ours and private: anyone may
  // have made it first.
  const std::string dir = tmpRoot + "/quorix-" + std::to_string(geteuid());
  if (isOwnPrivateDir(dir)) return dir;
  // Every process of this user must meet in one folder, so the way round a
  // squatter is a fixed sequence of names, walked alike by all of them: a
  // fallback one of them made before wins (also once the squatter is gone,
  // so no later process parts from the earlier ones), then the shared name
  // if it is free, then the first fallback name that can be made ours.
  const auto fallback = [&dir](int n) { return dir + "-" + std::to_string(n); };
  const auto takeFallback = [&](const std::string& chosen) {
    if (note != nullptr) *note = dir + " is not a private folder of this user; using " + chosen;
    return chosen;
  };
  for (int n = 1; n <= kRuntimeFallbacks; ++n)
    if (isOwnPrivateDir(fallback(n))) return takeFallback(fallback(n));
  const int madeShared = mkdir(dir.c_str(), 0700) == 0 ? 0 : errno;
  if (madeShared == 0 && isOwnPrivateDir(dir)) return dir;
  refused.folders.push_back({dir, privateDirRefusal(dir, madeShared), false});
  for (int n = 1; n <= kRuntimeFallbacks; ++n) {
    const std::string candidate = fallback(n);
    // Made by us now, or by another process of ours a moment ago.
    const int made = mkdir(candidate.c_str(), 0700) == 0 ? 0 : errno;
    if ((made == 0 || made == EEXIST) && isOwnPrivateDir(candidate)) return takeFallback(candidate);
    refused.folders.push_back({candidate, privateDirRefusal(candidate, made == EEXIST ? 0 : made), true});
  }
  if (note != nullptr)
    *note = dir + " is not a private folder of this user, and no other could be made. Tried:" + refused.text();
  return std::string();
}

std::string runtimeDir() {
  std::string note;
  const std::string tmp = absoluteEnv("TMPDIR");
  const std::string dir = runtimeDirUnder(absoluteEnv("XDG_RUNTIME_DIR"), tmp.empty() ? "/tmp" : tmp, &note);
  std::lock_guard<std::mutex> lock(g_runtimeNoteLock);
  g_runtimeNote = note;
  return dir;
}

std::string runtimeDirNote() {
  std::lock_guard<std::mutex> lock(g_runtimeNoteLock);
  return g_runtimeNote;
}

std::string nameScope() {
  const char* value = std::getenv("QUORIX_NAME_SCOPE");
  std::string scope;
  for (const char* p = value; p != nullptr && *p != '\0' && scope.size() < 64; ++p) {
    const char c = *p;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') scope += c;
  }
  return scope;
}

std::string dataDir() { return userDir(nullptr, "XDG_DATA_HOME", "/.local/share"); }

std::string configDir() { return userDir(nullptr, "XDG_CONFIG_HOME", "/.config"); }

std::string stateDir() { return userDir("/state", "XDG_STATE_HOME", "/.local/state"); }

std::string joinNormalized(const std::string& folder, const std::string& relative) {
  if (folder.empty()) return std::string();
  std::string path = std::filesystem::path(folder + "/" + relative).lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string installedDataDir() {
  const std::string rel = QX_INSTALL_DATA_FROM_BIN;
  return rel.empty() ? std::string() : joinNormalized(executableDir(), rel);
}

std::string installedDataDirFrom(const std::string& programFolder) {
  const std::string rel = QX_INSTALL_DATA_FROM_BIN;
  return rel.empty() || programFolder.empty() ? std::string() : joinNormalized(programFolder, rel);
}

std::string installedLibraryDir() {
  const std::string rel = QX_INSTALL_LIB_FROM_BIN;
  return rel.empty() ? std::string() : joinNormalized(executableDir(), rel);
}

std::string installedHelperDirFrom(const std::string& programFolder) {
  const std::string rel = QX_INSTALL_LIBEXEC_FROM_BIN;
  return rel.empty() ? std::string() : joinNormalized(programFolder, rel);
}

std::string installedProgramDirFrom(const std::string& helperFolder) {
  const std::string rel = QX_INSTALL_BIN_FROM_LIBEXEC;
  return rel.empty() ? std::string() : joinNormalized(helperFolder, rel);
}

std::string helperProgramPath(const std::string& programFolder, const std::string& name) {
  if (programFolder.empty() || name.empty()) return std::string();
  const std::string beside = joinNormalized(programFolder, name);
  if (::access(beside.c_str(), X_OK) == 0 && fileExists(beside)) return beside;
  const std::string helpers = installedHelperDirFrom(programFolder);
  if (helpers.empty()) return std::string();
  const std::string installed = helpers + "/" + name;
  return ::access(installed.c_str(), X_OK) == 0 && fileExists(installed) ? installed : std::string();
}

std::vector<std::string> dataSearchFolders() {
  std::vector<std::string> folders;
  const std::string exeDir = executableDir();
  if (!exeDir.empty()) folders.push_back(exeDir);
  const std::string share = installedDataDir();
  struct stat st {};
  if (!share.empty() && share != exeDir && ::stat(share.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    folders.push_back(share);
  folders.push_back("/etc/xdg/quorix");
  const std::string config = configDir();
  if (!config.empty()) folders.push_back(config);
  return folders;
}

std::string findDataFile(const std::string& name) {
  if (name.empty()) return std::string();
  const std::vector<std::string> folders = dataSearchFolders();
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    std::string candidate = *it;
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (fileExists(candidate)) return candidate;
  }
  return std::string();
}

}  // namespace qx
