#pragma once
// A growable in-memory byte stream with a position, the shape every store,
// cipher and file routine of the foundation reads from and writes to.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quorix::foundation {

class TMemoryStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::vector<uint8_t> bytes) : m_data(std::move(bytes)) {}
  explicit TMemoryStream(const std::string& bytes) : m_data(bytes.begin(), bytes.end()) {}

  size_t Size() const { return m_data.size(); }
  size_t Position() const { return m_pos; }
  // Positions beyond the end are clamped to the end.
  void Seek(size_t pos) { m_pos = pos > m_data.size() ? m_data.size() : pos; }
  size_t Remaining() const { return m_data.size() - m_pos; }

  // Writes at the position, overwriting and growing as needed.
  void Write(const void* src, size_t len) {
    if (len == 0) return;
    if (m_pos + len > m_data.size()) m_data.resize(m_pos + len);
    std::memcpy(m_data.data() + m_pos, src, len);
    m_pos += len;
  }
  // Reads up to len bytes from the position; returns how many were read.
  size_t Read(void* dst, size_t len) {
    const size_t n = len < Remaining() ? len : Remaining();
    if (n) std::memcpy(dst, m_data.data() + m_pos, n);
    m_pos += n;
    return n;
  }
  void Clear() {
    m_data.clear();
    m_pos = 0;
  }

  const std::vector<uint8_t>& Bytes() const { return m_data; }
  std::vector<uint8_t>& Bytes() { return m_data; }
  std::string Text() const { return std::string(m_data.begin(), m_data.end()); }

 private:
  std::vector<uint8_t> m_data;
  size_t m_pos = 0;
};

}  // namespace quorix::foundation
