#pragma once
// The banner pictures of the resource package; the video window shows one
// picked at random. Pictures are kept as checked JPEG bytes for the user
// interface to decode.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/my_registry.h"

namespace quorix::foundation {

struct TBanner {
  std::vector<uint8_t> SubQcif, Qcif, Cif;  // JPEG
  std::string Url;                          // at most 255 characters
};

class TMyBanners {
 public:
  static constexpr size_t kMaxUrl = 255;

  void Clear() { m_banners.clear(); }
  size_t Count() const { return m_banners.size(); }
  // Rebuilds the list from the binary "Config" (INI text) of keyPath and the
  // pictures it names; the store's current key is kept.
  void LoadFromStore(TMyRegistry* store, const std::string& keyPath);
  // A banner picked at random: its CIF picture, the picture of the size (0
  // sub-QCIF, 1 QCIF, else CIF) and its link. False with no banner.
  bool DrawRandomBanner(std::vector<uint8_t>* cif, std::vector<uint8_t>* sized, std::string* url,
                        int size) const;

  uint8_t Position = 2;  // 1 or 2
  TColor BgColor = 0;
  // A value in [0, bound); the kernel's random numbers unless a test sets it.
  std::function<uint32_t(uint32_t)> RandomBelow;

 private:
  std::vector<TBanner> m_banners;
};

}  // namespace quorix::foundation
