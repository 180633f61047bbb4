#include "quorix/engine/phone_engine.h"

namespace quorix::engine {

struct TPhoneEngine::Impl {
  explicit Impl(Context c) : context(c) {}
  Context context;
};

TPhoneEngine::TPhoneEngine(Context context, QObject* parent)
    : QObject(parent), m_impl(std::make_unique<Impl>(context)) {}

TPhoneEngine::~TPhoneEngine() = default;

void TPhoneEngine::StartEngine() { emit OnEngineStarted(); }

void TPhoneEngine::ShutDownEngine() {
  emit OnEngineShutDown();
  emit OnRealTerminate();
}

void TPhoneEngine::RequestAppTerminate() { emit OnRequestAppTerminate(); }

void TPhoneEngine::ShowPhone() {}

}  // namespace quorix::engine
