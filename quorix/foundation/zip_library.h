#pragma once
// libzip, loaded when an update archive is first opened rather than with
// the program: it brings libcrypto along, over a megabyte of an idle
// program's memory for something done once in a long while. The header is
// libzip's own, so the types and calls stay the library's.
#include <zip.h>

#include <string>

// Every function the program calls.
#define QX_ZIP_FUNCTIONS(X)         \
  X(zip_discard)                    \
  X(zip_error_fini)                 \
  X(zip_error_init)                 \
  X(zip_error_strerror)             \
  X(zip_fclose)                     \
  X(zip_file_get_external_attributes) \
  X(zip_file_strerror)              \
  X(zip_fopen_index)                \
  X(zip_fread)                      \
  X(zip_get_num_entries)            \
  X(zip_open_from_source)           \
  X(zip_source_buffer_create)       \
  X(zip_source_free)                \
  X(zip_stat_index)                 \
  X(zip_stat_init)                  \
  X(zip_strerror)

namespace quorix::foundation {

// The functions, named as in libzip: zip->zip_fread(...).
struct TZipFunctions {
#define QX_ZIP_MEMBER(name) decltype(&::name) name = nullptr;
  QX_ZIP_FUNCTIONS(QX_ZIP_MEMBER)
#undef QX_ZIP_MEMBER
};

// The library file this program was built against ("libzip.so.4").
std::string ZipLibraryFile();

// Loads libzip from file on the first call, once (thread-safe); the table,
// or null with the reason in error (may be null).
const TZipFunctions* ZipLibrary(std::string* error = nullptr);

}  // namespace quorix::foundation
