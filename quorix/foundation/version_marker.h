#pragma once
// The version marker the build puts in each of its libraries and tools:
// "QRXVER:" and four numbers joined by points. GetFileVersionString
// (common_tools.h) reads it from a file.
#include <string>
#include <string_view>

namespace quorix::foundation {

// The version of the first whole marker in the bytes, "" without one.
std::string FindVersionMarker(std::string_view bytes);

}  // namespace quorix::foundation
