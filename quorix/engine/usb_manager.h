#pragma once
// USB handsets: the plug-in libraries of the installation's "USB/" folder
// (see usb_plugin.h) are listed, one of them is activated, its keys go on
// to the engine and it hears every call's state. Used on the program's
// thread; only the key callback comes from the plug-in's threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorix/foundation/listeners.h"

namespace qx {
class LoadedLibrary;
}

namespace quorix::engine {

// One listed device.
struct TUSBDeviceInfoEx {
  std::string deviceId;
  std::string manufacturer;
  std::string deviceName;
  std::string version;  // "major.minor"
  std::string path;     // the plug-in library
  bool operator==(const TUSBDeviceInfoEx&) const = default;
};

class TUSBManager;

// The signal a call's state gives the device (usb_plugin.h); 0 for none.
int UsbLineSignal(int lineState);

// A folder plug-ins may be loaded from: a real folder that neither group
// nor others may write to. why says what is wrong otherwise
// (kUsbFolderMissing where there is none: the usual case).
inline constexpr const char* kUsbFolderMissing = "there is no such folder";
bool UsbFolderTrusted(const std::string& folder, std::string* why);

class TUSBManager {
 public:
  // A key of the active device: from the plug-in's thread, at once.
  using TKeyEvent = std::function<void(TUSBManager& sender, int key)>;

  // Whether SetFolder makes a missing folder: beside the program in the
  // build tree it does; in an installed tree the program never writes below
  // its installation, and a missing folder lists no plug-ins.
  enum class TFolderPolicy { kCreateMissing, kLookOnly };
  // installedFolder: the installation's plug-in folder, which the engine's
  // set-up lists (nothing is listed until SetFolder).
  explicit TUSBManager(std::string installedFolder = std::string(),
                       TFolderPolicy policy = TFolderPolicy::kCreateMissing);
  // The active plug-in is shut down and unloaded: no key reaches a freed
  // manager.
  ~TUSBManager();
  TUSBManager(const TUSBManager&) = delete;
  TUSBManager& operator=(const TUSBManager&) = delete;

  const std::string& InstalledFolder() const { return m_installedFolder; }
  // Trimmed, with a final "/"; a different folder is created when missing
  // (when the policy lets it) and listed.
  void SetFolder(const std::string& path);
  const std::string& Folder() const { return m_folder; }
  // Deactivates and lists the folder's plug-ins again.
  void ScanDevices();

  int GetDeviceCount() const { return int(m_devices.size()); }
  // An empty record for an index outside the list.
  TUSBDeviceInfoEx GetDeviceInfo(int index) const;

  bool ActivateDevice(int index);
  // The first listed device with exactly this id.
  bool ActivateDeviceByName(const std::string& id);
  int DeactivateDevice();
  // The active plug-in's result; 1 without one.
  int ConfigureDevice();
  // The help of the listed plug-in, loaded for the call.
  int ShowDeviceHelp(int index);
  int SetRingAllowed(bool allowed);

  int ActiveDeviceIndex() const { return m_activeIndex; }
  const std::string& ActiveDeviceId() const { return m_activeId; }
  // A plug-in library is loaded (it may have failed its start).
  bool PluginLoaded() const;

  void SetKeyEvent(TKeyEvent event);
  // The state of the call a state-change event names; below 0 for a sender
  // that is no call of the program's (nothing is sent then, nor without
  // this function).
  using TCallStateOf = std::function<int(const void* sender)>;
  void SetCallStateOf(TCallStateOf callStateOf) { m_callStateOf = std::move(callStateOf); }
  void SetLanguageId(int32_t id) { m_languageId = id; }

  // A call changed to this state: the active plug-in hears its signal.
  void CallStateChanged(int lineState);

 private:
  struct Entries;
  static void Listener(void* context, foundation::TMyListenerEvent event, void* sender, int32_t param);
  void KeyPressed(int key);
  friend struct TUsbKeySlots;

  std::string m_installedFolder;
  TFolderPolicy m_policy;
  std::string m_folder;
  std::vector<TUSBDeviceInfoEx> m_devices;
  std::unique_ptr<qx::LoadedLibrary> m_library;
  std::unique_ptr<Entries> m_entries;
  std::string m_activeId;
  int m_activeIndex = -1;
  const std::string m_reserved;
  int32_t m_languageId = -1;
  TCallStateOf m_callStateOf;
  // Read on the plug-in's threads under the slot's lock.
  TKeyEvent m_keyEvent;
  // The key callback handed to the plug-in (one of a fixed set), and its
  // slot; -1 when every slot was taken.
  int m_slot = -1;
  bool m_listening = false;
};

}  // namespace quorix::engine
