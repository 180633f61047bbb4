#pragma once
// Libraries that only some features need, loaded when such a feature is
// first used instead of with the program: every library linked to the
// program is mapped (and partly read) at its start, with everything it
// depends on, whether the user ever needs it or not.
//
// The files are opened once, on the first load(), for good (their own
// dependencies may keep what their start-up allocates); the outcome, the
// functions or the reason there are none, is kept. Thread-safe.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/export.h"

namespace qx {

class QX_PLATFORM_API LibrariesOnFirstUse {
 public:
  // Looks the functions up in the opened files (handles in the order of
  // the files); the reason when one is missing, empty when all are there.
  using Binder = std::function<std::string(const std::vector<void*>& handles)>;

  // what names the libraries in messages ("the video libraries").
  LibrariesOnFirstUse(std::string what, std::vector<std::string> files, Binder bind);
  LibrariesOnFirstUse(const LibrariesOnFirstUse&) = delete;
  LibrariesOnFirstUse& operator=(const LibrariesOnFirstUse&) = delete;

  // Loads on the first call; false with the reason in error (may be null).
  bool load(std::string* error);
  bool loaded() const { return m_loaded.load(std::memory_order_acquire); }
  // How many times loading ran (0 or 1).
  int loadAttempts() const { return m_attempts.load(std::memory_order_acquire); }

 private:
  void loadOnce();

  std::string m_what;
  std::vector<std::string> m_files;
  Binder m_bind;
  std::once_flag m_once;
  std::string m_error;
  std::atomic<bool> m_loaded{false};
  std::atomic<int> m_attempts{0};
};

// The address of name in the opened file handle, or null.
QX_PLATFORM_API void* librarySymbol(void* handle, const char* name);

// Binds slot to name in handle; on failure sets why (once) to say which
// file lacks which function. For Binder implementations.
template <class Function>
void bindLibraryFunction(void* handle, const std::string& file, const char* name, Function*& slot, std::string* why) {
  if (!why->empty()) return;
  slot = reinterpret_cast<Function*>(librarySymbol(handle, name));
  if (slot == nullptr) *why = file + " has no " + name;
}

}  // namespace qx
