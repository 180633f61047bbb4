#include "platform/library_loader.h"

#include <dlfcn.h>
#include <link.h>

#include "platform/install_dirs.h"
#include "platform/paths.h"

namespace qx {

bool LoadedLibrary::open(const std::string& path, std::string* error) {
  close();
  m_handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m_handle == nullptr) {
    const char* reason = ::dlerror();
    if (error != nullptr) *error = reason != nullptr ? reason : path + ": cannot be loaded";
    return false;
  }
  link_map* map = nullptr;
  if (::dlinfo(m_handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    const char* reason = ::dlerror();
    if (error != nullptr) *error = path + ": " + (reason != nullptr ? reason : "no link map");
    close();
    return false;
  }
  m_map = map;
  m_path = path;
  return true;
}

void LoadedLibrary::close() {
  if (m_handle != nullptr) ::dlclose(m_handle);
  m_handle = nullptr;
  m_map = nullptr;
  m_path.clear();
}

void* LoadedLibrary::symbol(const char* name) const {
  if (m_handle == nullptr || name == nullptr) return nullptr;
  void* address = ::dlsym(m_handle, name);
  if (address == nullptr) return nullptr;
  // dlsym also searches the libraries this one links: an export found
  // there is not this library's.
  Dl_info info{};
  link_map* owner = nullptr;
  if (::dladdr1(address, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0) return nullptr;
  return owner == m_map ? address : nullptr;
}

std::string libraryPath(const std::string& file, const std::string& dir) {
  if (!dir.empty()) return dir + "/" + file;
  // Beside the program in the build tree, in the private library folder
  // once installed; always an absolute path.
  const std::string beside = executableDir() + "/" + file;
  if (fileExists(beside)) return beside;
  const std::string installed = installedLibraryDir();
  if (!installed.empty() && fileExists(installed + "/" + file)) return installed + "/" + file;
  return beside;
}

bool isLibraryLoaded(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

}  // namespace qx
