#pragma once
// The ten system numbers "$sysnumber0" to "$sysnumber9": named numbers kept
// in the settings store and overridable for one run from the command line.
// The phone engine dials the value of such a name in place of the name.
#include <map>
#include <string>
#include <vector>

namespace quorix::foundation {

class TCommandLine;
class TMyRegistry;

class TSysNumbers {
 public:
  // Lines of the store ("\System\" "SysNumbers") replace the list when the
  // key exists; then each of the ten names gets a line when it has none, and
  // a non-empty command-line value overrides it for this run.
  void Load(TMyRegistry& store, const TCommandLine& commandLine);
  // Writes the stored lines, CR LF ended, when "\System\" exists. A
  // command-line override is not written: it was meant for one run.
  void Save(TMyRegistry& store) const;
  // The value for name (ignoring case): the override of this run, else the
  // stored value; empty when there is none.
  std::string GetValue(const std::string& name) const;
  // Sets the stored value (adding the line when missing); drops an override.
  void SetValue(const std::string& name, const std::string& value);
  // The stored lines, name "=" value.
  const std::vector<std::string>& Lines() const { return m_lines; }

 private:
  int FindLine(const std::string& name) const;
  std::vector<std::string> m_lines;
  std::map<std::string, std::string> m_overrides;  // upper-cased name -> value
};

}  // namespace quorix::foundation
