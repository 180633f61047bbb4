#include "quorix/foundation/code_page.h"

#include <array>

namespace quorix::foundation {

namespace {

// The characters of the bytes 0x80..0x9F; 0 where the byte is unassigned.
constexpr std::array<char16_t, 32> kHighControls = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                                    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

}  // namespace

std::optional<uint8_t> Windows1252Byte(char32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<uint8_t>(c);
  if (c <= 0xFF) return std::nullopt;
  for (size_t i = 0; i < kHighControls.size(); ++i)
    if (kHighControls[i] != 0 && kHighControls[i] == c) return static_cast<uint8_t>(0x80 + i);
  return std::nullopt;
}

bool EncodeWindows1252(const QString& text, std::string& bytes) {
  bytes.clear();
  bool all = true;
  for (const char32_t c : text.toUcs4()) {
    const std::optional<uint8_t> b = Windows1252Byte(c);
    all = all && b.has_value();
    bytes.push_back(static_cast<char>(b.value_or('?')));
  }
  return all;
}

}  // namespace quorix::foundation
