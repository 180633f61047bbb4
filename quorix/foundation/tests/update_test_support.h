#pragma once
// Update archives made at test time: zip files with the entries a test
// names (safe or not), signed with a key pair of the test's own.
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorix/foundation/update_archive.h"

namespace quorix::foundation::test {

struct TZipEntry {
  enum Kind { File, Folder, Link };
  std::string name;
  std::string data;  // a link's target for Link
  Kind kind = File;
  int mode = -1;  // rwx bits to store; -1: none
};

inline TZipEntry ZipFile(std::string name, std::string data, int mode = -1) {
  return {std::move(name), std::move(data), TZipEntry::File, mode};
}
inline TZipEntry ZipFolder(std::string name) { return {std::move(name), {}, TZipEntry::Folder, -1}; }
inline TZipEntry ZipLink(std::string name, std::string target) {
  return {std::move(name), std::move(target), TZipEntry::Link, 0777};
}

// The bytes of a zip holding the entries in order, stored uncompressed so a
// test can find and damage an entry's data.
inline std::string BuildZip(const std::vector<TZipEntry>& entries) {
  char path[] = "/tmp/qx-zip-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  int error = 0;
  zip_t* za = zip_open(path, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!za) throw std::runtime_error("zip_open failed");
  for (const TZipEntry& e : entries) {
    zip_int64_t index = -1;
    if (e.kind == TZipEntry::Folder) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      index = src ? zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
      if (index < 0 && src) zip_source_free(src);
      if (index >= 0) zip_set_file_compression(za, zip_uint64_t(index), ZIP_CM_STORE, 0);
    }
    if (index < 0) throw std::runtime_error("cannot add " + e.name + ": " + zip_strerror(za));
    uint32_t type = e.kind == TZipEntry::Folder ? S_IFDIR : e.kind == TZipEntry::Link ? S_IFLNK : S_IFREG;
    // Without a mode the entry carries DOS attributes, as from a Windows tool.
    if (e.mode >= 0 || e.kind == TZipEntry::Link)
      zip_file_set_external_attributes(za, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                       (type | uint32_t(e.mode < 0 ? 0 : e.mode)) << 16);
    else
      zip_file_set_external_attributes(za, zip_uint64_t(index), 0, ZIP_OPSYS_DOS,
                                       e.kind == TZipEntry::Folder ? 0x10 : 0x20);
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  ::unlink(path);
  return s.str();
}

// The archive with one byte of the first occurrence of marker changed: its
// entry then fails its check sum.
inline std::string DamageEntry(std::string archive, const std::string& marker) {
  const size_t at = archive.find(marker);
  if (at == std::string::npos) throw std::runtime_error("marker not in archive");
  archive[at] = char(archive[at] ^ 0x55);
  return archive;
}

// A key pair made for one test run.
inline const TUpdateKeyPair& TestKeys() {
  static const TUpdateKeyPair keys = NewUpdateKeyPair();
  return keys;
}
// Another one, whose signatures the first key refuses.
inline const TUpdateKeyPair& OtherKeys() {
  static const TUpdateKeyPair keys = NewUpdateKeyPair();
  return keys;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace quorix::foundation::test
