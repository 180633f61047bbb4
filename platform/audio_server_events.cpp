#include "platform/audio_server_events.h"

#include <pulse/pulseaudio.h>

#include <atomic>

namespace qx {

struct AudioServerEvents::Impl {
  std::function<void()> changed;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  std::atomic<bool> subscribed{false};
  bool gone = false;      // the server went away (told once)
  bool answered = false;  // the subscription was answered

  static void onState(pa_context* c, void* user) {
    auto* self = static_cast<Impl*>(user);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY: {
        pa_context_set_subscribe_callback(c, &Impl::onEvent, self);
        const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                              PA_SUBSCRIPTION_MASK_SERVER);
        if (pa_operation* op = pa_context_subscribe(c, mask, &Impl::onSubscribed, self)) pa_operation_unref(op);
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        self->subscribed.store(false);
        if (!self->gone && self->changed) self->changed();
        self->gone = true;
        break;
      default: break;
    }
    pa_threaded_mainloop_signal(self->loop, 0);
  }

  static void onSubscribed(pa_context*, int success, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->subscribed.store(success != 0);
    self->answered = true;
    pa_threaded_mainloop_signal(self->loop, 0);
  }

  static void onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* user) {
    auto* self = static_cast<Impl*>(user);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // A device's own changes are mostly its volume: only arrivals, removals
    // and the server's defaults change the lists.
    const bool device = (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) &&
                        kind != PA_SUBSCRIPTION_EVENT_CHANGE;
    if ((device || facility == PA_SUBSCRIPTION_EVENT_SERVER) && self->changed) self->changed();
  }
};

AudioServerEvents::AudioServerEvents(std::function<void()> changed) : m_impl(std::make_unique<Impl>()) {
  m_impl->changed = std::move(changed);
  m_impl->loop = pa_threaded_mainloop_new();
  if (!m_impl->loop) return;
  pa_threaded_mainloop_set_name(m_impl->loop, "qx-sound-events");
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Quorix");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "quorix");
  m_impl->context =
      pa_context_new_with_proplist(pa_threaded_mainloop_get_api(m_impl->loop), "Quorix device watch", props);
  pa_proplist_free(props);
  if (!m_impl->context) return;
  pa_context_set_state_callback(m_impl->context, &Impl::onState, m_impl.get());
  if (pa_context_connect(m_impl->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
  pa_threaded_mainloop_lock(m_impl->loop);
  if (pa_threaded_mainloop_start(m_impl->loop) < 0) {
    pa_threaded_mainloop_unlock(m_impl->loop);
    return;
  }
  // The subscription is in place before the constructor returns, so no
  // device added after it goes unseen.
  for (;;) {
    if (m_impl->answered || !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_impl->context))) break;
    pa_threaded_mainloop_wait(m_impl->loop);
  }
  pa_threaded_mainloop_unlock(m_impl->loop);
}

AudioServerEvents::~AudioServerEvents() {
  if (m_impl->loop) pa_threaded_mainloop_stop(m_impl->loop);
  if (m_impl->context) {
    pa_context_set_state_callback(m_impl->context, nullptr, nullptr);
    pa_context_set_subscribe_callback(m_impl->context, nullptr, nullptr);
    pa_context_disconnect(m_impl->context);
    pa_context_unref(m_impl->context);
  }
  if (m_impl->loop) pa_threaded_mainloop_free(m_impl->loop);
}

bool AudioServerEvents::subscribed() const { return m_impl->subscribed.load(); }

}  // namespace qx
