#include "quorix/foundation/update_libraries.h"

#include <vector>

#include "platform/libraries_on_first_use.h"

#if !defined(QX_LIBZIP_FILE) || !defined(QX_LIBSODIUM_FILE)
#error "QX_LIBZIP_FILE and QX_LIBSODIUM_FILE must name the libraries' runtime files"
#endif

namespace quorix::foundation {

std::string ZipLibraryFile() { return QX_LIBZIP_FILE; }
std::string SodiumLibraryFile() { return QX_LIBSODIUM_FILE; }

const TZipFunctions* ZipLibrary(std::string* error) {
  static TZipFunctions table;
  static qx::LibrariesOnFirstUse library("the zip library", {ZipLibraryFile()}, [](const std::vector<void*>& handles) {
    TZipFunctions bound;
    std::string why;
#define QX_ZIP_BIND(name) qx::bindLibraryFunction(handles[0], ZipLibraryFile(), #name, bound.name, &why);
    QX_ZIP_FUNCTIONS(QX_ZIP_BIND)
#undef QX_ZIP_BIND
    if (why.empty()) table = bound;
    return why;
  });
  return library.load(error) ? &table : nullptr;
}

const TSodiumFunctions* SodiumLibrary(std::string* error) {
  static TSodiumFunctions table;
  static qx::LibrariesOnFirstUse library("the signature library", {SodiumLibraryFile()},
                                         [](const std::vector<void*>& handles) {
                                           TSodiumFunctions bound;
                                           std::string why;
#define QX_SODIUM_BIND(name) qx::bindLibraryFunction(handles[0], SodiumLibraryFile(), #name, bound.name, &why);
                                           QX_SODIUM_FUNCTIONS(QX_SODIUM_BIND)
#undef QX_SODIUM_BIND
                                           if (why.empty() && bound.sodium_init() < 0)
                                             why = SodiumLibraryFile() + " does not start";
                                           if (why.empty()) table = bound;
                                           return why;
                                         });
  return library.load(error) ? &table : nullptr;
}

}  // namespace quorix::foundation
