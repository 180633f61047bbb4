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
// folder/relative with "." and ".." steps resolved by name, no trailing
// slash; empty for an empty folder.
QX_PLATFORM_API std::string joinNormalized(const std::string& folder, const std::string& relative);

}  // namespace qx
