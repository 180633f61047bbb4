/*
 * Reads banners from a registry store and picks one at random. LoadFromStore starts from an empty
 * list, takes the INI text kept under "Config" and follows its numbered Banner sections to three
 * pictures each, stored as binary values that the section names. DrawRandomBanner copies one entry
 * of the resulting list to the caller.
 */
#include "quorix/foundation/banners.h"

#include <algorithm>
#include <map>

#include "platform/random.h"
#include "quorix/foundation/ini_table.h"
#include "quorix/foundation/resource_package.h"

namespace quorix::foundation {

void TMyBanners::LoadFromStore(TMyRegistry* store, const std::string& keyPath) {
  Clear();
  Position = 2;
  if (!store || keyPath.empty()) return;
  TStoreKeyGuard guard(*store);
  if (!store->OpenKey(keyPath, false)) return;
  TMemoryStream config;
  if (!store->ReadBinaryData("Config", config)) return;
  TIniTable ini;
  ini.SetText(config.Text());
  Position = ini.ReadInteger("Main", "BannerPosition", 2) == 1 ? 1 : 2;
  BgColor = HexToColor(ini.ReadString("Main", "BannerBgColorRGB", "000000"));
  const int64_t count = ini.ReadInteger("Main", "BannerCount", 0);
  // Only sections that exist are visited, so a huge count costs nothing.
  std::map<int64_t, std::string> numbered;
  for (const auto& section : ini.Sections()) {
    if (section.size() <= 6 || !SameText(section.substr(0, 6), "Banner")) continue;
    const std::string digits = section.substr(6);
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    // At most nine digits, so stoll cannot overflow.
    if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), isDigit)) continue;
    const int64_t n = std::stoll(digits);
    // The map puts Banner2 before Banner10. "Banner1" and "Banner01" are the same number, and
    // emplace keeps the first met.
    if (n >= 1 && n <= count) numbered.emplace(n, section);
  }
  for (const auto& entry : numbered) {
    // Named: clang before 16 cannot capture a structured binding in a lambda.
    const std::string& section = entry.second;
    TBanner b;
    b.Url = ini.ReadString(section, "URL", "").substr(0, kMaxUrl);
    const auto picture = [&](const char* ident, std::vector<uint8_t>* out) {
      TMemoryStream s;
      const std::string name = ini.ReadString(section, ident, "");
      if (name.empty() || !store->ReadBinaryData(name, s)) return false;
      *out = s.Bytes();
      return LooksLikeJpeg(*out);
    };
    // A banner with a picture missing or not looking like a JPEG is left out whole, so a drawn
    // banner has all three sizes.
    if (picture("JPG_SubQCIF", &b.SubQcif) && picture("JPG_QCIF", &b.Qcif) && picture("JPG_CIF", &b.Cif))
      m_banners.push_back(std::move(b));
  }
}

bool TMyBanners::DrawRandomBanner(std::vector<uint8_t>* cif, std::vector<uint8_t>* sized,
                                  std::string* url, int size) const {
  if (m_banners.empty()) return false;
  const uint32_t n = uint32_t(m_banners.size());
  // Held to n - 1 so that a RandomBelow returning the bound itself still gives a valid index.
  const uint32_t pick = std::min(RandomBelow ? RandomBelow(n) : qx::randomBelow(n), n - 1);
  const TBanner& b = m_banners[pick];
  if (url) *url = b.Url;
  if (cif) *cif = b.Cif;
  if (sized) *sized = size == 0 ? b.SubQcif : size == 1 ? b.Qcif : b.Cif;
  return true;
}

}  // namespace quorix::foundation
