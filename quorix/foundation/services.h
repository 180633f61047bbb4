#pragma once
// What the foundation calls on in the phone engine and the user interface.
// Those layers implement these interfaces; the foundation never includes
// them, and tests put fakes in their place.
#include <functional>
#include <string>

namespace quorix::foundation {

// What an audio settings object tells its observers: the device choice or
// list changed, or a level changed; DevicesPresent: a device came or went
// and no choice moved (the device lists show it; nothing is reopened).
enum class TAudioChange { DeviceList, Levels, DevicesPresent };

// The phone engine's audio settings object: device choice and levels.
class TMyNewAudioSettings {
 public:
  virtual ~TMyNewAudioSettings() = default;
  virtual int GetSpeakerAttenuation() const = 0;     // 0..100
  virtual int GetMicrophoneAttenuation() const = 0;  // 0..200
  // Clamp, keep and tell the audio library.
  virtual void SetSpeakerAttenuation(int value) = 0;
  virtual void SetMicrophoneAttenuation(int value) = 0;
  virtual std::string GetInputDeviceName() const = 0;
  virtual std::string GetOutputDeviceName() const = 0;
  virtual std::string GetRingDeviceName() const = 0;
  // Select by name; an unknown name selects device 0.
  virtual void SetInputDeviceName(const std::string& name) = 0;
  virtual void SetOutputDeviceName(const std::string& name) = 0;
  virtual void SetRingDeviceName(const std::string& name) = 0;
  // Hold back the device-change notification until the bracket closes.
  virtual void BeginUpdate() = 0;
  virtual void EndUpdate() = 0;
  // The chosen devices as the platform's device numbers (the one
  // enumeration the audio library also uses); -99 when there is none.
  virtual int GetInputDeviceID() const { return -99; }
  virtual int GetOutputDeviceID() const { return -99; }
  virtual int GetRingDeviceID() const { return -99; }
  // Observers run on the thread that changed the settings. An object whose
  // choice never changes has no one to tell: the id is 0.
  virtual int AddObserver(std::function<void(TAudioChange)> observer) {
    (void)observer;
    return 0;
  }
  virtual void RemoveObserver(int id) { (void)id; }
};

// The phone engine's commands that foundation code starts.
class TPhoneEngineCommands {
 public:
  virtual ~TPhoneEngineCommands() = default;
  // Runs the register wizard over the URL list in the given store value.
  virtual void RunWizard(const std::string& keyPath, const std::string& valueName, bool forced) = 0;
};

// Opens web addresses and files with the desktop's handler (the user
// interface uses QDesktopServices). True when the handler was started.
class TDesktopOpener {
 public:
  virtual ~TDesktopOpener() = default;
  virtual bool Open(const std::string& urlOrPath) = 0;
  // Opens, and tells later on this thread whether the desktop had a
  // program for it (xdg-open knows only when it ends): for a file the user
  // must be told about when it did not open. By default what Open says, at
  // once.
  virtual void OpenAndTell(const std::string& urlOrPath, std::function<void(bool opened)> told) {
    const bool opened = Open(urlOrPath);
    if (told) told(opened);
  }
};

// The opener foundation code uses: the one installed, else xdg-open started
// with the address as its one argument.
TDesktopOpener& DesktopOpener();
// Installs an opener (not owned); nullptr restores the default.
void SetDesktopOpener(TDesktopOpener* opener);

}  // namespace quorix::foundation
