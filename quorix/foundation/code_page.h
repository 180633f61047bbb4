#pragma once
// Windows-1252, the 8-bit code page that some web services still take for
// message texts. The program's own texts are UTF-8 everywhere else.
#include <QString>
#include <cstdint>
#include <optional>
#include <string>

namespace quorix::foundation {

// The byte of a character; none when the code page cannot carry it (the C1
// controls U+0080..U+009F included: their bytes stand for other characters).
std::optional<uint8_t> Windows1252Byte(char32_t c);
// The text as Windows-1252 bytes. False when a character cannot be carried;
// bytes then holds "?" in its place.
bool EncodeWindows1252(const QString& text, std::string& bytes);

}  // namespace quorix::foundation
