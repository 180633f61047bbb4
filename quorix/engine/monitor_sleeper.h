#pragma once
// On a kiosk-like installation the phone switches the monitor off after an
// idle time and on again when a call is there or the user touches the
// keyboard or mouse. Settings: [Monitor] of the browser configuration
// ("SleepTimeOutMinutes", at least 1, default 10; "SleepEnabled").
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quorix/engine/engine_parts.h"

namespace qx {
class Clock;
class MonitorPower;
}  // namespace qx

namespace quorix::engine {

struct TMonitorSleeperContext {
  const qx::Clock& clock;
  // The browser configuration file; a missing file gives the defaults.
  std::function<std::string()> configFile;
  // The calls there are now.
  std::function<int()> callCount;
  // The desktop's idle time and monitor power; without them the sleeper
  // stays off.
  std::function<std::unique_ptr<qx::MonitorPower>()> openPower;

  template <class F>
  void ForEachHook(F&& f) const {
    f("configFile", bool(configFile));
    f("callCount", bool(callCount));
    f("openPower", bool(openPower));
  }
};

class TMonitorSleeper final : public TEngineMonitorSleeper {
 public:
  enum TMonitorState : uint8_t { msUnknown = 0, msOn = 1, msOff = 2 };
  static constexpr int kTickMs = 100;
  static constexpr int kDefaultMinutes = 10;

  explicit TMonitorSleeper(TMonitorSleeperContext context);
  ~TMonitorSleeper() override;

  // Reads the settings again; the monitor's state stays.
  void LoadSettings() override;
  // One check: what the timer runs every 100 ms.
  void Tick();

  TMonitorState State() const { return m_state; }
  int64_t TimeOutSeconds() const { return m_timeOutSeconds; }
  bool Running() const { return m_timer.isActive(); }
  // The clock's time when a call switched the monitor on; 0 otherwise.
  int64_t WakeTick() const { return m_wakeTick; }

 private:
  void SwitchOff();
  void SwitchOn(bool byCall);

  TMonitorSleeperContext m_ctx;
  std::unique_ptr<qx::MonitorPower> m_power;
  bool m_powerTried = false;
  TMonitorState m_state = msUnknown;
  int64_t m_timeOutSeconds = int64_t(kDefaultMinutes) * 60;
  int64_t m_wakeTick = 0;
  QTimer m_timer;
};

}  // namespace quorix::engine
