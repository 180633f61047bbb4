/*
 * Loads, saves, checks and merges settings stores that are kept as enciphered files. Loading goes
 * from ReadWholeFile through DecryptStoreStream to LoadFromStream; saving goes from SaveToStream
 * through EncryptStoreStream to WriteFileAtomic. Each encipher or decipher call sets up its own
 * cipher, so no cipher state is shared between files. A store has one open key that reads and
 * writes by name refer to; CopyRegistryKey moves it in both stores, which is why MergeRegistry
 * puts a guard on each first.
 */
#include "quorix/foundation/registry_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/paths.h"
#include "quorix/foundation/common_tools.h"

namespace quorix::foundation {

// Lines come back trimmed and in their stored order, without the blank ones. A value that cannot
// be read gives an empty list, the same as a value with no text.
std::vector<std::string> BinaryLines(TMyRegistry& store, const std::string& name) {
  TMemoryStream bytes;
  std::vector<std::string> lines;
  if (!store.ReadBinaryData(name, bytes)) return lines;
  for (std::string line : SplitText(bytes.Text(), '\n')) {
    line = TrimText(line);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// A missing key, a missing value and an empty value all give an empty result, so the caller cannot
// tell them apart.
std::vector<uint8_t> ReadStoreBinary(TMyRegistry& store, const std::string& key, const std::string& name) {
  TStoreKeyGuard guard(store);
  TMemoryStream bytes;
  if (!store.OpenKey(key, false) || !store.ReadBinaryData(name, bytes)) return {};
  return bytes.Bytes();
}

namespace {

// Marker and Tag have to be set before a stream is processed, since BuildHeader writes them and
// DecryptStream compares them. A tag is cut to three characters or filled up with blanks, the same
// form FileExtTag gives.
TpmcCipher makeCipher(const std::string& keyText, const std::string& tag, const TCipherMarker& marker) {
  TpmcCipher c;
  c.SetPassword(keyText);
  c.Marker = marker;
  for (size_t i = 0; i < 3; ++i) c.Tag[i] = i < tag.size() ? tag[i] : ' ';
  return c;
}

// The rule of the first line naming path, upper case; empty when none.
std::string ruleFor(const TSkipList* skip, const std::string& path) {
  // Without a list no rule applies. Otherwise the first matching entry wins, and the paths in the
  // list are already in upper case from ParseSkipList.
  if (!skip) return {};
  const std::string upper = StoreUpper(path);
  for (const auto& [p, rule] : *skip)
    if (p == upper) return rule;
  return {};
}

// Copies the values of one key, without its subkeys. The rules name when a value is skipped:
// ALWAYS in each case, EXISTS when the target already has it, NOTEXISTS when the target lacks it.
// Any other rule text has no effect. Both keys are opened first because the reads and writes by
// name work on the open key.
void copyValues(TMyRegistry& target, int32_t targetKey, TMyRegistry& source, int32_t sourceKey,
                const TSkipList* skip) {
  source.OpenKeyById(sourceKey);
  target.OpenKeyById(targetKey);
  // The root has id 1 and gets an empty path, so its value Lang is looked up as "\Lang" with a
  // single backslash.
  const std::string keyPath = sourceKey == 1 ? std::string() : source.PathOfKey(sourceKey);
  std::vector<std::string> names;
  source.ListValuesOf(sourceKey, names);
  for (const std::string& name : names) {
    // These two steer the merge itself and are not settings to hand over. Values of the same names
    // in deeper keys are copied like others.
    if (sourceKey == 1) {
      const std::string upper = StoreUpper(name);
      if (upper == "SKIPLIST" || upper == "BACKUPCONFIG") continue;
    }
    const std::string rule = ruleFor(skip, keyPath + "\\" + name);
    if (rule == "ALWAYS") continue;
    if (rule == "EXISTS" && target.ValueExists(name)) continue;
    if (rule == "NOTEXISTS" && !target.ValueExists(name)) continue;
    // Each type is read and written by its own pair of calls, so the target value keeps the type
    // of the source. A type not listed here is left out.
    switch (source.GetDataType(name)) {
      case kTypeBool: target.WriteBool(name, source.ReadBool(name, false)); break;
      case kTypeDateTime: target.WriteDateTime(name, source.ReadDateTime(name, 0)); break;
      case kTypeInteger: target.WriteInteger(name, source.ReadInteger(name, 0)); break;
      case kTypeFloat: target.WriteFloat(name, source.ReadFloat(name, 0)); break;
      case kTypeString: target.WriteString(name, source.ReadString(name, "")); break;
      case kTypeBinary: {
        TMemoryStream data;
        if (!source.ReadBinaryData(name, data)) break;
        target.WriteBinaryData(name, data);
        // The tag goes only with data that was taken.
        if (target.GetDataType(name) == kTypeBinary)
          target.WriteValueTag(name, source.ReadValueTag(name));
        break;
      }
      default: break;
    }
  }
}

}  // namespace

// Used when no configuration file names a key text, and as a second attempt when reading with
// another key fails. Stores enciphered with this text can no longer be read once it is changed.
const char* const kDefaultStoreKeyText =
    "Fernholme (q) Mildew QT Saucepanwrangliers Pvt. Six hounds wandered.";

// The first line with the name decides, even when its value is empty. Names are compared with
// exact case, and only the first "=" splits, so "Key = a=b" gives "a=b". A file that is missing or
// larger than 64 KiB gives an empty text, just like a name that is not there.
std::string ConfValue(const std::string& fileName, const std::string& name) {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(fileName, bytes, 64 * 1024)) return {};
  const std::string text(bytes.begin(), bytes.end());
  auto trim = [](std::string v) {
    const size_t first = v.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    const size_t last = v.find_last_not_of(" \t\r");
    return v.substr(first, last - first + 1);
  };
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = trim(text.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos || trim(line.substr(0, eq)) != name) continue;
    return trim(line.substr(eq + 1));
  }
  return {};
}

// The user's own file goes before the system one, and the built-in text comes last. An empty value
// counts as not set and passes the choice on.
std::string StoreKeyText(const std::string& systemConf) {
  const std::string dir = qx::configDir();
  if (!dir.empty()) {
    const std::string own = ConfValue(dir + "/quorix.conf", "StoreKeyText");
    if (!own.empty()) return own;
  }
  const std::string site = ConfValue(systemConf, "StoreKeyText");
  return site.empty() ? std::string(kDefaultStoreKeyText) : site;
}

// Looks only at the last part of the path, so a dot in a folder name does not count.
// "/a.b/Main.KRG" gives "krg", "x.db" gives "db" and one blank, "x.json" gives "jso", and a name
// without a dot gives three blanks.
std::string FileExtTag(const std::string& fileName) {
  const size_t slash = fileName.rfind('/');
  const std::string base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  const size_t dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : base.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  ext.resize(3, ' ');
  return ext;
}

bool EncryptStoreStream(const TMemoryStream& source, TMemoryStream& target, const std::string& keyText,
                        const std::string& tag, const TCipherMarker& marker) {
  TpmcCipher c = makeCipher(keyText, tag, marker);
  return c.EncryptStream(&source, &target);
}

bool DecryptStoreStream(const TMemoryStream& source, TMemoryStream& target, const std::string& keyText,
                        const std::string& tag, const TCipherMarker& marker, TCipherFault* fault) {
  TpmcCipher c = makeCipher(keyText, tag, marker);
  return c.DecryptStream(&source, &target, fault);
}

// write may take only part of the data, so the loop goes on from where it stopped. An interrupted
// call is repeated; a result of 0 counts as a failure, which keeps the loop from running on
// without progress.
bool WriteAll(int fd, const void* data, size_t len) {
  const char* at = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = ::write(fd, at, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    len -= size_t(n);
  }
  return true;
}

bool ReadWholeFile(const std::string& fileName, std::vector<uint8_t>& out, size_t maxBytes) {
  // O_NONBLOCK keeps the open from waiting when the name is a pipe without a writer, and O_NOCTTY
  // keeps a terminal from becoming the controlling one. The test for a regular file can only
  // follow once the descriptor exists.
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  // The size limit is checked before the buffer is allocated.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) <= maxBytes;
  std::vector<uint8_t> data;
  if (ok) {
    data.resize(size_t(st.st_size));
    size_t got = 0;
    // A file that shrinks meanwhile makes read return 0 and the whole call fail. Of a file that
    // grows, only the size seen by fstat is read.
    while (ok && got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else got += size_t(n);
    }
  }
  ::close(fd);
  // out changes only on success, so a caller keeps its old content after a failure.
  if (ok) out = std::move(data);
  return ok;
}

bool IsOwnTempFileName(const std::string& name) {
  // "<file>.tmp-XXXXXX" as mkostemp fills it in.
  constexpr std::string_view kMark = ".tmp-";
  // The mark has 5 characters and the random part 6, so one more is needed for the file's own
  // name: "a.tmp-Ab12Cd" with 12 characters is the shortest match.
  if (name.size() < kMark.size() + 7) return false;
  const size_t at = name.size() - 6 - kMark.size();
  if (name.compare(at, kMark.size(), kMark) != 0) return false;
  for (size_t i = name.size() - 6; i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

size_t RemoveStaleTempFiles(const std::string& folder, std::chrono::seconds minAge) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  const int dirFd = ::dirfd(dir);
  const auto now = std::chrono::system_clock::now();
  size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!IsOwnTempFileName(name)) continue;
    // Type, owner, age and lock are checked through the descriptor. O_NOFOLLOW makes a symbolic
    // link fail to open, and O_NONBLOCK avoids waiting on a pipe.
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // Only this user's own files: a shared folder may hold another's.
    const bool old = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                     now - std::chrono::system_clock::from_time_t(st.st_mtime) >= minAge;
    // A writer holds its lock until the rename: a locked file is still being written.
    if (old && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlinkat(dirFd, name.c_str(), 0) == 0) ++removed;
    ::close(fd);
  }
  ::closedir(dir);
  return removed;
}

bool WriteFileAtomic(const std::string& fileName, const std::vector<uint8_t>& bytes, mode_t mode) {
  return WriteFileAtomic(fileName, bytes.data(), bytes.size(), mode);
}

// Readers of fileName see either the old content or the new one, because the data goes to a
// temporary file that then takes over the name.
bool WriteFileAtomic(const std::string& fileName, const uint8_t* data, size_t size, mode_t mode) {
  // Saves cut short by a kill leave their temporary files behind; the next save here clears them.
  RemoveStaleTempFiles(qx::dirName(fileName), kStaleTempAge);
  // The temporary file lies in the same folder because rename cannot move a file across file
  // systems. mkostemp replaces the six X in place, so tmp afterwards holds the real name.
  std::string tmp = fileName + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // The lock comes first so that RemoveStaleTempFiles in another process leaves the file alone.
  // mkostemp creates the file for its owner only, hence the fchmod. The sync comes before the
  // rename, so the final name does not point to data that is not on the disk yet.
  bool ok = ::flock(fd, LOCK_EX) == 0 && ::fchmod(fd, mode) == 0 && WriteAll(fd, data, size) && ::fsync(fd) == 0;
  if (ok) ok = ::rename(tmp.c_str(), fileName.c_str()) == 0;
  // close stands on the left so that it runs even when an earlier step failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  // The rename itself must reach the disk too.
  const int dfd = ::open(qx::dirName(fileName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

bool LoadRegistryFile(const std::string& fileName, TMyRegistry& store, const std::string& keyText,
                      const TCipherMarker& marker, size_t maxBytes) {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(fileName, bytes, maxBytes) || bytes.size() < kCipherHeaderSize) return false;
  // The tag is taken from the file itself, so the tag check passes for any file and the marker,
  // the length and the digest decide. The size test above makes sure the three bytes are there.
  const std::string tag(bytes.begin(), bytes.begin() + 3);
  TMemoryStream file(std::move(bytes));
  TMemoryStream plain;
  if (!DecryptStoreStream(file, plain, keyText, tag, marker)) return false;
  plain.Seek(0);
  return store.LoadFromStream(plain);
}

// The given key is tried first. The default text gets a second attempt only when it differs, since
// the same key would fail in the same way.
bool LoadProgramStoreFile(const std::string& fileName, TMyRegistry& store, size_t maxBytes, const std::string& key) {
  return LoadRegistryFile(fileName, store, key, kStoreFileMarker, maxBytes) ||
         (key != kDefaultStoreKeyText &&
          LoadRegistryFile(fileName, store, kDefaultStoreKeyText, kStoreFileMarker, maxBytes));
}

// Returns an empty text when the file can be loaded, otherwise the reason. It goes through the
// steps of loading in their order, so the first obstacle is the one reported.
std::string ProgramStoreFileFault(const std::string& fileName, size_t maxBytes) {
  struct stat st {};
  if (fileName.empty() || ::stat(fileName.c_str(), &st) != 0)
    return fileName.empty() ? "no file is named" : "it cannot be found: " + std::string(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (uint64_t(st.st_size) > maxBytes) return "it is larger than " + std::to_string(maxBytes) + " bytes";
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // Kept at once, because the calls below may change errno before it is used.
    const int error = errno;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    if (error == EACCES)
      return "permission denied: this user (uid " + std::to_string(::geteuid()) + ") may not read it (owner uid " +
             std::to_string(st.st_uid) + ", mode " + mode + ")";
    return "it cannot be opened: " + std::string(std::strerror(error));
  }
  ::close(fd);
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(fileName, bytes, maxBytes)) return "it cannot be read";
  if (bytes.size() < kCipherHeaderSize) return "it is not an enciphered store file (too short)";
  const std::string tag(bytes.begin(), bytes.begin() + 3);
  const TMemoryStream file(std::move(bytes));
  const std::string key = StoreKeyText();
  TMemoryStream plain;
  TCipherFault fault = TCipherFault::kNone;
  // Only the attempt with the machine's key fills fault. The attempt with the default text passes
  // no fault, so the reason reported stays that of the first.
  if (!DecryptStoreStream(file, plain, key, tag, kStoreFileMarker, &fault) &&
      !(key != kDefaultStoreKeyText && DecryptStoreStream(file, plain, kDefaultStoreKeyText, tag, kStoreFileMarker))) {
    switch (fault) {
      case TCipherFault::kNotEnciphered:
      case TCipherFault::kOtherTag: return "it is not an enciphered store file";
      case TCipherFault::kWrongLength:
        return std::string("it is enciphered with another store key than this machine's (StoreKeyText in ") +
               "quorix.conf), or cut short";
      case TCipherFault::kDigest: return "it is damaged: its check sum does not match";
      case TCipherFault::kNone: break;
    }
    return "it cannot be deciphered";
  }
  std::string why;
  // Checked before loading because ValidateStream can say what is wrong, while LoadFromStream only
  // returns success or failure.
  if (!TMyRegistry::ValidateStream(plain.Bytes().data(), plain.Size(), &why)) return "it is damaged: " + why;
  TMyRegistry store;
  plain.Seek(0);
  if (!store.LoadFromStream(plain)) return "it is damaged";
  return {};
}

bool SaveRegistryFile(const std::string& fileName, TMyRegistry& store, const std::string& keyText,
                      const TCipherMarker& marker, mode_t mode) {
  // Read before SaveToStream, so that a failed write can put the flag back.
  const bool wasModified = store.Modified();
  TMemoryStream plain;
  store.SaveToStream(plain);
  TMemoryStream file;
  const bool ok = EncryptStoreStream(plain, file, keyText, FileExtTag(fileName), marker) &&
                  WriteFileAtomic(fileName, file.Bytes(), mode);
  // Nothing reached the disk: the store still holds unsaved changes.
  if (!ok && wasModified) store.SetModified(true);
  return ok;
}

// The caller gives the tag because a descriptor carries no file name to take it from. Data goes to
// the descriptor's current position, and the descriptor stays open.
bool SaveRegistryToFileStream(int fd, TMyRegistry& store, const std::string& keyText,
                              const std::string& tag, const TCipherMarker& marker) {
  TMemoryStream plain;
  store.SaveToStream(plain);
  TMemoryStream file;
  return EncryptStoreStream(plain, file, keyText, tag, marker) && WriteAll(fd, file.Bytes().data(), file.Size());
}

// Each line is split at its first "=" and both halves are put in upper case, as ruleFor and
// copyValues compare them: "\Lang=exists" becomes "\LANG" with "EXISTS". Lines without "=" are
// dropped. Blanks are kept, so a rule with a blank around it matches none of the known ones.
TSkipList ParseSkipList(const std::string& text) {
  TSkipList list;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // A return character left at the end would become part of the rule, and the rule would then
    // match nothing.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    if (eq != std::string::npos)
      list.emplace_back(StoreUpper(line.substr(0, eq)), StoreUpper(line.substr(eq + 1)));
    start = end + 1;
  }
  return list;
}

// Copies a key with all its values and subkeys. A path unknown in the source changes nothing; in
// the target the path is created piece by piece from the root, id 1.
void CopyRegistryKey(TMyRegistry& target, TMyRegistry& source, const std::string& keyPath,
                     const TSkipList* skipList) {
  const int32_t sourceKey = source.GetKeyId(keyPath);
  if (sourceKey == 0) return;
  int32_t targetKey = 1;
  for (const std::string& piece : TMyRegistry::SplitPath(keyPath)) {
    targetKey = target.OpenOrCreateSubKey(targetKey, piece);
    if (targetKey == 0) return;
  }
  // Walked by id with an explicit stack: names need not form usable paths
  // (empty names, backslashes) and deep trees must not exhaust the stack.
  struct Item {
    // The target key is created only when the item is taken from the stack, so the item holds the
    // target's parent and the name rather than a finished id.
    int32_t source;
    int32_t targetParent;
    std::string name;
  };
  copyValues(target, targetKey, source, sourceKey, skipList);
  std::vector<Item> todo;
  auto pushChildren = [&](int32_t src, int32_t tgt) {
    // Children are pushed in reverse, so they come off the stack in the order of Nodes(): A, B is
    // pushed as B, A and A is handled first. A node that is its own parent is left out, as it
    // would be visited without end.
    std::vector<Item> kids;
    for (const TMyStoreNode& n : source.Nodes())
      if (n.Kind() == kNodeKey && n.ParentId() == src && n.Id() != src) kids.push_back({n.Id(), tgt, n.name});
    todo.insert(todo.end(), kids.rbegin(), kids.rend());
  };
  pushChildren(sourceKey, targetKey);
  while (!todo.empty()) {
    Item item = std::move(todo.back());
    todo.pop_back();
    const int32_t tgt = target.OpenOrCreateSubKey(item.targetParent, item.name);
    // When the key cannot be created its whole branch is skipped, since its children have not been
    // pushed yet.
    if (tgt == 0) continue;
    copyValues(target, tgt, source, item.source, skipList);
    pushChildren(item.source, tgt);
  }
}

// Gives one entry for each value node, so a name that occurs twice in a key is listed twice.
std::vector<TStoreValueRef> ListStoreValues(const TMyRegistry& store) {
  std::vector<TStoreValueRef> out;
  for (const TMyStoreNode& n : store.Nodes())
    if (n.Kind() == kNodeValue) out.push_back({n.ParentId(), store.PathOfKey(n.ParentId()), n.name, n.ValueType()});
  return out;
}

void DeleteStoreValues(TMyRegistry& store, int32_t keyId, const std::string& name) {
  TStoreKeyGuard keep(store);
  if (!store.OpenKeyById(keyId)) return;
  // One name may be there twice; the merge would take each.
  while (store.ValueExists(name)) store.DeleteValue(name);
}

// Backslashes at both ends do not count, so "\A\B\" equals "A\B", and "\" equals an empty path.
// Doubled backslashes inside a path still make a difference.
bool SameStoreKey(const std::string& a, const std::string& b) {
  const auto plain = [](const std::string& path) {
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '\\') --end;
    size_t start = 0;
    while (start < end && path[start] == '\\') ++start;
    return StoreUpper(path.substr(start, end - start));
  };
  return plain(a) == plain(b);
}

bool MergeRegistry(TMyRegistry& target, TMyRegistry& source, TMemoryStream* backup) {
  TStoreKeyGuard keepTarget(target);
  TStoreKeyGuard keepSource(source);
  // Back to the root before SkipList and BackupConfig are read, as both are values of the root
  // key.
  source.CloseKey();
  TSkipList skip;
  // Without a binary SkipList the list stays empty and no value is held back by a rule.
  if (source.GetDataType("SkipList") == kTypeBinary) {
    TMemoryStream text;
    if (source.ReadBinaryData("SkipList", text)) skip = ParseSkipList(text.Text());
  }
  // Taken before the copy, so the backup shows the target as it was before the merge. It needs
  // both a stream from the caller and the switch in the source.
  if (backup && source.ReadBool("BackupConfig", false)) {
    // The backup is a copy; the target's own unsaved state stays as it was.
    const bool wasModified = target.Modified();
    target.SaveToStream(*backup);
    target.SetModified(wasModified);
  }
  CopyRegistryKey(target, source, "\\", &skip);
  return true;
}

}  // namespace quorix::foundation
