#pragma once
// Result texts of the C exports: copied into the export's own buffer, cut
// to its size; valid until the export is called again.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "shared/namespace.h"

namespace QX_SHARED_NS {

template <size_t N>
const char* keptText(char (&buffer)[N], const std::string& text) {
  const size_t n = std::min(text.size(), N - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return buffer;
}

}  // namespace QX_SHARED_NS
