/*
 * Keeps the stored lines and the one-run overrides in two separate members: reading asks the
 * overrides first, saving writes the lines alone. Load fills both from the store and the command
 * line, and SetValue puts a name back on its stored line. Names are compared upper-cased in both,
 * so a name is found whatever its case.
 */
#include "quorix/foundation/sys_numbers.h"

#include "quorix/foundation/byte_stream.h"
#include "quorix/foundation/command_line.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/my_registry.h"

namespace quorix::foundation {

namespace {
constexpr const char* kKey = "\\System\\";
constexpr const char* kValue = "SysNumbers";

std::string lineName(const std::string& line) {
  const size_t eq = line.find('=');
  return eq == std::string::npos ? line : line.substr(0, eq);
}
}  // namespace

int TSysNumbers::FindLine(const std::string& name) const {
  const std::string key = StoreUpper(name);
  for (size_t i = 0; i < m_lines.size(); ++i)
    if (StoreUpper(lineName(m_lines[i])) == key) return int(i);
  return -1;
}

void TSysNumbers::Load(TMyRegistry& store, const TCommandLine& commandLine) {
  if (store.KeyExists(kKey)) {
    TStoreKeyGuard guard(store);
    // Cleared before the open, so a key that exists but gives no data leaves just the ten empty
    // lines added below.
    m_lines.clear();
    m_overrides.clear();
    if (store.OpenKey(kKey, false)) {
      TMemoryStream stream;
      if (store.ReadBinaryData(kValue, stream)) m_lines = SplitLines(stream.Text());
    }
  }
  for (int n = 0; n <= 9; ++n) {
    const std::string name = "$sysnumber" + std::to_string(n);
    const std::string value = commandLine.GetOptionValue(name, "");
    if (FindLine(name) < 0) m_lines.push_back(name + "=");
    if (!value.empty()) m_overrides[StoreUpper(name)] = value;
  }
}

void TSysNumbers::Save(TMyRegistry& store) const {
  if (!store.KeyExists(kKey)) return;
  TStoreKeyGuard guard(store);
  if (!store.OpenKey(kKey, false)) return;
  std::string text;
  for (const std::string& line : m_lines) text += line + "\r\n";
  TMemoryStream stream(text);
  store.WriteBinaryData(kValue, stream);
}

std::string TSysNumbers::GetValue(const std::string& name) const {
  const auto o = m_overrides.find(StoreUpper(name));
  if (o != m_overrides.end()) return o->second;
  const int i = FindLine(name);
  if (i < 0) return {};
  const std::string& line = m_lines[size_t(i)];
  // The first "=" divides: the line "$sysnumber1=a=b" gives "a=b".
  const size_t eq = line.find('=');
  return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

void TSysNumbers::SetValue(const std::string& name, const std::string& value) {
  // Without this GetValue would go on returning the override instead of the value set here.
  m_overrides.erase(StoreUpper(name));
  const int i = FindLine(name);
  if (i < 0) m_lines.push_back(name + "=" + value);
  else m_lines[size_t(i)] = lineName(m_lines[size_t(i)]) + "=" + value;
}

}  // namespace quorix::foundation
