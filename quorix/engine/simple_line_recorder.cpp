#include "quorix/engine/simple_line_recorder.h"

#include <cstdlib>

#include "quorix/engine/call_companions.h"
#include "quorix/engine/my_call.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/settings_model.h"

namespace quorix::engine {

using foundation::TLogSystem;

namespace {

void Log(const std::string& text, uint8_t level = TLogSystem::kMessage) {
  foundation::ProgramLog().Log(level, "SR", text);
}

}  // namespace

TSimpleLineRecorder::TSimpleLineRecorder(TMyCall& call, const TCompanionContext& context)
    : m_call(call), m_context(context) {}

TSimpleLineRecorder::~TSimpleLineRecorder() { CallEnded(); }

bool TSimpleLineRecorder::BlockHasSound(const uint8_t* data, uint32_t length) {
  if (data == nullptr) return false;
  for (uint32_t i = 0; i + 1 < length; i += 2) {
    const int16_t s = int16_t(uint16_t(data[i]) | uint16_t(data[i + 1]) << 8);
    if (std::abs(int(s)) > kSoundThreshold) return true;
  }
  return false;
}

std::string TSimpleLineRecorder::Digits() const { return foundation::StripUriHost(m_call.GetResolvedUri()); }

void TSimpleLineRecorder::CallEnded() {
  if (!m_recordHook) return;
  m_recordHook = false;
  if (TMySipEngine* sip = m_context.sip ? m_context.sip() : nullptr)
    sip->SetLineRecordCallback(m_call.GetSipHandle(), {});
}

bool TSimpleLineRecorder::StepHasWork() const {
  return m_context.settings.Vars.PreDialing_Enabled && !m_done && m_call.IsOutgoing() &&
         m_call.GetState() == mlcsConnected;
}

void TSimpleLineRecorder::Step() {
  if (!m_context.settings.Vars.PreDialing_Enabled || m_done || !m_call.IsOutgoing() ||
      m_call.GetState() != mlcsConnected)
    return;
  TMySipEngine* sip = m_context.sip ? m_context.sip() : nullptr;
  if (sip == nullptr) return;
  void* handle = m_call.GetSipHandle();
  if (!m_listening) {
    Log("Starting noice detection...");
    const std::shared_ptr<std::atomic<uint32_t>> counter = m_counter;
    m_recordHook = true;
    sip->SetLineRecordCallback(handle, [counter](const uint8_t* data, uint32_t length) {
      if (BlockHasSound(data, length)) counter->fetch_add(1);
    });
    sip->DetachAudioLine(handle, true);
    m_listening = true;
  }
  if (int64_t(m_counter->load()) < int64_t(m_context.settings.Vars.MaxRecordCounter)) return;
  const std::string digits = Digits();
  Log("Starting post dialing: " + digits);
  CallEnded();
  sip->DetachAudioLine(handle, false);
  if (m_context.postDialDigits) m_context.postDialDigits(digits, handle);
  m_done = true;
}

}  // namespace quorix::engine
