#pragma once
// DNS messages for the tests, written field by field.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace halvek {

// DNS wire format, written field by field.
class Wire {
 public:
  Wire& u8(unsigned v) {
    m_bytes.push_back(static_cast<char>(v & 0xff));
    return *this;
  }
  Wire& u16(unsigned v) { return u8(v >> 8).u8(v); }
  Wire& u32(uint32_t v) { return u16(v >> 16).u16(v & 0xffff); }
  Wire& label(const std::string& l) {
    u8(static_cast<unsigned>(l.size()));
    m_bytes += l;
    return *this;
  }
  // A dotted name in full, ending with the root.
  Wire& name(const std::string& dotted) {
    size_t start = 0;
    while (start < dotted.size()) {
      size_t dot = dotted.find('.', start);
      if (dot == std::string::npos) dot = dotted.size();
      label(dotted.substr(start, dot - start));
      start = dot + 1;
    }
    return u8(0);
  }
  // A compression pointer to an earlier (or any) offset.
  Wire& pointer(size_t offset) { return u16(0xc000 | static_cast<unsigned>(offset)); }
  void patch16(size_t at, unsigned v) {
    m_bytes[at] = static_cast<char>((v >> 8) & 0xff);
    m_bytes[at + 1] = static_cast<char>(v & 0xff);
  }
  size_t size() const { return m_bytes.size(); }
  const std::string& bytes() const { return m_bytes; }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(m_bytes.data()); }

 private:
  std::string m_bytes;
};

}  // namespace halvek
