#pragma once
// The text form of a settings store, read and written by the kstore tool:
//
//   # kstore text 1
//   [\System]
//   int MaxLines = 2
//   string SipUserAgent = "Kestro"
//   binary Ring tag=3 = file:"bins/12-Ring.bin"
//   [\System\Codecs]
//   bool 1000 = true
//
// One line per key ("[path]", created when missing) or value (type, name,
// optional tag, "=", value), in the store's node order. A "[path]" line also
// returns to an existing key when its values continue after other nodes.
// Types: bool (true/false), int, float (shortest exact decimal, or
// bits:<16 hex digits> for NaN), datetime (yyyy-mm-dd hh:mm:ss.zzz when that
// is exact, else days:<decimal>), string ("quoted"), binary (hex:<digits>,
// text:"quoted" or file:"path relative to the text file"). Quoted texts
// escape \" \\ \n \r \t and other control bytes as \xHH; other bytes stay
// as they are. Names and path pieces are bare when they hold only printable
// ASCII without blanks or any of "\[]=#, else quoted. Lines starting with #
// and empty lines are ignored.
#include <string>

#include "quorix/foundation/my_registry.h"

namespace quorix::foundation {

struct KStoreDumpOptions {
  // Binaries larger than inlineLimit (or not plain text) are written as files
  // into binDir and referred to as binRef + "/" + file name; with an empty
  // binDir they are written as hex.
  std::string binDir;
  std::string binRef;
  size_t inlineLimit = 4096;
};

// Fails only when a binary cannot be read back or written to binDir.
bool DumpStoreText(TMyRegistry& store, const KStoreDumpOptions& options, std::string& out,
                   std::string& error);
// Builds the store from text; the store should be fresh. Relative file:
// references are resolved against baseDir. On failure error names the line.
bool PackStoreText(const std::string& text, TMyRegistry& store, const std::string& baseDir,
                   std::string& error);

// One value of the current key as a value line; empty when there is none.
std::string FormatValueLine(TMyRegistry& store, const std::string& name, std::string& error);
// Writes one value line into the current key. With replace, a value of the
// same name but another type is deleted first; without it, any existing value
// of that name is an error.
bool ApplyValueLine(TMyRegistry& store, const std::string& line, const std::string& baseDir,
                    bool replace, std::string& error);

// Path text of a key in the "[...]" syntax, and its parser.
std::string FormatKeyPath(TMyRegistry& store, int32_t keyId);
bool ParseKeyPath(const std::string& text, std::vector<std::string>& pieces, std::string& error);

// Date-time text "yyyy-mm-dd hh:mm:ss.zzz"; empty when the value has no
// exact form of that kind.
std::string FormatDateTimeText(TDateTime value);
bool ParseDateTimeText(const std::string& text, TDateTime& value);

}  // namespace quorix::foundation
