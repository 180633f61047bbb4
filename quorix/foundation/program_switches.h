#pragma once
// The switches of the program's command line as a desktop user types them:
// "--help" and "--version" answered before anything else runs, the GNU
// spellings "--log", "--multiple" and "--phoneid=N" of the program's own
// "/LOG", "/MULTIPLE" and "/PHONEID=N", and the switches nobody knows, which
// are named and otherwise ignored.
#include <string>
#include <vector>

namespace quorix::foundation {

struct TProgramSwitches {
  bool help = false;     // --help, -h
  bool version = false;  // --version, -v
  // The parameters with the GNU spellings replaced by the program's own.
  std::vector<std::string> params;
  // Parameters that look like switches but are none of the program's or of Qt's.
  std::vector<std::string> unknown;
};

// params: the command line without the program name.
TProgramSwitches ReadProgramSwitches(const std::vector<std::string>& params);

// The texts printed for --help and --version.
std::string ProgramHelpText(const std::string& programName);
std::string ProgramVersionText(const std::string& productName);

}  // namespace quorix::foundation
