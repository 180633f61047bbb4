#pragma once
// Loading a shared library the way the program loads its own: dlopen with
// every symbol resolved at once and none of them made global, dlsym by
// plain name, dlclose. The typed export tables on top are in
// bindings/library_exports.h.
#include <string>

#include "platform/export.h"

namespace qx {

class QX_PLATFORM_API LoadedLibrary {
 public:
  LoadedLibrary() = default;
  ~LoadedLibrary() { close(); }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  // Opens the file at path (RTLD_NOW | RTLD_LOCAL), closing any file opened
  // before. False with the loader's reason in error (may be null).
  bool open(const std::string& path, std::string* error);
  // Drops this reference; the library unloads when it was the last one.
  void close();
  bool isOpen() const { return m_handle != nullptr; }
  const std::string& path() const { return m_path; }
  // The address of this file's own export; null when closed or when
  // there is none (also when only a library it links has one).
  void* symbol(const char* name) const;

 private:
  void* m_handle = nullptr;
  const void* m_map = nullptr;  // the file's link map, to tell its symbols apart
  std::string m_path;
};

// Where the library file lies: in dir, or beside the running program when
// dir is empty.
QX_PLATFORM_API std::string libraryPath(const std::string& file, const std::string& dir = std::string());
// Whether the file is mapped in this process now (by anyone), without
// loading it.
QX_PLATFORM_API bool isLibraryLoaded(const std::string& path);

}  // namespace qx
