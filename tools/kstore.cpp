// kstore: makes and inspects settings store files. A store is either a plain
// "$KStore$" stream or an enciphered store file (.krg, .krs, .apr, ...); the
// text form is described in quorix/foundation/kstore_text.h.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "quorix/foundation/kstore_text.h"
#include "quorix/foundation/config_imports.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/url_helper.h"

using namespace quorix::foundation;

namespace {

constexpr size_t kMaxInput = size_t(1) << 30;

const char kUsage[] =
    "usage: kstore [options] COMMAND ARGS\n"
    "  dump INPUT [OUTPUT.txt]       store file or stream as text (stdout without OUTPUT)\n"
    "  pack INPUT.txt... OUTPUT      texts into one enciphered store file (or --plain stream);\n"
    "                                each names its files relative to its own folder\n"
    "  get FILE KEYPATH NAME         print one value as a value line\n"
    "  set FILE KEYPATH VALUELINE    write one value, e.g. 'int MaxLines = 3'\n"
    "  encrypt INPUT OUTPUT          encipher any file\n"
    "  decrypt INPUT OUTPUT          decipher any enciphered file\n"
    "  encrypt-param                 the first line of stdin in the parameter string form\n"
    "                                (a /CONFIG2= value; with --ini an INI patch password)\n"
    "options:\n"
    "  --key-file FILE   key text from the first line of FILE (default: the store key setting)\n"
    "  --tag TAG         envelope tag (default: the output's extension)\n"
    "  --plain           pack writes a plain $KStore$ stream\n"
    "  --ini             encrypt-param: triple DES under the INI patch key (--key-file\n"
    "                    overrides the built-in one)\n"
    "  --lines           encrypt-param: all of stdin, not its first line (the\n"
    "                    name=value lines of a /CONFIG2= value)\n"
    "  --bin-dir DIR     dump writes large binaries into DIR (relative to the text file)\n"
    "  --mode OCTAL      mode of written files (default: a file written over keeps its\n"
    "                    mode and owner, a new one gets 600; 644 for a web server's files)\n";

struct Options {
  std::string keyText;
  std::string tag;
  bool tagGiven = false;
  bool plain = false;
  bool ini = false;
  bool lines = false;
  bool keyGiven = false;
  std::string binDir;
  mode_t mode = 0600;
  bool modeGiven = false;
};

int failWith(const std::string& message) {
  std::fprintf(stderr, "kstore: %s\n", message.c_str());
  return 1;
}

bool isPlainStream(const std::vector<uint8_t>& bytes) {
  return bytes.size() >= 8 && std::memcmp(bytes.data(), "$KStore$", 8) == 0;
}

std::string folderOf(const std::string& path) { return qx::dirName(path); }

// Writes through a temporary file; a file written over keeps its mode and,
// where this user may give it, its owner (kstore runs as root on the
// shipped settings, which every user must go on reading).
bool writeFile(const std::string& file, const std::vector<uint8_t>& bytes, const Options& opt) {
  struct stat old {};
  const bool existed = ::stat(file.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  const mode_t mode = existed && !opt.modeGiven ? (old.st_mode & 07777) : opt.mode;
  if (!WriteFileAtomic(file, bytes, mode)) return false;
  if (existed && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
      ::chown(file.c_str(), old.st_uid, old.st_gid) != 0)
    std::fprintf(stderr, "kstore: %s: cannot give it back to its owner (%s)\n", file.c_str(), std::strerror(errno));
  // chown may clear set-id bits: the mode is set again.
  if (existed && ::chmod(file.c_str(), mode) != 0) return false;
  return true;
}

// Reads a store from a plain stream or an enciphered file of any tag. Without
// --key-file a file the store key does not open is tried with the built-in
// key, as the phone reads its own files; keyText is the key that opened it.
bool loadStore(const std::string& file, const Options& opt, TMyRegistry& store, bool& plain,
               std::string& tag, std::string& keyText, std::string& error) {
  keyText = opt.keyText;
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(file, bytes, kMaxInput)) {
    error = "cannot read " + file;
    return false;
  }
  plain = isPlainStream(bytes);
  TMemoryStream stream;
  if (plain) {
    stream = TMemoryStream(std::move(bytes));
  } else {
    if (bytes.size() < kCipherHeaderSize) {
      error = file + " is neither a store stream nor an enciphered file";
      return false;
    }
    tag.assign(bytes.begin(), bytes.begin() + 3);
    TMemoryStream enciphered(std::move(bytes));
    if (!DecryptStoreStream(enciphered, stream, opt.keyText, tag, kStoreFileMarker)) {
      if (opt.keyGiven || opt.keyText == kDefaultStoreKeyText ||
          !DecryptStoreStream(enciphered, stream, kDefaultStoreKeyText, tag, kStoreFileMarker)) {
        error = file + ": not an enciphered store file, or another key";
        return false;
      }
      keyText = kDefaultStoreKeyText;
    }
  }
  std::string why;
  if (!TMyRegistry::ValidateStream(stream.Bytes().data(), stream.Size(), &why)) {
    error = file + ": refused: " + why;
    return false;
  }
  stream.Seek(0);
  if (!store.LoadFromStream(stream)) {
    error = file + ": refused";
    return false;
  }
  return true;
}

bool writeStore(const std::string& file, TMyRegistry& store, bool plain, const std::string& tag,
                const std::string& keyText, const Options& opt, std::string& error) {
  TMemoryStream stream;
  store.SaveToStream(stream);
  if (!plain) {
    TMemoryStream enciphered;
    if (!EncryptStoreStream(stream, enciphered, keyText, tag, kStoreFileMarker)) {
      error = "cannot encipher";
      return false;
    }
    stream = std::move(enciphered);
  }
  if (!writeFile(file, stream.Bytes(), opt)) {
    error = "cannot write " + file;
    return false;
  }
  return true;
}

bool openKeyPath(TMyRegistry& store, const std::string& path, bool create, std::string& error) {
  std::vector<std::string> pieces;
  if (!ParseKeyPath(path, pieces, error)) return false;
  int32_t id = 1;
  for (const std::string& piece : pieces) {
    id = create ? store.OpenOrCreateSubKey(id, piece) : store.FindNode(piece, kNodeKey, id);
    if (id == 0) {
      error = "no key " + path;
      return false;
    }
  }
  return store.OpenKeyById(id);
}

int cmdDump(const Options& opt, const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) return failWith("dump INPUT [OUTPUT.txt]");
  TMyRegistry store;
  bool plain = false;
  std::string tag, key, error;
  if (!loadStore(args[0], opt, store, plain, tag, key, error)) return failWith(error);
  KStoreDumpOptions dump;
  if (!opt.binDir.empty()) {
    const std::string base = args.size() == 2 ? folderOf(args[1]) : ".";
    dump.binRef = opt.binDir;
    dump.binDir = opt.binDir[0] == '/' ? opt.binDir : base + "/" + opt.binDir;
    if (::mkdir(dump.binDir.c_str(), 0700) != 0 && errno != EEXIST)
      return failWith("cannot make " + dump.binDir);
  }
  std::string text;
  if (!DumpStoreText(store, dump, text, error)) return failWith(error);
  if (args.size() == 1) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (!writeFile(args[1], std::vector<uint8_t>(text.begin(), text.end()), opt))
    return failWith("cannot write " + args[1]);
  return 0;
}

int cmdPack(const Options& opt, const std::vector<std::string>& args) {
  if (args.size() < 2) return failWith("pack INPUT.txt... OUTPUT");
  TMyRegistry store;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(args[i], bytes, kMaxInput)) return failWith("cannot read " + args[i]);
    std::string error;
    if (!PackStoreText(std::string(bytes.begin(), bytes.end()), store, folderOf(args[i]), error))
      return failWith(args[i] + ": " + error);
  }
  const std::string& output = args.back();
  const std::string tag = opt.tagGiven ? opt.tag : FileExtTag(output);
  std::string error;
  if (!writeStore(output, store, opt.plain, tag, opt.keyText, opt, error)) return failWith(error);
  return 0;
}

int cmdGet(const Options& opt, const std::vector<std::string>& args) {
  if (args.size() != 3) return failWith("get FILE KEYPATH NAME");
  TMyRegistry store;
  bool plain = false;
  std::string tag, key, error;
  if (!loadStore(args[0], opt, store, plain, tag, key, error)) return failWith(error);
  if (!openKeyPath(store, args[1], false, error)) return failWith(error);
  const std::string line = FormatValueLine(store, args[2], error);
  if (line.empty()) return failWith(error);
  std::printf("%s\n", line.c_str());
  return 0;
}

int cmdSet(const Options& opt, const std::vector<std::string>& args) {
  if (args.size() != 3) return failWith("set FILE KEYPATH VALUELINE");
  TMyRegistry store;
  bool plain = false;
  std::string tag, key, error;
  if (!loadStore(args[0], opt, store, plain, tag, key, error)) return failWith(error);
  if (!openKeyPath(store, args[1], true, error)) return failWith(error);
  if (!ApplyValueLine(store, args[2], ".", true, error)) return failWith(error);
  // The file keeps its form, tag, key, mode and owner.
  if (!writeStore(args[0], store, plain, tag, key, opt, error)) return failWith(error);
  return 0;
}

int cmdCipher(const Options& opt, const std::vector<std::string>& args, bool encipher) {
  if (args.size() != 2) return failWith(encipher ? "encrypt INPUT OUTPUT" : "decrypt INPUT OUTPUT");
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(args[0], bytes, kMaxInput)) return failWith("cannot read " + args[0]);
  TMemoryStream in(std::move(bytes)), out;
  if (encipher) {
    const std::string tag = opt.tagGiven ? opt.tag : FileExtTag(args[1]);
    if (!EncryptStoreStream(in, out, opt.keyText, tag, kStoreFileMarker)) return failWith("cannot encipher");
  } else {
    if (in.Size() < kCipherHeaderSize) return failWith(args[0] + " is not enciphered");
    const std::string tag(in.Bytes().begin(), in.Bytes().begin() + 3);
    if (!DecryptStoreStream(in, out, opt.keyText, tag, kStoreFileMarker))
      return failWith(args[0] + ": damaged, or enciphered with another key");
  }
  if (!writeFile(args[1], out.Bytes(), opt)) return failWith("cannot write " + args[1]);
  return 0;
}

}  // namespace

namespace {

// The secret comes from stdin, never from the command line where any user
// could read it.
int cmdEncryptParam(const Options& opt, const std::vector<std::string>& args) {
  if (!args.empty()) return failWith("encrypt-param reads its text from stdin");
  std::string text;
  if (opt.lines) {
    // A /CONFIG2= value: its name=value lines as they are.
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::getline(std::cin, text);
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  const std::string out = opt.ini ? Des3EncryptString(text, opt.keyGiven ? opt.keyText : kDefaultIniPatchKey)
                                  : BlowfishEncryptString(text, opt.keyText, "");
  explicit_bzero(text.data(), text.size());
  if (out.empty()) return failWith("cannot encipher with an empty key");
  std::printf("%s\n", out.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  std::vector<std::string> rest;
  bool keyGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--key-file") {
      std::vector<uint8_t> bytes;
      if (!next(v) || !ReadWholeFile(v, bytes, 4096)) return failWith("cannot read the key file");
      opt.keyText.assign(bytes.begin(), bytes.end());
      opt.keyText = opt.keyText.substr(0, opt.keyText.find('\n'));
      if (!opt.keyText.empty() && opt.keyText.back() == '\r') opt.keyText.pop_back();
      keyGiven = true;
    } else if (a == "--tag") {
      if (!next(v)) return failWith("--tag needs a value");
      opt.tag = v;
      opt.tagGiven = true;
    } else if (a == "--plain") {
      opt.plain = true;
    } else if (a == "--ini") {
      opt.ini = true;
    } else if (a == "--lines") {
      opt.lines = true;
    } else if (a == "--bin-dir") {
      if (!next(opt.binDir)) return failWith("--bin-dir needs a folder");
    } else if (a == "--mode") {
      char* end = nullptr;
      if (!next(v)) return failWith("--mode needs a value");
      const unsigned long m = std::strtoul(v.c_str(), &end, 8);
      if (v.empty() || *end || m > 0777) return failWith("bad --mode");
      opt.mode = mode_t(m);
      opt.modeGiven = true;
    } else if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      std::fputs(kUsage, stderr);
      return 2;
    } else {
      rest.push_back(a);
    }
  }
  if (rest.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  opt.keyGiven = keyGiven;
  if (!keyGiven) opt.keyText = StoreKeyText();
  const std::string cmd = rest[0];
  rest.erase(rest.begin());
  if (cmd == "dump") return cmdDump(opt, rest);
  if (cmd == "pack") return cmdPack(opt, rest);
  if (cmd == "get") return cmdGet(opt, rest);
  if (cmd == "set") return cmdSet(opt, rest);
  if (cmd == "encrypt") return cmdCipher(opt, rest, true);
  if (cmd == "decrypt") return cmdCipher(opt, rest, false);
  if (cmd == "encrypt-param") return cmdEncryptParam(opt, rest);
  std::fputs(kUsage, stderr);
  return 2;
}
