#pragma once
// libzip and libsodium, loaded when an update archive is first opened or
// its signature first checked rather than with the program: libzip brings
// libcrypto along, over a megabyte of an idle program's memory for
// something done once in a long while. The headers are the libraries' own,
// so the types and calls stay theirs.
#include <sodium.h>
#include <zip.h>

#include <string>

#include "platform/libraries_on_first_use.h"

// Every function the program calls, by library.
#define QX_ZIP_FUNCTIONS(X)           \
  X(zip_discard)                      \
  X(zip_error_fini)                   \
  X(zip_error_init)                   \
  X(zip_error_strerror)               \
  X(zip_fclose)                       \
  X(zip_file_get_external_attributes) \
  X(zip_file_strerror)                \
  X(zip_fopen_index)                  \
  X(zip_fread)                        \
  X(zip_get_num_entries)              \
  X(zip_open_from_source)             \
  X(zip_source_buffer_create)         \
  X(zip_source_free)                  \
  X(zip_stat_index)                   \
  X(zip_stat_init)                    \
  X(zip_strerror)
#define QX_SODIUM_FUNCTIONS(X) \
  X(sodium_init)               \
  X(sodium_memzero)            \
  X(crypto_sign_keypair)       \
  X(crypto_sign_detached)      \
  X(crypto_sign_verify_detached)

namespace quorix::foundation {

// The functions, named as in the libraries: zip->zip_fread(...).
QX_LIBRARY_FUNCTIONS(TZipFunctions, QX_ZIP_FUNCTIONS);
QX_LIBRARY_FUNCTIONS(TSodiumFunctions, QX_SODIUM_FUNCTIONS);

// The library files this program was built against ("libzip.so.4").
std::string ZipLibraryFile();
std::string SodiumLibraryFile();

// Each loads its library from its file on the first call, once
// (thread-safe); the table, or null with the reason in error (may be null).
// libsodium is also initialised then.
const TZipFunctions* ZipLibrary(std::string* error = nullptr);
const TSodiumFunctions* SodiumLibrary(std::string* error = nullptr);

}  // namespace quorix::foundation
