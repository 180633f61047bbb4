#pragma once
// The folders of an installed tree, found from the program's folder through
// the relative paths the build was configured with (bin/ to share/quorix/
// and to lib/<triplet>/quorix/), so an installed tree may be moved as a
// whole. The data search (dataSearchFolders) takes the share folder after
// the program's own when it exists; libraryPath without a folder takes the
// library folder when the library is not beside the program.
#include <string>

#include "platform/export.h"

namespace qx {

// Normalised; empty when the build knows no installed layout.
QX_PLATFORM_API std::string installedDataDir();
QX_PLATFORM_API std::string installedLibraryDir();
// The helpers' folder (libexec/quorix/) seen from a program in bin/, and
// bin/ seen from a helper there.
QX_PLATFORM_API std::string installedHelperDirFrom(const std::string& programFolder);
QX_PLATFORM_API std::string installedProgramDirFrom(const std::string& helperFolder);
// A helper the program starts (the link helper, the updater): programFolder's
// own when it is there (the build tree), else the installed helpers'
// folder's; empty when neither has it.
QX_PLATFORM_API std::string helperProgramPath(const std::string& programFolder, const std::string& name);
// folder/relative with "." and ".." steps resolved by name, no trailing
// slash; empty for an empty folder.
QX_PLATFORM_API std::string joinNormalized(const std::string& folder, const std::string& relative);

}  // namespace qx
