// qxsign: the release key and the signatures of update archives.
//   qxsign keygen <secret key file>     makes a key pair, prints the public key (Base64)
//   qxsign sign <secret key file> <archive>   writes <archive>.sig
//   qxsign verify <public key> <archive>      checks <archive>.sig
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/update_archive.h"

using namespace quorix::foundation;

namespace {

constexpr size_t kMaxArchive = size_t(4) << 30;

bool ReadAll(const std::string& path, std::string& out, size_t max) {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(path, bytes, max)) return false;
  out.assign(bytes.begin(), bytes.end());
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: qxsign keygen <secret key file>\n"
               "       qxsign sign <secret key file> <archive>\n"
               "       qxsign verify <public key (Base64)> <archive>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "keygen") {
    const TUpdateKeyPair pair = NewUpdateKeyPair();
    // Never over an existing key: a lost key cannot sign for installed phones.
    const int fd = ::open(args[1].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, pair.secretKey.data(), pair.secretKey.size()) != ssize_t(pair.secretKey.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0) {
      std::perror(args[1].c_str());
      return 1;
    }
    std::printf("%s\n", pair.publicKeyBase64.c_str());
    return 0;
  }
  if (args.size() == 3 && args[0] == "sign") {
    std::string secret, archive;
    if (!ReadAll(args[1], secret, 1024) || !ReadAll(args[2], archive, kMaxArchive)) {
      std::fprintf(stderr, "qxsign: cannot read %s or %s\n", args[1].c_str(), args[2].c_str());
      return 1;
    }
    const std::string signature = SignArchive(archive, secret);
    const std::vector<uint8_t> bytes(signature.begin(), signature.end());
    if (signature.empty() || !WriteFileAtomic(args[2] + kSignatureSuffix, bytes, 0644)) {
      std::fprintf(stderr, "qxsign: cannot sign %s\n", args[2].c_str());
      return 1;
    }
    return 0;
  }
  if (args.size() == 3 && args[0] == "verify") {
    std::string archive, signature;
    if (!ReadAll(args[2], archive, kMaxArchive) || !ReadAll(args[2] + kSignatureSuffix, signature, 4096)) {
      std::fprintf(stderr, "qxsign: cannot read %s or its signature\n", args[2].c_str());
      return 1;
    }
    const TSignatureCheck check = VerifyArchiveSignature(archive, signature, args[1]);
    std::printf("%s\n", SignatureCheckText(check));
    return check == TSignatureCheck::Valid ? 0 : 1;
  }
  return Usage();
}
