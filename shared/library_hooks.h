#pragma once
// The load and unload hooks of a library. The library supplies its start-up
// and shut-down; the hooks run them at dlopen and dlclose, and at exit for a
// program that never unloads it. QX_LIBRARY_HOOKS(startUp, shutDown) goes
// once into one source of the library, at namespace scope; its symbols have
// internal linkage, so each library keeps its own.
//
// Shut-down runs once: a program that exits without unloading the library
// destroys its static objects first, so the exit handler, registered after
// them at load, stops the threads before; at an unload it runs after the
// destructor hook and does nothing. Loading the library again maps fresh
// data, so load, unload and load again work in one process.
#include <cstdlib>

#define QX_LIBRARY_HOOKS(startUp, shutDown)                              \
  namespace {                                                            \
  bool g_libraryShutDown = false;                                        \
  void libraryShutDown() {                                               \
    if (g_libraryShutDown) return;                                       \
    g_libraryShutDown = true;                                            \
    shutDown();                                                          \
  }                                                                      \
  __attribute__((constructor)) void libraryOnLoad() {                    \
    startUp();                                                           \
    std::atexit(libraryShutDown);                                        \
  }                                                                      \
  __attribute__((destructor)) void libraryOnUnload() { libraryShutDown(); } \
  }                                                                      \
  static_assert(true, "requires a semicolon")
