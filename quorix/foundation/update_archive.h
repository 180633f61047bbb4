#pragma once
// Update archives, shared by the phone and the updater: the detached Ed25519
// signature every archive carries, the extraction of a zip into a staging
// folder with every entry checked, the switch of the staged files into the
// installation with backups and a rollback, and the result file the updater
// leaves for the phone's next start.
//
// Nothing is unpacked before its signature is checked, and nothing leaves
// the target folder: an archive with one unsafe entry is refused whole.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorix::foundation {

// ---- Signatures ------------------------------------------------------------

// The project's release key: the default of \\Updates\\PublicKey.
inline constexpr const char* kReleasePublicKeyBase64 = "MFY/KfYZEt5jmYVRGiJGFurqq6nN5D9MTC+2+xVvIxE=";

inline constexpr size_t kUpdatePublicKeyBytes = 32;
inline constexpr size_t kUpdateSecretKeyBytes = 64;
inline constexpr size_t kUpdateSignatureBytes = 64;
// Appended to an archive's address, and to its file name when saved.
inline constexpr const char* kSignatureSuffix = ".sig";

enum class TSignatureCheck { Valid, BadKey, BadSignature, Mismatch };
const char* SignatureCheckText(TSignatureCheck check);

// A signature file holds the 64 bytes as they are or as Base64 text (blanks
// and line ends around it allowed).
bool ParseSignature(const std::string& file, std::string& raw);
// The public key as Base64 text of its 32 bytes.
bool DecodePublicKey(const std::string& base64, std::string& raw);
// Checks the archive's bytes against its signature file and the key.
TSignatureCheck VerifyArchiveSignature(const std::string& archive, const std::string& signatureFile,
                                       const std::string& publicKeyBase64);

// For the release tool and the tests: a new key pair (secret key of 64
// bytes, public key as Base64) and the signature file of an archive (Base64
// text and a line end); empty for a secret key of the wrong size.
struct TUpdateKeyPair {
  std::string secretKey;
  std::string publicKeyBase64;
};
TUpdateKeyPair NewUpdateKeyPair();
std::string SignArchive(const std::string& archive, const std::string& secretKey);

// ---- Entries -----------------------------------------------------------------

// An entry's stored name as a path below the target: components joined by
// "/", without "." and empty ones, a trailing "/" marking a folder. False for
// a name that is empty, absolute, holds "..", a backslash or a control
// character, or names nothing but the target itself.
bool SafeEntryPath(const std::string& name, std::string& path, bool& folder);

// What a zip entry's stored attributes say it is; only regular files and
// folders are ever unpacked.
enum class TEntryKind { File, Folder, Link, Special };
struct TEntryAttributes {
  TEntryKind kind = TEntryKind::File;
  // The rwx bits (0777 at most); -1 when the archive stores none.
  int mode = -1;
};
// opsys and attributes as the zip's central directory holds them.
TEntryAttributes EntryAttributesOf(uint8_t opsys, uint32_t externalAttributes, bool nameEndsInSlash);

struct TStagedEntry {
  std::string path;  // relative, no trailing "/"
  bool folder = false;
  mode_t mode = 0;
};

struct TArchiveLimits {
  uint64_t maxEntries = 100000;
  uint64_t maxTotalBytes = uint64_t(2) << 30;
};

// Unpacks an archive held in memory into a new staging folder, one entry at
// a time so a window can show the progress. Open checks every entry before
// anything is written.
class TArchiveStager {
 public:
  TArchiveStager();
  ~TArchiveStager();
  TArchiveStager(const TArchiveStager&) = delete;
  TArchiveStager& operator=(const TArchiveStager&) = delete;

  // stagingFolder must not exist yet; it is made (mode 0700). modeSource is
  // the folder whose files give the mode of entries that store none (the
  // file they will replace), 0644 (folders 0755) otherwise. With an empty
  // stagingFolder the entries are only checked: nothing can be unpacked.
  bool Open(std::string archive, const std::string& stagingFolder, const std::string& modeSource,
            const TArchiveLimits& limits = {});
  size_t Count() const;
  size_t Done() const;
  bool Finished() const { return Done() == Count(); }
  // Unpacks the next entry; false (with Error set) when it cannot.
  bool ExtractNext();
  const std::vector<TStagedEntry>& Entries() const;
  const std::string& Error() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// Every entry of the archive checked as Open checks them, nothing written;
// false with the reason (the entry named) for an archive that would be refused.
bool CheckArchiveEntries(const std::string& archive, std::string& error, const TArchiveLimits& limits = {});

// Moves the staged entries into target in their order. An existing file
// goes to the same place under backup first; a parent folder below target
// that is a link, or a file where a folder goes (or the other way round),
// fails the switch. Any failure puts back everything already moved and
// removes the folders the switch made, and returns false with error set.
bool SwitchIntoPlace(const std::string& staging, const std::string& target, const std::vector<TStagedEntry>& entries,
                     const std::string& backup, std::string& error);

// The whole installation of an archive held in memory into target: staged
// in a new hidden folder inside target (same file system, so each move is
// a rename), switched, and the work folders removed. progress, when set,
// gets (done, count) after every entry.
bool InstallArchive(const std::string& archive, const std::string& target, std::string& error,
                    const std::function<void(size_t done, size_t count)>& progress = {});
// The names of the hidden work folders made inside target.
std::string NewStagingFolder(const std::string& target);
std::string NewBackupFolder(const std::string& target);

// Removes a folder and everything in it without following links.
void RemoveTree(const std::string& path);

// ---- The updater's command line -----------------------------------------------------

// "-pid=%d -exe=%s -zip=%s", the public key the archive must be signed
// with, and after "--" the phone's own arguments, which the updater hands
// back when it starts the phone again.
std::vector<std::string> UpdaterArguments(int64_t pid, const std::string& exe, const std::string& zip,
                                          const std::string& publicKeyBase64,
                                          const std::vector<std::string>& phoneArguments);
struct TUpdaterArguments {
  int64_t pid = 0;  // 0 when missing or not a decimal number above 0
  std::string exe, zip, key;
  std::vector<std::string> phoneArguments;
};
// Read with the program's option reader; only the parameters before "--".
TUpdaterArguments ParseUpdaterArguments(const std::vector<std::string>& params);

// ---- Result file ---------------------------------------------------------------

// Written by the updater into the installation, read and removed by the
// phone at its next start: only then are the installed versions recorded.
inline constexpr const char* kUpdateResultFileName = "update-result.ini";

struct TUpdateResult {
  bool success = false;
  std::string archive;  // the archive's file name
  std::string message;  // what went wrong; empty on success
  // The archive itself was refused (its signature or an entry): it was
  // removed, and trying it again cannot succeed.
  bool refused = false;
};
bool WriteUpdateResult(const std::string& folder, const TUpdateResult& result);
std::optional<TUpdateResult> ReadUpdateResult(const std::string& folder);
void RemoveUpdateResult(const std::string& folder);

}  // namespace quorix::foundation
