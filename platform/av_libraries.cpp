#include "platform/av_libraries.h"

#include <dlfcn.h>

#include <type_traits>

namespace qx {
namespace {

std::string fileOfMajor(const char* library, int major) {
  return std::string("lib") + library + ".so." + std::to_string(major);
}

// Opens file for good; null with the loader's reason.
void* openForGood(const std::string& file, std::string* error) {
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    *error = reason != nullptr ? std::string(reason) : file + ": cannot be loaded";
  }
  return handle;
}

}  // namespace

AvLibraryFiles defaultAvLibraryFiles() {
  return {fileOfMajor("avcodec", LIBAVCODEC_VERSION_MAJOR), fileOfMajor("avutil", LIBAVUTIL_VERSION_MAJOR),
          fileOfMajor("swscale", LIBSWSCALE_VERSION_MAJOR)};
}

AvLibraries::AvLibraries(AvLibraryFiles files) : m_files(std::move(files)) {}

const AvFunctions* AvLibraries::functions(std::string* error) {
  std::call_once(m_once, [this] { load(); });
  if (loaded()) return &m_functions;
  if (error != nullptr) *error = m_error;
  return nullptr;
}

void AvLibraries::load() {
  m_attempts.fetch_add(1, std::memory_order_acq_rel);
  std::string why;
  void* avcodec = openForGood(m_files.avcodec, &why);
  void* avutil = avcodec != nullptr ? openForGood(m_files.avutil, &why) : nullptr;
  void* swscale = avutil != nullptr ? openForGood(m_files.swscale, &why) : nullptr;
  if (swscale == nullptr) {
    m_error = "the video libraries are missing: " + why;
    return;
  }
  AvFunctions table;
  const auto bind = [&why](void* handle, const std::string& file, const char* name, auto& slot) {
    if (!why.empty()) return;
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(handle, name));
    if (slot == nullptr) why = file + " has no " + name;
  };
#define QX_AV_BIND(library, name) bind(library, m_files.library, #name, table.name);
  QX_AV_FUNCTIONS(QX_AV_BIND)
#undef QX_AV_BIND
  if (!why.empty()) {
    m_error = "the video libraries are unusable: " + why;
    return;
  }
  m_functions = table;
  m_loaded.store(true, std::memory_order_release);
}

const AvFunctions* avFunctions(std::string* error) {
  static AvLibraries libraries(defaultAvLibraryFiles());
  return libraries.functions(error);
}

}  // namespace qx
