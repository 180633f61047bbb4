#include "platform/libraries_on_first_use.h"

#include <dlfcn.h>

namespace qx {

LibrariesOnFirstUse::LibrariesOnFirstUse(std::string what, std::vector<std::string> files, Binder bind)
    : m_what(std::move(what)), m_files(std::move(files)), m_bind(std::move(bind)) {}

bool LibrariesOnFirstUse::load(std::string* error) {
  std::call_once(m_once, [this] { loadOnce(); });
  if (loaded()) return true;
  if (error != nullptr) *error = m_error;
  return false;
}

void LibrariesOnFirstUse::loadOnce() {
  m_attempts.fetch_add(1, std::memory_order_acq_rel);
  std::vector<void*> handles;
  for (const std::string& file : m_files) {
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
      const char* reason = ::dlerror();
      m_error = m_what + " cannot be loaded: " + (reason != nullptr ? std::string(reason) : file);
      return;
    }
    handles.push_back(handle);
  }
  const std::string why = m_bind ? m_bind(handles) : std::string();
  if (!why.empty()) {
    m_error = m_what + " cannot be used: " + why;
    return;
  }
  m_loaded.store(true, std::memory_order_release);
}

void* librarySymbol(void* handle, const char* name) { return handle != nullptr ? ::dlsym(handle, name) : nullptr; }

}  // namespace qx
