/*
 * Finds USB handset plug-ins in a folder, starts one and links it to the engine. SetFolder leads
 * to ScanDevices, which opens each plug-in just long enough to record its details; ActivateDevice
 * later opens the chosen one again from its recorded path. Call states go out from the event
 * listener through UsbLineSignal to the plug-in, while keys come back through a plain function
 * tied to one slot of TUsbKeySlots. That slot's lock covers both the slot's owner and the
 * manager's key handler. An activated plug-in is unloaded only through DeactivateDevice, which
 * calls its shutdown first.
 */
#include "quorix/engine/usb_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "platform/library_loader.h"
#include "quorix/engine/call_info.h"
#include "quorix/engine/usb_plugin.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/log_system.h"

namespace quorix::engine {

namespace {

void Log(const std::string& text, uint8_t level = foundation::TLogSystem::kMessage) {
  foundation::ProgramLog().Log(level, "USB", text);
}

using TGetInfo = int32_t (*)(TUSBDevicePluginInfo*);
using TInit = int32_t (*)(TUSBKeyCallback, const char*, const char*, int32_t);
using TNoArgs = int32_t (*)();
using TOneInt = int32_t (*)(int32_t);
using TCallerId = int32_t (*)(const char*);

// A text field of the plug-in's record: up to its first NUL or its end.
std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

// The plug-in's eight entry points, looked up together.
struct TUSBManager::Entries {
  TGetInfo getInfo = nullptr;
  TInit init = nullptr;
  TNoArgs shutDown = nullptr;
  TNoArgs config = nullptr;
  TNoArgs help = nullptr;
  TOneInt signal = nullptr;
  TCallerId callerId = nullptr;
  TOneInt ringAllowed = nullptr;

  explicit Entries(const qx::LoadedLibrary& lib)
      : getInfo(reinterpret_cast<TGetInfo>(lib.symbol("DeviceGetInfo"))),
        init(reinterpret_cast<TInit>(lib.symbol("DeviceInit"))),
        shutDown(reinterpret_cast<TNoArgs>(lib.symbol("DeviceShutDown"))),
        config(reinterpret_cast<TNoArgs>(lib.symbol("DeviceConfig"))),
        help(reinterpret_cast<TNoArgs>(lib.symbol("DeviceHelp"))),
        signal(reinterpret_cast<TOneInt>(lib.symbol("ExtSignal"))),
        callerId(reinterpret_cast<TCallerId>(lib.symbol("ExtSignalCallerID"))),
        ringAllowed(reinterpret_cast<TOneInt>(lib.symbol("DeviceRingAllowed"))) {}
  // A plug-in must pass this to be listed. ActivateDevice does not repeat the test after reopening
  // the library, so the later calls check their own pointer.
  bool Complete() const { return getInfo && init && shutDown && config && help && signal && callerId && ringAllowed; }
};

// The key callback has no room for a context: each manager takes one of a
// fixed set of plain functions, each bound to its own slot. A slot's lock
// keeps a key from reaching a manager that is going away.
struct TUsbKeySlots {
  // The limit on managers alive at once: a seventeenth gets slot -1 and hands its plug-in a null
  // callback.
  static constexpr int kCount = 16;
  struct Slot {
    std::mutex lock;
    TUSBManager* owner = nullptr;
  };
  static std::array<Slot, kCount>& Slots() {
    static std::array<Slot, kCount> all;
    return all;
  }
  static std::mutex& TakeLock() {
    static std::mutex lock;
    return lock;
  }
  static std::array<bool, kCount>& Taken() {
    static std::array<bool, kCount> taken{};
    return taken;
  }
  // Each N makes a separate function, so the slot number is part of the callback's address. The
  // lock is held until the handler returns, which makes Release wait for a key in progress. The
  // mutex is not recursive: a key handler must not call SetKeyEvent on its manager or destroy it.
  template <int N>
  static void Key(int32_t key) {
    Slot& slot = Slots()[N];
    std::lock_guard guard(slot.lock);
    if (slot.owner) slot.owner->KeyPressed(key);
  }
  // Expands 0 to 15 into &Key<0> to &Key<15>, so entry i of the table serves slot i.
  template <int... N>
  static constexpr std::array<TUSBKeyCallback, kCount> Table(std::integer_sequence<int, N...>) {
    return {&Key<N>...};
  }
  static TUSBKeyCallback Callback(int slot) {
    static constexpr std::array<TUSBKeyCallback, kCount> table = Table(std::make_integer_sequence<int, kCount>());
    return slot >= 0 && slot < kCount ? table[size_t(slot)] : nullptr;
  }
  static int Take(TUSBManager* owner) {
    std::lock_guard guard(TakeLock());
    for (int i = 0; i < kCount; ++i) {
      if (Taken()[size_t(i)]) continue;
      Taken()[size_t(i)] = true;
      std::lock_guard slotGuard(Slots()[size_t(i)].lock);
      Slots()[size_t(i)].owner = owner;
      return i;
    }
    return -1;
  }
  // The owner is cleared before the slot is marked free. In the other order a new manager could
  // take the slot and then have its own pointer wiped. The two locks are held one after the other
  // here, so this cannot deadlock with Take, which nests them.
  static void Release(int slot) {
    if (slot < 0) return;
    {
      std::lock_guard slotGuard(Slots()[size_t(slot)].lock);
      Slots()[size_t(slot)].owner = nullptr;
    }
    std::lock_guard guard(TakeLock());
    Taken()[size_t(slot)] = false;
  }
  static std::mutex& LockOf(int slot) { return Slots()[size_t(slot)].lock; }
};

int UsbLineSignal(int lineState) {
  switch (lineState) {
    case mlcsIdle: return QX_USB_SIGNAL_IDLE;
    case mlcsOffering: return QX_USB_SIGNAL_OFFERING;
    case mlcsDialtone:
    case mlcsDialing:
    case mlcsRingBack:
    case mlcsProceeding: return QX_USB_SIGNAL_DIALING;
    case mlcsConnected: return QX_USB_SIGNAL_CONNECTED;
    default: return 0;
  }
}

bool UsbFolderTrusted(const std::string& folder, std::string* why) {
  struct stat st {};
  // Trailing slashes go because lstat on "USB/" would follow a link named USB, and the folder test
  // below would then see the link's target. A lone "/" stays.
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (::lstat(path.c_str(), &st) != 0) {
    // ScanDevices compares this text with kUsbFolderMissing to choose the log level, so a missing
    // folder must give exactly that constant.
    if (why) *why = errno == ENOENT ? kUsbFolderMissing : "it cannot be read: " + std::string(std::strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (why) *why = "it is not a folder";
    return false;
  }
  // Either write bit is enough to refuse: mode 0755 passes, 0775 and 0757 do not.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    if (why) *why = "it is writable by group or others";
    return false;
  }
  return true;
}

TUSBManager::TUSBManager(std::string installedFolder, TFolderPolicy policy)
    : m_installedFolder(std::move(installedFolder)), m_policy(policy) {
  m_slot = TUsbKeySlots::Take(this);
  if (m_slot < 0) Log("No key callback left: a device's keys are ignored", foundation::TLogSystem::kError);
  m_listening = foundation::AddEventListener(&TUSBManager::Listener, this);
}

TUSBManager::~TUSBManager() {
  // Events stop first, so no line signal arrives during the shutdown. The slot is released last,
  // so a key sent while the plug-in shuts down still finds a living manager.
  if (m_listening) foundation::RemoveEventListener(&TUSBManager::Listener, this);
  // The plug-in stops its threads before its library goes.
  DeactivateDevice();
  TUsbKeySlots::Release(m_slot);
}

void TUSBManager::SetKeyEvent(TKeyEvent event) {
  if (m_slot < 0) {
    m_keyEvent = std::move(event);
    return;
  }
  // A key may be running the old handler on a plug-in thread; the lock delays the replacement
  // until it is done. Without a slot no key can arrive, so the branch above needs no lock.
  std::lock_guard guard(TUsbKeySlots::LockOf(m_slot));
  m_keyEvent = std::move(event);
}

// Runs with the slot's lock already held by TUsbKeySlots::Key, so it must not take that lock
// again.
void TUSBManager::KeyPressed(int key) {
  if (m_keyEvent) m_keyEvent(*this, key);
}

bool TUSBManager::PluginLoaded() const { return m_library && m_library->isOpen(); }

void TUSBManager::SetFolder(const std::string& path) {
  std::string folder = foundation::TrimText(path);
  if (folder.empty()) return;
  if (folder.back() != '/') folder += '/';
  // Compared after the slash is added, so "/opt/USB" and "/opt/USB/" count as one folder. Setting
  // the same folder again neither rescans nor retries a failed creation; ScanDevices does the
  // rescan.
  if (folder == m_folder) return;
  m_folder = folder;
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error) && m_policy == TFolderPolicy::kCreateMissing) {
    std::filesystem::create_directories(folder, error);
    // Not left open to others whatever the umask.
    if (!error)
      std::filesystem::permissions(folder, std::filesystem::perms::group_write | std::filesystem::perms::others_write,
                                   std::filesystem::perm_options::remove, error);
    if (error) Log("Cannot create " + folder + ": " + error.message(), foundation::TLogSystem::kWarning);
  }
  ScanDevices();
}

void TUSBManager::ScanDevices() {
  // The running device goes first, since its index would mean nothing in the new list. A refused
  // or missing folder therefore leaves no device active and an empty list.
  DeactivateDevice();
  m_devices.clear();
  m_activeIndex = -1;
  m_activeId.clear();
  if (m_folder.empty()) return;
  std::string why;
  if (!UsbFolderTrusted(m_folder, &why)) {
    // No folder is the usual case: no USB phone is installed.
    Log("Plug-ins of " + m_folder + " are not loaded: " + why,
        why == kUsbFolderMissing ? foundation::TLogSystem::kMessage : foundation::TLogSystem::kWarning);
    return;
  }
  std::vector<std::string> paths;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(m_folder, error)) {
    const std::string name = entry.path().filename().string();
    // The name needs something before the suffix: "a.so" is taken, while ".so" and "a.so.1" are
    // not.
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) paths.push_back(entry.path().string());
  }
  // A stable order: the first of two devices with one id is always the same.
  std::sort(paths.begin(), paths.end());
  for (const std::string& path : paths) {
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is skipped even when it points to a
    // regular file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
      Log("Skipped " + path + ": not a plain file only its owner may change", foundation::TLogSystem::kWarning);
      continue;
    }
    qx::LoadedLibrary lib;
    if (!lib.open(path, nullptr)) continue;
    const Entries entries(lib);
    if (!entries.Complete()) continue;
    TUSBDevicePluginInfo info{};
    if (entries.getInfo(&info) != 0) continue;
    m_devices.push_back({FieldText(info.DeviceID, sizeof info.DeviceID),
                         FieldText(info.Manufacturer, sizeof info.Manufacturer),
                         FieldText(info.DeviceName, sizeof info.DeviceName),
                         std::to_string(info.MajorVersion) + "." + std::to_string(info.MinorVersion), path});
  }
  Log(std::to_string(m_devices.size()) + " USB device(s) in " + m_folder);
}

TUSBDeviceInfoEx TUSBManager::GetDeviceInfo(int index) const {
  if (index < 0 || index >= GetDeviceCount()) return {};
  return m_devices[size_t(index)];
}

bool TUSBManager::ActivateDevice(int index) {
  if (index < 0 || index >= GetDeviceCount()) return false;
  // An index outside the list leaves the current device running, but from here on the old one is
  // gone even if the new one fails to load.
  if (PluginLoaded()) DeactivateDevice();
  const TUSBDeviceInfoEx& device = m_devices[size_t(index)];
  auto lib = std::make_unique<qx::LoadedLibrary>();
  std::string error;
  if (!lib->open(device.path, &error)) {
    Log("Cannot load " + device.path + ": " + error, foundation::TLogSystem::kError);
    return false;
  }
  m_library = std::move(lib);
  m_entries = std::make_unique<Entries>(*m_library);
  if (!m_entries->init) return false;
  // A failed start keeps the library until the next change: it still hears
  // the line signals.
  if (m_entries->init(TUsbKeySlots::Callback(m_slot), m_reserved.c_str(), m_folder.c_str(), m_languageId) != 0) {
    Log("Device " + device.deviceId + " did not start", foundation::TLogSystem::kWarning);
    return false;
  }
  // Set only after a successful start. After a failed one PluginLoaded is true while
  // ActiveDeviceIndex stays -1.
  m_activeId = device.deviceId;
  m_activeIndex = index;
  Log("Device " + device.deviceId + " active");
  return true;
}

bool TUSBManager::ActivateDeviceByName(const std::string& id) {
  for (int i = 0; i < GetDeviceCount(); ++i)
    if (m_devices[size_t(i)].deviceId == id) return ActivateDevice(i);
  return false;
}

int TUSBManager::DeactivateDevice() {
  // Also reached for a plug-in whose DeviceInit failed, because its entries are kept. The entries
  // hold addresses inside the library, so they are dropped before it. With nothing loaded the call
  // changes nothing.
  if (m_entries && m_entries->shutDown) m_entries->shutDown();
  m_entries.reset();
  m_library.reset();
  m_activeId.clear();
  m_activeIndex = -1;
  return 0;
}

int TUSBManager::ConfigureDevice() {
  if (!m_entries || !m_entries->config) return 1;
  return m_entries->config();
}

int TUSBManager::ShowDeviceHelp(int index) {
  if (index < 0 || index >= GetDeviceCount()) return 0;
  // A separate handle local to this call, so help can be shown for a device that is not active.
  // The result is 0 whether or not help appeared.
  qx::LoadedLibrary lib;
  if (!lib.open(m_devices[size_t(index)].path, nullptr)) return 0;
  if (auto help = reinterpret_cast<TNoArgs>(lib.symbol("DeviceHelp"))) help();
  return 0;
}

int TUSBManager::SetRingAllowed(bool allowed) {
  if (m_entries && m_entries->ringAllowed)
    m_entries->ringAllowed(allowed ? QX_USB_RING_ALLOWED : QX_USB_RING_NOT_ALLOWED);
  return 0;
}

void TUSBManager::CallStateChanged(int lineState) {
  // Ring-back, for example, becomes QX_USB_SIGNAL_DIALING (4); a state without a signal gives 0
  // and is not sent.
  const int signal = UsbLineSignal(lineState);
  if (signal != 0 && m_entries && m_entries->signal) m_entries->signal(signal);
}

void TUSBManager::Listener(void* context, foundation::TMyListenerEvent event, void* sender, int32_t) {
  if (event != foundation::leCallStateChanged || sender == nullptr) return;
  auto* self = static_cast<TUSBManager*>(context);
  // Without a lookup function the state counts as -1, so the event is dropped just as for a sender
  // that is no call.
  const int state = self->m_callStateOf ? self->m_callStateOf(sender) : -1;
  if (state >= 0) self->CallStateChanged(state);
}

}  // namespace quorix::engine
