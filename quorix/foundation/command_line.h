#pragma once
// The program's command line: exact switches tested against the raw
// parameters, and the option list in which a leading "/" and any leading
// "-" are dropped, so "/log", "-log" and "--log" name the same option.
#include <string>
#include <vector>

namespace quorix::foundation {

class TCommandLine {
 public:
  // The parameters without the program name.
  explicit TCommandLine(std::vector<std::string> params = {});
  static TCommandLine FromArgv(int argc, const char* const* argv);

  const std::vector<std::string>& Params() const { return m_params; }
  // Some parameter equals text, ignoring case.
  bool HasCmdLineParam(const std::string& text) const;
  // Some parameter begins with "/CONFIG=" / "/CONFIG2=", ignoring case.
  bool HasConfigParam() const;
  bool HasConfig2Param() const;
  // The rest of the first parameter beginning with prefix (ignoring case);
  // empty when there is none.
  std::string ParamValue(const std::string& prefix) const;
  // The phone id of the first "/PHONEID=" parameter; 0 when absent or not a
  // number above 0.
  int PhoneId() const;

  // The option list holds a line equal to name (ignoring case).
  bool HasOption(const std::string& name) const;
  // The value of the first "name=value" line of that name; def when absent
  // or empty. Every "\n" in it becomes CR LF.
  std::string GetOptionValue(const std::string& name, const std::string& def) const;
  const std::vector<std::string>& OptionLines() const { return m_options; }
  // All parameters joined by single blanks.
  std::string GetCommandLineText() const;

 private:
  std::vector<std::string> m_params;
  std::vector<std::string> m_options;
};

// The program's command line, set once at start.
void InitOptionList(int argc, const char* const* argv);
void FreeOptionList();
const TCommandLine& ProgramCommandLine();

}  // namespace quorix::foundation
