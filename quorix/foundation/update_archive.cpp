#include "quorix/foundation/update_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/random.h"
#include "quorix/foundation/command_line.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/ini_table.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/update_libraries.h"
#include "quorix/foundation/url_helper.h"

namespace quorix::foundation {

namespace {

// libzip; loaded by TArchiveStager::Open before anything here calls it.
const TZipFunctions& Zip() { return *ZipLibrary(); }

// libsodium, loaded and started by the first signature step; null when
// it cannot be had.
const TSodiumFunctions* Sodium() { return SodiumLibrary(); }

std::string Join(const std::string& folder, const std::string& rel) {
  if (rel.empty()) return folder;
  if (!folder.empty() && folder.back() == '/') return folder + rel;
  return folder + "/" + rel;
}

std::string ParentOf(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string ErrnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Every proper prefix of rel ("a", "a/b" for "a/b/c").
std::vector<std::string> ParentsOf(const std::string& rel) {
  std::vector<std::string> out;
  for (size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1)) out.push_back(rel.substr(0, at));
  return out;
}

// Makes every missing folder of rel below root (root itself must exist);
// made gets the ones this call created. Existing components must be real
// folders.
bool MakeFolders(const std::string& root, const std::string& rel, mode_t mode, std::vector<std::string>* made,
                 std::string& error) {
  if (rel.empty()) return true;
  std::vector<std::string> chain = ParentsOf(rel);
  chain.push_back(rel);
  for (const std::string& part : chain) {
    const std::string path = Join(root, part);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        error = path + " is in the way of a folder";
        return false;
      }
      continue;
    }
    if (errno != ENOENT || ::mkdir(path.c_str(), 0700) != 0 || ::chmod(path.c_str(), mode) != 0) {
      error = ErrnoText("cannot make", path);
      return false;
    }
    if (made) made->push_back(part);
  }
  return true;
}

}  // namespace

// ---- Signatures ------------------------------------------------------------------

const char* SignatureCheckText(TSignatureCheck check) {
  switch (check) {
    case TSignatureCheck::Valid: return "valid signature";
    case TSignatureCheck::BadKey: return "the public key is not a Base64 Ed25519 key";
    case TSignatureCheck::BadSignature: return "missing or malformed signature";
    case TSignatureCheck::Mismatch: return "the signature does not match the archive";
  }
  return "?";
}

bool ParseSignature(const std::string& file, std::string& raw) {
  if (file.size() == kUpdateSignatureBytes) {
    raw = file;
    return true;
  }
  std::string decoded;
  if (!Base64Decode(TrimText(file), decoded) || decoded.size() != kUpdateSignatureBytes) return false;
  raw = decoded;
  return true;
}

bool DecodePublicKey(const std::string& base64, std::string& raw) {
  std::string decoded;
  if (!Base64Decode(TrimText(base64), decoded) || decoded.size() != kUpdatePublicKeyBytes) return false;
  raw = decoded;
  return true;
}

TSignatureCheck VerifyArchiveSignature(const std::string& archive, const std::string& signatureFile,
                                       const std::string& publicKeyBase64) {
  std::string key, signature;
  const TSodiumFunctions* sodium = Sodium();
  if (sodium == nullptr || !DecodePublicKey(publicKeyBase64, key)) return TSignatureCheck::BadKey;
  if (!ParseSignature(signatureFile, signature)) return TSignatureCheck::BadSignature;
  const int rc = sodium->crypto_sign_verify_detached(
      reinterpret_cast<const unsigned char*>(signature.data()), reinterpret_cast<const unsigned char*>(archive.data()),
      archive.size(), reinterpret_cast<const unsigned char*>(key.data()));
  return rc == 0 ? TSignatureCheck::Valid : TSignatureCheck::Mismatch;
}

TUpdateKeyPair NewUpdateKeyPair() {
  TUpdateKeyPair pair;
  const TSodiumFunctions* sodium = Sodium();
  if (sodium == nullptr) return pair;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  sodium->crypto_sign_keypair(pk, sk);
  pair.secretKey.assign(reinterpret_cast<const char*>(sk), sizeof(sk));
  pair.publicKeyBase64 = Base64Encode(std::string(reinterpret_cast<const char*>(pk), sizeof(pk)));
  sodium->sodium_memzero(sk, sizeof(sk));
  return pair;
}

std::string SignArchive(const std::string& archive, const std::string& secretKey) {
  const TSodiumFunctions* sodium = Sodium();
  if (sodium == nullptr || secretKey.size() != kUpdateSecretKeyBytes) return {};
  unsigned char sig[crypto_sign_BYTES];
  sodium->crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(archive.data()), archive.size(),
                               reinterpret_cast<const unsigned char*>(secretKey.data()));
  return Base64Encode(std::string(reinterpret_cast<const char*>(sig), sizeof(sig))) + "\n";
}

// ---- Entries -----------------------------------------------------------------------

bool SafeEntryPath(const std::string& name, std::string& path, bool& folder) {
  if (name.empty() || name.front() == '/') return false;
  for (char c : name)
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  std::string out;
  size_t at = 0;
  while (at <= name.size()) {
    size_t end = name.find('/', at);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    if (!out.empty()) out += '/';
    out += part;
  }
  if (out.empty()) return false;
  path = out;
  folder = name.back() == '/';
  return true;
}

TEntryAttributes EntryAttributesOf(uint8_t opsys, uint32_t externalAttributes, bool nameEndsInSlash) {
  TEntryAttributes a;
  a.kind = nameEndsInSlash ? TEntryKind::Folder : TEntryKind::File;
  if (opsys != ZIP_OPSYS_UNIX) return a;
  const uint32_t mode = externalAttributes >> 16;
  switch (mode & S_IFMT) {
    case 0: break;
    case S_IFREG:
      if (nameEndsInSlash) a.kind = TEntryKind::Special;
      break;
    case S_IFDIR: a.kind = TEntryKind::Folder; break;
    case S_IFLNK: a.kind = TEntryKind::Link; break;
    default: a.kind = TEntryKind::Special; break;
  }
  if ((mode & 0777) != 0) a.mode = int(mode & 0777);
  return a;
}

struct TArchiveStager::Impl {
  std::string bytes;
  zip_source_t* source = nullptr;
  zip_t* archive = nullptr;
  std::string staging;
  struct Item {
    zip_uint64_t index;
    TStagedEntry entry;
    uint64_t size;
  };
  std::vector<Item> items;
  std::vector<TStagedEntry> entries;
  size_t done = 0;
  std::string error;

  ~Impl() { Close(); }
  void Close() {
    if (archive)
      Zip().zip_discard(archive);
    else if (source)
      Zip().zip_source_free(source);
    archive = nullptr;
    source = nullptr;
  }
  bool Fail(const std::string& text) {
    error = text;
    return false;
  }
  // A refused archive has nothing to unpack.
  bool Refuse(const std::string& text) {
    Close();
    items.clear();
    return Fail(text);
  }
  bool ExtractFile(const Item& item);
};

TArchiveStager::TArchiveStager() : m_impl(std::make_unique<Impl>()) {}
TArchiveStager::~TArchiveStager() = default;

size_t TArchiveStager::Count() const { return m_impl->items.size(); }
size_t TArchiveStager::Done() const { return m_impl->done; }
const std::vector<TStagedEntry>& TArchiveStager::Entries() const { return m_impl->entries; }
const std::string& TArchiveStager::Error() const { return m_impl->error; }

bool TArchiveStager::Open(std::string archive, const std::string& stagingFolder, const std::string& modeSource,
                          const TArchiveLimits& limits) {
  Impl& d = *m_impl;
  d.Close();
  d.items.clear();
  d.entries.clear();
  d.done = 0;
  d.error.clear();
  d.bytes = std::move(archive);
  std::string missing;
  if (ZipLibrary(&missing) == nullptr) return d.Refuse(missing);
  zip_error_t err;
  Zip().zip_error_init(&err);
  d.source = Zip().zip_source_buffer_create(d.bytes.data(), d.bytes.size(), 0, &err);
  if (d.source) d.archive = Zip().zip_open_from_source(d.source, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!d.archive) {
    const std::string text = Zip().zip_error_strerror(&err);
    Zip().zip_error_fini(&err);
    return d.Refuse("not a zip archive: " + text);
  }
  Zip().zip_error_fini(&err);
  const zip_int64_t count = Zip().zip_get_num_entries(d.archive, 0);
  if (count <= 0) return d.Refuse("the archive holds nothing");
  if (uint64_t(count) > limits.maxEntries) return d.Refuse("too many entries");
  uint64_t total = 0;
  for (zip_uint64_t i = 0; i < zip_uint64_t(count); ++i) {
    zip_stat_t st;
    Zip().zip_stat_init(&st);
    if (Zip().zip_stat_index(d.archive, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return d.Refuse("entry " + std::to_string(i) + " cannot be read");
    const std::string name = st.name;
    Impl::Item item{i, {}, 0};
    bool folder = false;
    if (!SafeEntryPath(name, item.entry.path, folder)) return d.Refuse("unsafe entry name \"" + name + "\"");
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (Zip().zip_file_get_external_attributes(d.archive, i, 0, &opsys, &attributes) != 0)
      return d.Refuse("entry \"" + name + "\" has unreadable attributes");
    const TEntryAttributes a = EntryAttributesOf(opsys, attributes, folder);
    if (a.kind == TEntryKind::Link) return d.Refuse("entry \"" + name + "\" is a symbolic link");
    if (a.kind == TEntryKind::Special) return d.Refuse("entry \"" + name + "\" is not a file or folder");
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      return d.Refuse("entry \"" + name + "\" is encrypted");
    item.entry.folder = a.kind == TEntryKind::Folder;
    item.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    if (item.entry.folder && item.size != 0) return d.Refuse("folder entry \"" + name + "\" holds data");
    total += item.size;
    if (total > limits.maxTotalBytes) return d.Refuse("the archive unpacks to more than the limit");
    if (a.mode >= 0) {
      item.entry.mode = mode_t(a.mode);
    } else {
      struct stat old {};
      const std::string existing = Join(modeSource, item.entry.path);
      if (!modeSource.empty() && ::lstat(existing.c_str(), &old) == 0 &&
          (item.entry.folder ? S_ISDIR(old.st_mode) : S_ISREG(old.st_mode)))
        item.entry.mode = old.st_mode & 0777;
      else
        item.entry.mode = item.entry.folder ? 0755 : 0644;
    }
    d.items.push_back(item);
  }
  if (stagingFolder.empty()) return true;
  if (::mkdir(stagingFolder.c_str(), 0700) != 0) return d.Refuse(ErrnoText("cannot make", stagingFolder));
  d.staging = stagingFolder;
  return true;
}

bool CheckArchiveEntries(const std::string& archive, std::string& error, const TArchiveLimits& limits) {
  TArchiveStager stager;
  if (stager.Open(archive, std::string(), std::string(), limits)) return true;
  error = stager.Error();
  return false;
}

bool TArchiveStager::Impl::ExtractFile(const Item& item) {
  const std::string target = Join(staging, item.entry.path);
  zip_file_t* zf = Zip().zip_fopen_index(archive, item.index, 0);
  if (!zf) return Fail("cannot open entry " + item.entry.path + ": " + Zip().zip_strerror(archive));
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Zip().zip_fclose(zf);
    return Fail(ErrnoText("cannot create", target));
  }
  bool ok = true;
  uint64_t written = 0;
  char buffer[65536];
  for (;;) {
    const zip_int64_t n = Zip().zip_fread(zf, buffer, sizeof(buffer));
    if (n < 0) {
      error = "entry " + item.entry.path + " is damaged: " + Zip().zip_file_strerror(zf);
      ok = false;
      break;
    }
    if (n == 0) break;
    written += uint64_t(n);
    if (written > item.size) {
      error = "entry " + item.entry.path + " is longer than it says";
      ok = false;
      break;
    }
    if (!WriteAll(fd, buffer, size_t(n))) {
      error = ErrnoText("cannot write", target);
      ok = false;
      break;
    }
  }
  Zip().zip_fclose(zf);
  if (ok && written != item.size) {
    error = "entry " + item.entry.path + " is shorter than it says";
    ok = false;
  }
  if (ok && (::fchmod(fd, item.entry.mode) != 0 || ::fsync(fd) != 0)) {
    error = ErrnoText("cannot finish", target);
    ok = false;
  }
  if (::close(fd) != 0 && ok) {
    error = ErrnoText("cannot close", target);
    ok = false;
  }
  return ok;
}

bool TArchiveStager::ExtractNext() {
  Impl& d = *m_impl;
  if (!d.archive || d.done >= d.items.size()) return d.Fail(d.error.empty() ? "nothing to unpack" : d.error);
  // Opened to check only: there is no folder to unpack into.
  if (d.staging.empty()) return d.Fail("no staging folder");
  const Impl::Item& item = d.items[d.done];
  if (!MakeFolders(d.staging, item.entry.folder ? item.entry.path : ParentOf(item.entry.path), 0755, nullptr, d.error))
    return false;
  if (!item.entry.folder && !d.ExtractFile(item)) return false;
  d.entries.push_back(item.entry);
  ++d.done;
  if (d.done == d.items.size()) d.Close();
  return true;
}

// ---- Switch -------------------------------------------------------------------------

namespace {

// The parents of rel below target that exist must be real folders.
bool ParentsAreFolders(const std::string& target, const std::string& rel, std::string& error) {
  for (const std::string& part : ParentsOf(rel)) {
    const std::string path = Join(target, part);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return true;
      error = ErrnoText("cannot look at", path);
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      error = path + " is a link";
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      error = path + " is in the way of a folder";
      return false;
    }
  }
  return true;
}

bool CheckPlace(const std::string& target, const TStagedEntry& e, std::string& error) {
  if (!ParentsAreFolders(target, e.path, error)) return false;
  const std::string path = Join(target, e.path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;
  if (e.folder && !S_ISDIR(st.st_mode)) {
    error = path + " is in the way of a folder";
    return false;
  }
  if (!e.folder && S_ISDIR(st.st_mode)) {
    error = path + " is a folder where the archive has a file";
    return false;
  }
  return true;
}

}  // namespace

bool SwitchIntoPlace(const std::string& staging, const std::string& target, const std::vector<TStagedEntry>& entries,
                     const std::string& backup, std::string& error) {
  // Everything that can be known beforehand is checked before the first move.
  for (const TStagedEntry& e : entries)
    if (!CheckPlace(target, e, error)) return false;

  struct Undo {
    enum Kind { MadeFolder, MovedAside, Placed } kind;
    std::string rel;
  };
  std::vector<Undo> undo;
  bool ok = true;
  for (const TStagedEntry& e : entries) {
    std::vector<std::string> made;
    // A folder keeps its owner's access so the rest of the switch can go on.
    ok = CheckPlace(target, e, error) &&
         MakeFolders(target, e.folder ? e.path : ParentOf(e.path), e.folder ? (e.mode | 0700) : 0755, &made, error);
    for (const std::string& m : made) undo.push_back({Undo::MadeFolder, m});
    if (!ok) break;
    if (e.folder) continue;
    const std::string to = Join(target, e.path);
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
      const std::string aside = Join(backup, e.path);
      if (!MakeFolders(backup, ParentOf(e.path), 0700, nullptr, error)) {
        ok = false;
        break;
      }
      if (::rename(to.c_str(), aside.c_str()) != 0) {
        error = ErrnoText("cannot move aside", to);
        ok = false;
        break;
      }
      undo.push_back({Undo::MovedAside, e.path});
    }
    if (::rename(Join(staging, e.path).c_str(), to.c_str()) != 0) {
      error = ErrnoText("cannot move into place", to);
      ok = false;
      break;
    }
    undo.push_back({Undo::Placed, e.path});
  }
  if (ok) return true;
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    const std::string path = Join(target, it->rel);
    switch (it->kind) {
      case Undo::Placed:
        if (::rename(path.c_str(), Join(staging, it->rel).c_str()) != 0) ::unlink(path.c_str());
        break;
      case Undo::MovedAside: ::rename(Join(backup, it->rel).c_str(), path.c_str()); break;
      case Undo::MadeFolder: ::rmdir(path.c_str()); break;
    }
  }
  return false;
}

std::string NewStagingFolder(const std::string& target) { return Join(target, ".update-staging-" + qx::randomHex(8)); }
std::string NewBackupFolder(const std::string& target) { return Join(target, ".update-backup-" + qx::randomHex(8)); }

void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

bool InstallArchive(const std::string& archive, const std::string& target, std::string& error,
                    const std::function<void(size_t, size_t)>& progress) {
  TArchiveStager stager;
  const std::string staging = NewStagingFolder(target);
  bool ok = stager.Open(archive, staging, target);
  while (ok && !stager.Finished()) {
    ok = stager.ExtractNext();
    if (ok && progress) progress(stager.Done(), stager.Count());
  }
  if (!ok) {
    error = stager.Error();
    RemoveTree(staging);
    return false;
  }
  const std::string backup = NewBackupFolder(target);
  if (::mkdir(backup.c_str(), 0700) != 0) {
    error = ErrnoText("cannot make", backup);
    RemoveTree(staging);
    return false;
  }
  ok = SwitchIntoPlace(staging, target, stager.Entries(), backup, error);
  RemoveTree(staging);
  RemoveTree(backup);
  return ok;
}

// ---- The updater's command line ---------------------------------------------------------

namespace {
constexpr const char* kPhoneArgumentsMark = "--";
}  // namespace

std::vector<std::string> UpdaterArguments(int64_t pid, const std::string& exe, const std::string& zip,
                                          const std::string& publicKeyBase64,
                                          const std::vector<std::string>& phoneArguments) {
  std::vector<std::string> args{"-pid=" + std::to_string(pid), "-exe=" + exe, "-zip=" + zip, "-key=" + publicKeyBase64,
                                kPhoneArgumentsMark};
  args.insert(args.end(), phoneArguments.begin(), phoneArguments.end());
  return args;
}

TUpdaterArguments ParseUpdaterArguments(const std::vector<std::string>& params) {
  TUpdaterArguments out;
  std::vector<std::string> own;
  size_t i = 0;
  for (; i < params.size() && params[i] != kPhoneArgumentsMark; ++i) own.push_back(params[i]);
  if (i < params.size()) out.phoneArguments.assign(params.begin() + long(i) + 1, params.end());
  const TCommandLine line(own);
  const std::string pid = line.GetOptionValue("pid", "");
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
  if (!pid.empty() && ec == std::errc() && end == pid.data() + pid.size() && value > 0 && value <= INT32_MAX)
    out.pid = value;
  out.exe = line.GetOptionValue("exe", "");
  out.zip = line.GetOptionValue("zip", "");
  out.key = line.GetOptionValue("key", "");
  return out;
}

// ---- Result file ---------------------------------------------------------------------

namespace {
constexpr const char* kResultSection = "Update";
constexpr size_t kMaxResultFile = 64 * 1024;
}  // namespace

bool WriteUpdateResult(const std::string& folder, const TUpdateResult& result) {
  TIniTable ini;
  ini.WriteString(kResultSection, "Result", result.success ? "ok" : result.refused ? "refused" : "failed");
  ini.WriteString(kResultSection, "Archive", result.archive);
  // One line: the table keeps values as written.
  std::string message = result.message;
  for (char& c : message)
    if (c == '\r' || c == '\n') c = ' ';
  ini.WriteString(kResultSection, "Message", message);
  const std::string text = ini.GetText("\n");
  return WriteFileAtomic(Join(folder, kUpdateResultFileName), std::vector<uint8_t>(text.begin(), text.end()), 0644);
}

std::optional<TUpdateResult> ReadUpdateResult(const std::string& folder) {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(Join(folder, kUpdateResultFileName), bytes, kMaxResultFile)) return std::nullopt;
  TIniTable ini;
  ini.SetText(std::string(bytes.begin(), bytes.end()));
  if (!ini.ValueExists(kResultSection, "Result")) return std::nullopt;
  TUpdateResult result;
  const std::string state = ini.ReadString(kResultSection, "Result", "");
  result.success = state == "ok";
  result.refused = state == "refused";
  result.archive = ini.ReadString(kResultSection, "Archive", "");
  result.message = ini.ReadString(kResultSection, "Message", "");
  return result;
}

void RemoveUpdateResult(const std::string& folder) { ::unlink(Join(folder, kUpdateResultFileName).c_str()); }

}  // namespace quorix::foundation
