#pragma once
// A plug-in folder for the USB tests: copies of the test plug-in (usbtest,
// built from tests/usbtest/usbtest.c) under names of the test's choice,
// each with its own settings, and the log they all append to.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorix::engine::test {

class UsbPluginFolder {
 public:
  // Creates folder (mode 0755) when missing.
  explicit UsbPluginFolder(std::string folder) : m_folder(std::move(folder)) {
    if (m_folder.back() != '/') m_folder += '/';
    std::filesystem::create_directories(m_folder);
    ::chmod(m_folder.c_str(), 0755);
  }
  const std::string& Path() const { return m_folder; }
  std::string LibraryPath(const std::string& name) const { return m_folder + name + ".so"; }

  // The test plug-in as name.so, with "key=value" lines as its settings
  // (usbtest.c); withoutExport: the copy that lacks ExtSignalCallerID.
  void Install(const std::string& name, const std::string& settings = "", bool withoutExport = false) const {
    const std::string from = std::string(QX_USBTEST_DIR) + (withoutExport ? "/usbtest_noextcid.so" : "/usbtest.so");
    std::filesystem::copy_file(from, LibraryPath(name), std::filesystem::copy_options::overwrite_existing);
    ::chmod(LibraryPath(name).c_str(), 0755);
    if (!settings.empty()) std::ofstream(m_folder + name + ".cfg") << settings;
  }

  // Every call so far, "<name>.so <call>", in order.
  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    std::ifstream in(m_folder + "usbtest.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The calls of one copy, without its name.
  std::vector<std::string> LogOf(const std::string& name) const {
    std::vector<std::string> calls;
    const std::string prefix = name + ".so ";
    for (const std::string& line : Log())
      if (line.rfind(prefix, 0) == 0) calls.push_back(line.substr(prefix.size()));
    return calls;
  }
  // The calls of one copy that start with call.
  std::vector<std::string> CallsOf(const std::string& name, const std::string& call) const {
    std::vector<std::string> out;
    for (const std::string& line : LogOf(name))
      if (line.rfind(call, 0) == 0) out.push_back(line);
    return out;
  }
  void ClearLog() const { std::filesystem::remove(m_folder + "usbtest.log"); }

  // The loaded copy presses keys on a thread of its own; with wait, until
  // they were all pressed. False when the copy is not loaded.
  bool PressKeys(const std::string& name, const std::vector<int32_t>& keys, bool wait = true) const {
    void* handle = ::dlopen(LibraryPath(name).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return false;
    using Press = int32_t (*)(const int32_t*, int32_t);
    using Wait = void (*)();
    auto press = reinterpret_cast<Press>(::dlsym(handle, "UsbTestPressKeys"));
    auto waitKeys = reinterpret_cast<Wait>(::dlsym(handle, "UsbTestWaitKeys"));
    const bool ok = press && waitKeys && press(keys.data(), int32_t(keys.size())) == 0;
    if (ok && wait) waitKeys();
    ::dlclose(handle);
    return ok;
  }

 private:
  std::string m_folder;
};

}  // namespace quorix::engine::test
