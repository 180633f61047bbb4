#include "platform/audio_server_events.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>

namespace qx {

namespace {
// A server that went away is looked for again after this long, doubling
// each time up to the slow retry: a restart is found at once, a server
// gone for good costs one wake-up every few seconds.
constexpr pa_usec_t kFirstRetryUs = 250 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kSlowRetryUs = 5 * PA_USEC_PER_SEC;
}  // namespace

struct AudioServerEvents::Impl {
  std::function<void()> changed;
  pa_threaded_mainloop* loop = nullptr;
  pa_mainloop_api* api = nullptr;
  pa_context* context = nullptr;
  pa_time_event* retry = nullptr;
  pa_usec_t retryUs = kFirstRetryUs;
  std::atomic<bool> subscribed{false};
  bool gone = false;      // the server went away (told once)
  bool answered = false;  // the subscription was answered
  bool watched = false;   // subscribed once: the owner relies on this object

  // A new connection (a context cannot connect twice). Runs on the loop's
  // thread, or before it started.
  void connect() {
    dropContext();
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Quorix");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "quorix");
    context = pa_context_new_with_proplist(api, "Quorix device watch", props);
    pa_proplist_free(props);
    if (!context) return;
    pa_context_set_state_callback(context, &Impl::onState, this);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) lost();
  }

  void dropContext() {
    if (!context) return;
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
  }

  // The connection ended or could not be made: the owner hears of it once,
  // and the server is looked for again later.
  void lost() {
    subscribed.store(false);
    if (!gone && watched && changed) changed();
    gone = true;
    timeval at{};
    pa_timeval_add(pa_gettimeofday(&at), retryUs);
    if (retry) {
      api->time_restart(retry, &at);
    } else {
      retry = api->time_new(api, &at, &Impl::onRetry, this);
    }
    retryUs = std::min(retryUs * 2, kSlowRetryUs);
  }

  static void onRetry(pa_mainloop_api* a, pa_time_event* e, const timeval*, void* user) {
    auto* self = static_cast<Impl*>(user);
    a->time_restart(e, nullptr);  // disabled until the next loss
    self->connect();
  }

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
      case PA_CONTEXT_TERMINATED: self->lost(); break;
      default: break;
    }
    pa_threaded_mainloop_signal(self->loop, 0);
  }

  static void onSubscribed(pa_context*, int success, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->subscribed.store(success != 0);
    self->answered = true;
    if (success) {
      self->watched = true;
      self->retryUs = kFirstRetryUs;
      // Back after a loss: the devices are read again, as after any change.
      if (self->gone && self->changed) self->changed();
      self->gone = false;
    }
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
  m_impl->api = pa_threaded_mainloop_get_api(m_impl->loop);
  pa_threaded_mainloop_lock(m_impl->loop);
  m_impl->connect();
  if (!m_impl->context || pa_threaded_mainloop_start(m_impl->loop) < 0) {
    pa_threaded_mainloop_unlock(m_impl->loop);
    return;
  }
  // The subscription is in place before the constructor returns, so no
  // device added after it goes unseen. A server that does not answer now
  // leaves subscribed() false (the owner watches otherwise).
  while (!m_impl->answered && !m_impl->gone) pa_threaded_mainloop_wait(m_impl->loop);
  pa_threaded_mainloop_unlock(m_impl->loop);
}

AudioServerEvents::~AudioServerEvents() {
  if (m_impl->loop) pa_threaded_mainloop_stop(m_impl->loop);
  if (m_impl->retry) m_impl->api->time_free(m_impl->retry);
  m_impl->dropContext();
  if (m_impl->loop) pa_threaded_mainloop_free(m_impl->loop);
}

bool AudioServerEvents::subscribed() const { return m_impl->subscribed.load(); }

}  // namespace qx
