#include "quorix/foundation/command_line.h"

#include <cctype>
#include <charconv>

#include "quorix/foundation/ini_table.h"

namespace quorix::foundation {

namespace {

bool startsNoCase(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

TCommandLine& programLine() {
  static TCommandLine line;
  return line;
}

}  // namespace

TCommandLine::TCommandLine(std::vector<std::string> params) : m_params(std::move(params)) {
  for (const std::string& p : m_params) {
    size_t at = 0;
    if (at < p.size() && p[at] == '/') ++at;
    while (at < p.size() && p[at] == '-') ++at;
    m_options.push_back(p.substr(at));
  }
}

TCommandLine TCommandLine::FromArgv(int argc, const char* const* argv) {
  std::vector<std::string> params;
  for (int i = 1; i < argc; ++i) params.emplace_back(argv[i] ? argv[i] : "");
  return TCommandLine(std::move(params));
}

bool TCommandLine::HasCmdLineParam(const std::string& text) const {
  for (const std::string& p : m_params)
    if (SameText(p, text)) return true;
  return false;
}

bool TCommandLine::HasConfigParam() const {
  for (const std::string& p : m_params)
    if (startsNoCase(p, "/CONFIG=")) return true;
  return false;
}

bool TCommandLine::HasConfig2Param() const {
  for (const std::string& p : m_params)
    if (startsNoCase(p, "/CONFIG2=")) return true;
  return false;
}

std::string TCommandLine::ParamValue(const std::string& prefix) const {
  for (const std::string& p : m_params)
    if (startsNoCase(p, prefix)) return p.substr(prefix.size());
  return std::string();
}

int TCommandLine::PhoneId() const {
  const std::string text = ParamValue("/PHONEID=");
  int id = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || id <= 0) return 0;
  return id;
}

bool TCommandLine::HasOption(const std::string& name) const {
  for (const std::string& line : m_options)
    if (SameText(line, name)) return true;
  return false;
}

std::string TCommandLine::GetOptionValue(const std::string& name, const std::string& def) const {
  for (const std::string& line : m_options) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos || !SameText(line.substr(0, eq), name)) continue;
    std::string value = line.substr(eq + 1);
    if (value.empty()) return def;
    for (size_t at = value.find("\\n"); at != std::string::npos; at = value.find("\\n", at + 2))
      value.replace(at, 2, "\r\n");
    return value;
  }
  return def;
}

std::string TCommandLine::GetCommandLineText() const {
  std::string out;
  for (const std::string& p : m_params) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

void InitOptionList(int argc, const char* const* argv) { programLine() = TCommandLine::FromArgv(argc, argv); }

void FreeOptionList() { programLine() = TCommandLine(); }

const TCommandLine& ProgramCommandLine() { return programLine(); }

}  // namespace quorix::foundation
