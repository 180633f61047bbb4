// The program's own files as the loader sees them.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The libraries an ELF file names in its DT_NEEDED entries.
std::vector<std::string> NeededLibraries(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> needed;
  Elf64_Ehdr header;
  if (bytes.size() < sizeof header) return needed;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return needed;
  const auto section = [&](size_t i) {
    Elf64_Shdr s{};
    const size_t at = header.e_shoff + i * header.e_shentsize;
    if (at + sizeof s <= bytes.size()) std::memcpy(&s, bytes.data() + at, sizeof s);
    return s;
  };
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr dynamic = section(i);
    if (dynamic.sh_type != SHT_DYNAMIC) continue;
    const Elf64_Shdr strings = section(dynamic.sh_link);
    const size_t end = std::min(bytes.size(), size_t(dynamic.sh_offset + dynamic.sh_size));
    for (size_t at = dynamic.sh_offset; at + sizeof(Elf64_Dyn) <= end; at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      std::memcpy(&entry, bytes.data() + at, sizeof entry);
      if (entry.d_tag == DT_NULL) break;
      const size_t name = strings.sh_offset + entry.d_un.d_val;
      if (entry.d_tag == DT_NEEDED && name < bytes.size()) needed.emplace_back(bytes.c_str() + name);
    }
  }
  return needed;
}

// The video libraries, spandsp, libzip and libsodium (with all they bring
// along: codec libraries, VA-API, libtiff, libcrypto) are loaded when first
// used, not with the program: neither it nor a library beside it links
// them.
TEST(ProgramFiles, NoneLinksTheLibrariesLoadedOnFirstUse) {
  const std::filesystem::path program = QX_QUORIX_PATH;
  std::vector<std::filesystem::path> files{program};
  for (const auto& entry : std::filesystem::directory_iterator(program.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos) files.push_back(entry.path());
  }
  ASSERT_GT(files.size(), 3u);
  for (const std::filesystem::path& file : files) {
    const std::vector<std::string> needed = NeededLibraries(file.string());
    EXPECT_FALSE(needed.empty()) << "no dynamic section read from " << file;
    for (const std::string& n : needed) {
      for (const char* late :
           {"libavcodec.", "libavutil.", "libswscale.", "libavformat.", "libzip.", "libsodium.", "libspandsp."}) {
        EXPECT_NE(n.rfind(late, 0), 0u) << file.filename() << " links " << n;
      }
    }
  }
}

}  // namespace
