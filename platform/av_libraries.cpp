/*
 * Opens the three video libraries at run time and binds their functions into one table, which
 * callers get only if loading succeeds.
 */
#include "platform/av_libraries.h"

#include <vector>

namespace qx {
namespace {

std::string fileOfMajor(const char* library, int major) {
  // Major 60 of avcodec gives "libavcodec.so.60"; the majors come from the headers compiled in, so
  // the table's signatures match the file opened.
  return std::string("lib") + library + ".so." + std::to_string(major);
}

}  // namespace

AvLibraryFiles defaultAvLibraryFiles() {
  return {fileOfMajor("avcodec", LIBAVCODEC_VERSION_MAJOR), fileOfMajor("avutil", LIBAVUTIL_VERSION_MAJOR),
          fileOfMajor("swscale", LIBSWSCALE_VERSION_MAJOR)};
}

AvLibraries::AvLibraries(AvLibraryFiles files)
    : m_libraries("the video libraries", {files.avcodec, files.avutil, files.swscale},
                  [this, files](const std::vector<void*>& handles) {
                    // Handles are taken in the order of the file list above.
                    void* const avcodec = handles[0];
                    void* const avutil = handles[1];
                    void* const swscale = handles[2];
                    // Filled locally, so a failed bind leaves m_functions untouched.
                    AvFunctions table;
                    std::string why;
// library names both the local handle and the field of files, so the two must be spelled alike.
#define QX_AV_BIND(library, name) bindLibraryFunction(library, files.library, #name, table.name, &why);
                    QX_AV_FUNCTIONS(QX_AV_BIND)
#undef QX_AV_BIND
                    if (why.empty()) m_functions = table;
                    return why;
                  }) {
}

const AvFunctions* AvLibraries::functions(std::string* error) {
  return m_libraries.load(error) ? &m_functions : nullptr;
}

const AvFunctions* avFunctions(std::string* error) {
  // Built on the first call and shared by all callers.
  static AvLibraries libraries(defaultAvLibraryFiles());
  return libraries.functions(error);
}

}  // namespace qx
