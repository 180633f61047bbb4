/*
 * Loads libzip at run time and fills one static table with its function pointers, which ZipLibrary
 * hands to callers once loading has succeeded.
 */
#include "quorix/foundation/zip_library.h"

#include <vector>

#include "platform/libraries_on_first_use.h"

#ifndef QX_LIBZIP_FILE
#error "QX_LIBZIP_FILE must name libzip's runtime file"
#endif

namespace quorix::foundation {

std::string ZipLibraryFile() { return QX_LIBZIP_FILE; }

const TZipFunctions* ZipLibrary(std::string* error) {
  static TZipFunctions table;
  static qx::LibrariesOnFirstUse library("the zip library", {ZipLibraryFile()}, [](const std::vector<void*>& handles) {
    // Binding goes into a local copy, so a reason left in why keeps the shared table as it was.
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

}  // namespace quorix::foundation
