#pragma once
// Enciphered store files: reading and writing a store through the cipher
// envelope, and merging one store into another under its skip list.
#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "quorix/foundation/byte_stream.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/pmc_cipher.h"

namespace quorix::foundation {

// The key text every store file is enciphered with. It is a setting, not a
// secret: the value of "StoreKeyText" in the plain configuration file
// quorix.conf of the configuration folder ($QUORIX_HOME, else
// $XDG_CONFIG_HOME/quorix), else of systemConf (normally
// /etc/quorix/quorix.conf), else the built-in default that all existing
// files use. One key shared by every install only hides the data; file
// permissions (0600) are what protect it.
//
// quorix.conf holds "name = value" lines; blank lines and lines starting
// with "#" are ignored.
std::string StoreKeyText(const std::string& systemConf = "/etc/quorix/quorix.conf");
// The value of name in such a file; empty when the file or the name is missing.
std::string ConfValue(const std::string& fileName, const std::string& name);
extern const char* const kDefaultStoreKeyText;

// The trimmed, non-empty text lines of a binary value of the store's current
// key (address lists and the like); none when the value is missing.
std::vector<std::string> BinaryLines(TMyRegistry& store, const std::string& name);
// The bytes of a binary value of key, without creating the key; the store's
// current key comes back. Empty when the key or the value is missing.
std::vector<uint8_t> ReadStoreBinary(TMyRegistry& store, const std::string& key, const std::string& name);

// A file's extension in lower case, padded with blanks and cut to three.
std::string FileExtTag(const std::string& fileName);

bool EncryptStoreStream(const TMemoryStream& source, TMemoryStream& target, const std::string& keyText,
                        const std::string& tag, const TCipherMarker& marker);
// A failure leaves the target as it was.
bool DecryptStoreStream(const TMemoryStream& source, TMemoryStream& target, const std::string& keyText,
                        const std::string& tag, const TCipherMarker& marker, TCipherFault* fault = nullptr);

// False, with the store untouched, when the file is missing, unreadable, not
// a regular file, damaged or enciphered under another key or marker. Any tag
// is accepted.
// A file longer than maxBytes is refused like a damaged one, before any of
// it is read.
inline constexpr size_t kMaxStoreFileBytes = size_t(1) << 30;
// Far above any real user's: the settings file, the resource package.
inline constexpr size_t kMaxSettingsFileBytes = size_t(16) << 20;
inline constexpr size_t kMaxResourcePackageBytes = size_t(128) << 20;
bool LoadRegistryFile(const std::string& fileName, TMyRegistry& store, const std::string& keyText,
                      const TCipherMarker& marker, size_t maxBytes = kMaxStoreFileBytes);

// The program's own store files (the settings, shipped or the user's, the
// resource package, the skin) with the store key and, where that fails and
// is not the built-in key, with the built-in one the package makes them
// with: a provider's own key then needs only quorix.conf. Provisioning
// replies and the user's lists take the store key alone.
bool LoadProgramStoreFile(const std::string& fileName, TMyRegistry& store, size_t maxBytes,
                          const std::string& keyText = StoreKeyText());
// Why LoadProgramStoreFile cannot read the file, in words for the user and
// the log (missing, permission, damage, another key, ...); empty when it can.
std::string ProgramStoreFileFault(const std::string& fileName, size_t maxBytes);
// Replaces the file atomically (temporary file, fsync, rename) with the given
// mode. On failure the old file stays and the store keeps its modified flag.
bool SaveRegistryFile(const std::string& fileName, TMyRegistry& store, const std::string& keyText,
                      const TCipherMarker& marker, mode_t mode = 0600);
bool SaveRegistryToFileStream(int fd, TMyRegistry& store, const std::string& keyText,
                              const std::string& tag, const TCipherMarker& marker);

// path=rule lines; paths and rules kept in upper case for comparing.
using TSkipList = std::vector<std::pair<std::string, std::string>>;
TSkipList ParseSkipList(const std::string& text);

bool MergeRegistry(TMyRegistry& target, TMyRegistry& source, TMemoryStream* backup);

// One value of a store: its key (id and path, "\\A\\B", "\\" for the
// root's values), its name and its type.
struct TStoreValueRef {
  int32_t keyId = 0;
  std::string keyPath;
  std::string name;
  uint8_t type = 0;
};
// Every value of the store, keys that share a name in another letter case
// and values of one name given twice included: what a merge would copy.
std::vector<TStoreValueRef> ListStoreValues(const TMyRegistry& store);
// Removes every value of key keyId whose name is name in any letter case.
void DeleteStoreValues(TMyRegistry& store, int32_t keyId, const std::string& name);
// Two key paths name the same key: letter case and a trailing backslash do
// not count.
bool SameStoreKey(const std::string& a, const std::string& b);
void CopyRegistryKey(TMyRegistry& target, TMyRegistry& source, const std::string& keyPath,
                     const TSkipList* skipList);

// Whole-file helpers shared with the tools: reading refuses anything but a
// regular file of at most maxBytes.
bool ReadWholeFile(const std::string& fileName, std::vector<uint8_t>& out, size_t maxBytes);
// Writes through a temporary "<file>.tmp-XXXXXX" beside the file, then renames it
// into place; the temporary files of earlier saves that were cut short are removed first.
bool WriteFileAtomic(const std::string& fileName, const std::vector<uint8_t>& bytes, mode_t mode);
bool WriteFileAtomic(const std::string& fileName, const uint8_t* data, size_t size, mode_t mode);
// Writes all len bytes to fd, going on after interruptions; false on an
// error.
bool WriteAll(int fd, const void* data, size_t len);

// Removes the temporary files of interrupted saves in folder: names of that form,
// this user's, older than minAge and held by no writer (a save holds its
// file locked until the rename). Returns how many went.
inline constexpr std::chrono::seconds kStaleTempAge{60};
size_t RemoveStaleTempFiles(const std::string& folder, std::chrono::seconds minAge);
bool IsOwnTempFileName(const std::string& name);

}  // namespace quorix::foundation
