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

// A table of one library's functions made from an X-macro list of their
// names: a member each, named as the function and typed as its pointer, and
// forEach(visit), which hands visit each name and member.
#define QX_LIBRARY_FUNCTION_MEMBER(name) decltype(&::name) name = nullptr;
#define QX_LIBRARY_FUNCTION_VISIT(name) visit(#name, name);
#define QX_LIBRARY_FUNCTIONS(Table, LIST) \
  struct Table {                          \
    LIST(QX_LIBRARY_FUNCTION_MEMBER)      \
    template <class Visit>                \
    void forEach(Visit&& visit) {         \
      LIST(QX_LIBRARY_FUNCTION_VISIT)     \
    }                                     \
  }

// The functions of a table (QX_LIBRARY_FUNCTIONS) in one library file,
// loaded on first use. check, when given, looks at the bound table and
// gives a reason to refuse it (a library that does not start), else empty.
template <class Table>
class LibraryFunctionsOnFirstUse {
 public:
  using Check = std::function<std::string(const Table&)>;

  LibraryFunctionsOnFirstUse(std::string what, std::string file, Check check = {})
      : m_library(std::move(what), {file}, [this, file, check = std::move(check)](const std::vector<void*>& handles) {
          Table bound;
          std::string why;
          bound.forEach(
              [&](const char* name, auto*& slot) { bindLibraryFunction(handles[0], file, name, slot, &why); });
          if (why.empty() && check) why = check(bound);
          if (why.empty()) m_table = bound;
          return why;
        }) {}

  // Every function bound, or null with the reason in error (may be null).
  const Table* functions(std::string* error) { return m_library.load(error) ? &m_table : nullptr; }
  bool loaded() const { return m_library.loaded(); }
  int loadAttempts() const { return m_library.loadAttempts(); }

 private:
  Table m_table;
  LibrariesOnFirstUse m_library;
};

}  // namespace qx
