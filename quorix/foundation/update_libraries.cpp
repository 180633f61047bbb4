#include "quorix/foundation/update_libraries.h"

#if !defined(QX_LIBZIP_FILE) || !defined(QX_LIBSODIUM_FILE)
#error "QX_LIBZIP_FILE and QX_LIBSODIUM_FILE must name the libraries' runtime files"
#endif

namespace quorix::foundation {

std::string ZipLibraryFile() { return QX_LIBZIP_FILE; }
std::string SodiumLibraryFile() { return QX_LIBSODIUM_FILE; }

const TZipFunctions* ZipLibrary(std::string* error) {
  static qx::LibraryFunctionsOnFirstUse<TZipFunctions> library("the zip library", ZipLibraryFile());
  return library.functions(error);
}

const TSodiumFunctions* SodiumLibrary(std::string* error) {
  static qx::LibraryFunctionsOnFirstUse<TSodiumFunctions> library(
      "the signature library", SodiumLibraryFile(), [](const TSodiumFunctions& bound) {
        return bound.sodium_init() < 0 ? SodiumLibraryFile() + " does not start" : std::string();
      });
  return library.functions(error);
}

}  // namespace quorix::foundation
