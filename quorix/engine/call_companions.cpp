/*
 * Binds one call to its answering machine, post-dial detector and video receiver and hands the
 * call's requests on to them. The parts share the context, and the two stepped ones also work on
 * the call itself. Both CallEnded and the destructor go through ForgetCallbacks, so that path has
 * to bear running twice for one call.
 */
#include "quorix/engine/call_companions.h"

#include "quorix/engine/answering_machine.h"
#include "quorix/engine/call_video_capturer.h"
#include "quorix/engine/simple_line_recorder.h"
#include "quorix/engine/sip_engine.h"

namespace quorix::engine {

// The parts are built from m_context, not from the moved-out parameter, so m_context must stay
// declared before them in the class.
TMyCallCompanions::TMyCallCompanions(TMyCall& call, std::shared_ptr<const TCompanionContext> context)
    : m_call(call),
      m_context(std::move(context)),
      m_machine(std::make_unique<TAnsweringMachine>(call, *m_context)),
      m_postDial(std::make_unique<TSimpleLineRecorder>(call, *m_context)),
      m_video(std::make_unique<TMyCallVideoCapturer>(TCallVideoContext{
          .setVideoRecordCallback = [context = m_context.get()](void* handle, TVideoPictureCallback picture) {
            // The lambda holds a bare context pointer and looks the engine up on each use; without
            // an engine it reports false.
            TMySipEngine* sip = context->sip ? context->sip() : nullptr;
            return sip != nullptr && sip->SetVideoRecordCallback(handle, std::move(picture));
          }})) {}

TMyCallCompanions::~TMyCallCompanions() {
  // The receiver switches its picture callback off for every handle it
  // was attached to (the companion video call's too) while the binding is
  // there.
  m_video.reset();
  ForgetCallbacks();
  // The parts go before the context they read.
  m_machine.reset();
  // ForgetCallbacks dereferences both parts, so these resets have to come after it.
  m_postDial.reset();
}

void TMyCallCompanions::ForgetCallbacks() {
  m_machine->CallEnded();
  m_postDial->CallEnded();
  TMySipEngine* sip = m_context->sip ? m_context->sip() : nullptr;
  if (sip != nullptr && m_call.GetSipHandle() != nullptr) sip->ForgetCallCallbacks(m_call.GetSipHandle());
}

bool TMyCallCompanions::AnsweringMachineInactive() const { return m_machine->GetState() == amsInactiv; }
bool TMyCallCompanions::AnsweringMachineEnabled() const { return m_machine->Enabled(); }
void TMyCallCompanions::AnsweringMachineStep() { m_machine->Step(); }
void TMyCallCompanions::PostDialStep() { m_postDial->Step(); }
bool TMyCallCompanions::StepHasWork() const { return m_machine->StepHasWork() || m_postDial->StepHasWork(); }
void TMyCallCompanions::CallEnded() { ForgetCallbacks(); }
void TMyCallCompanions::AttachVideoReceiver(void* handle) {
  if (m_video) m_video->Attach(handle);
}
// The receiver is null only once destruction has begun; out is then emptied so no old picture
// stays in it.
bool TMyCallCompanions::GetVideoFrame(std::vector<uint8_t>& out) const {
  if (m_video) return m_video->GetFrame(out);
  out.clear();
  return false;
}
void TMyCallCompanions::TransferFailed() { m_machine->TransferFailed(); }
void TMyCallCompanions::FillEndedCall(TEndedCall& ended) const { m_machine->FillEndedCall(ended); }
TSaveMessage TMyCallCompanions::SaveMessage() const { return m_machine->SaveMessage(); }

}  // namespace quorix::engine
