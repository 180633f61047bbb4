#include "quorix/engine/monitor_sleeper.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/monitor_power.h"
#include "platform/paths.h"
#include "quorix/foundation/ini_table.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/registry_tools.h"

namespace quorix::engine {

namespace {

void Log(const std::string& text, uint8_t level = foundation::TLogSystem::kMessage) {
  foundation::ProgramLog().Log(level, "Monitor", text);
}

constexpr size_t kMaxConfigBytes = 1 << 20;

}  // namespace

TMonitorSleeper::TMonitorSleeper(TMonitorSleeperContext context) : m_ctx(std::move(context)) {
  m_timer.setInterval(kTickMs);
  QObject::connect(&m_timer, &QTimer::timeout, [this] { Tick(); });
}

TMonitorSleeper::~TMonitorSleeper() { m_timer.stop(); }

void TMonitorSleeper::LoadSettings() {
  foundation::TIniTable ini;
  const std::string file = m_ctx.configFile ? m_ctx.configFile() : std::string();
  std::vector<uint8_t> bytes;
  if (!file.empty() && qx::fileExists(file) && foundation::ReadWholeFile(file, bytes, kMaxConfigBytes))
    ini.SetText(std::string(bytes.begin(), bytes.end()));
  const int64_t minutes = std::max<int64_t>(ini.ReadInteger("Monitor", "SleepTimeOutMinutes", kDefaultMinutes), 1);
  m_timeOutSeconds = std::min<int64_t>(minutes, 1000000) * 60;
  if (m_state == msUnknown) {
    m_state = msOn;
    m_wakeTick = 0;
  }
  const bool enabled = ini.ReadBool("Monitor", "SleepEnabled", false);
  if (enabled && !m_powerTried) {
    m_powerTried = true;
    if (m_ctx.openPower) m_power = m_ctx.openPower();
    if (!m_power) Log("Monitor sleep is not available on this desktop", foundation::TLogSystem::kWarning);
  }
  if (enabled && m_power)
    m_timer.start();
  else
    m_timer.stop();
}

void TMonitorSleeper::Tick() {
  if (!m_power) return;
  // The timer waits while a check runs.
  const bool running = m_timer.isActive();
  m_timer.stop();
  uint32_t idleMs = 0;
  if (m_power->idleMs(&idleMs)) {
    const int64_t now = m_ctx.clock.nowMs();
    // After a call woke the monitor, idleness counts from that moment.
    const int64_t idleSeconds = m_wakeTick != 0 ? (now - m_wakeTick) / 1000 : int64_t(idleMs) / 1000;
    const int calls = m_ctx.callCount ? m_ctx.callCount() : 0;
    if (m_state == msOn) {
      if (idleSeconds >= m_timeOutSeconds && calls == 0) SwitchOff();
    } else if (m_state == msOff) {
      if (idleMs / 1000 == 0)
        SwitchOn(false);
      else if (calls > 0)
        SwitchOn(true);
    }
  }
  if (running) m_timer.start();
}

void TMonitorSleeper::SwitchOff() {
  if (m_state == msOff) return;
  Log("Monitor off");
  m_power->setMonitorOn(false);
  m_wakeTick = 0;
  m_state = msOff;
}

void TMonitorSleeper::SwitchOn(bool byCall) {
  if (m_state == msOn) return;
  // The clock never stands at 0 once running; 1 keeps "set" apart.
  m_wakeTick = byCall ? std::max<int64_t>(m_ctx.clock.nowMs(), 1) : 0;
  Log(byCall ? "Monitor on for a call" : "Monitor on");
  m_power->setMonitorOn(true);
  m_state = msOn;
}

}  // namespace quorix::engine
