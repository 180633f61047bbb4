#include "bench/server_mouth_ear.h"

#include <algorithm>
#include <cmath>

namespace qxbench {

namespace {

// An onset's time is the median of the estimates made over this long after
// it was written or read (a report is asked for after every write or read
// while one is pending).
constexpr int64_t kEstimateForUs = 300000;
constexpr int kMouthBufferMs = 10;  // what the mouth stream keeps queued
constexpr int kEarFragmentMs = 5;

double medianOf(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int64_t medianOf(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

ServerMouthEar::~ServerMouthEar() { stop(); }

int16_t ServerMouthEar::sampleAt(int64_t frame) const {
  const int64_t lead = static_cast<int64_t>(m_shape.leadMs) * m_shape.rate / 1000;
  if (frame < lead) return 0;
  const int64_t at = (frame - lead) % m_shape.periodFrames;
  if (at >= static_cast<int64_t>(m_shape.burstMs) * m_shape.rate / 1000) return 0;
  return static_cast<int16_t>(8000 * std::sin(2 * M_PI * m_shape.hz * static_cast<double>(at) / m_shape.rate));
}

void ServerMouthEar::onContextState(pa_context*, void* self) {
  pa_threaded_mainloop_signal(static_cast<ServerMouthEar*>(self)->m_loop, 0);
}

void ServerMouthEar::onStreamState(pa_stream*, void* self) {
  pa_threaded_mainloop_signal(static_cast<ServerMouthEar*>(self)->m_loop, 0);
}

void ServerMouthEar::onWrite(pa_stream* s, size_t bytes, void* self) {
  auto* me = static_cast<ServerMouthEar*>(self);
  std::vector<int16_t> samples(bytes / 2);
  const int64_t lead = static_cast<int64_t>(me->m_shape.leadMs) * me->m_shape.rate / 1000;
  for (size_t i = 0; i < samples.size(); ++i) {
    const int64_t frame = me->m_written + static_cast<int64_t>(i);
    samples[i] = me->sampleAt(frame);
    if (frame >= lead && (frame - lead) % me->m_shape.periodFrames == 0) {
      std::lock_guard<std::mutex> hold(me->m_lock);
      me->m_mouthPending.push_back(OnsetTiming{frame, {}, 0});
    }
  }
  if (samples.empty() || pa_stream_write(s, samples.data(), samples.size() * 2, nullptr, 0, PA_SEEK_RELATIVE) < 0)
    return;
  me->m_written += static_cast<int64_t>(samples.size());
  me->askTiming(s);
}

void ServerMouthEar::onRead(pa_stream* s, size_t, void* self) {
  auto* me = static_cast<ServerMouthEar*>(self);
  const void* data = nullptr;
  size_t bytes = 0;
  while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
    const size_t frames = bytes / 2;
    // A hole in the stream is silence that still takes its place.
    if (data) {
      const long onset = me->m_earFinder.find(static_cast<const int16_t*>(data), frames);
      if (onset >= 0) {
        std::lock_guard<std::mutex> hold(me->m_lock);
        me->m_earPending.push_back(OnsetTiming{me->m_read + onset, {}, 0});
      }
    }
    me->m_read += static_cast<int64_t>(frames);
    pa_stream_drop(s);
  }
  me->askTiming(s);
}

void ServerMouthEar::askTiming(pa_stream* s) {
  bool& asked = s == m_ear ? m_earAsked : m_mouthAsked;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (asked || (s == m_ear ? m_earPending : m_mouthPending).empty()) return;
  }
  pa_operation* o = pa_stream_update_timing_info(s, &onTiming, this);
  if (!o) return;
  asked = true;
  pa_operation_unref(o);
}

// Each onset's time from the server's report as it arrives: the stream's
// time then stands for now (the report's transport time is allowed for).
void ServerMouthEar::onTiming(pa_stream* s, int success, void* self) {
  auto* me = static_cast<ServerMouthEar*>(self);
  (s == me->m_ear ? me->m_earAsked : me->m_mouthAsked) = false;
  if (!success) return;
  std::lock_guard<std::mutex> hold(me->m_lock);
  if (s == me->m_ear) {
    me->estimate(s, &me->m_earPending, &me->m_earDone);
  } else {
    me->estimate(s, &me->m_mouthPending, &me->m_mouthDone);
  }
}

void ServerMouthEar::onLatency(pa_stream* s, void* self) {
  auto* me = static_cast<ServerMouthEar*>(self);
  const pa_timing_info* t = pa_stream_get_timing_info(s);
  std::lock_guard<std::mutex> hold(me->m_lock);
  const bool record = s == me->m_ear;
  if (qx::monotonicUs() < me->m_countFromUs) t = nullptr;
  if (t) {
    if (record) {
      me->m_earSinkMs.push_back(t->sink_usec / 1000.0);
      me->m_earSourceMs.push_back(t->source_usec / 1000.0);
    } else {
      me->m_mouthSinkMs.push_back(t->sink_usec / 1000.0);
    }
  }
}

void ServerMouthEar::countFrom(int64_t us) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_countFromUs = us;
}

void ServerMouthEar::onUnderflow(pa_stream*, void* self) {
  auto* me = static_cast<ServerMouthEar*>(self);
  std::lock_guard<std::mutex> hold(me->m_lock);
  if (qx::monotonicUs() >= me->m_countFromUs) ++me->m_underruns;
}

void ServerMouthEar::onOverflow(pa_stream*, void* self) {
  auto* me = static_cast<ServerMouthEar*>(self);
  std::lock_guard<std::mutex> hold(me->m_lock);
  if (qx::monotonicUs() >= me->m_countFromUs) ++me->m_overruns;
}

void ServerMouthEar::estimate(pa_stream* s, std::vector<OnsetTiming>* pending, std::vector<int64_t>* done) {
  if (pending->empty()) return;
  pa_usec_t time = 0;
  if (pa_stream_get_time(s, &time) < 0) return;
  const int64_t now = qx::monotonicUs();
  for (auto it = pending->begin(); it != pending->end();) {
    if (it->seenUs.empty()) it->firstSeenUs = now;
    it->seenUs.push_back(playedAtUs(now, it->frame, m_shape.rate, time));
    if (now - it->firstSeenUs >= kEstimateForUs) {
      done->push_back(medianOf(it->seenUs));
      it = pending->erase(it);
    } else {
      ++it;
    }
  }
}

pa_stream* ServerMouthEar::openStream(const char* name, bool record, const std::string& device, std::string* error) {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(m_shape.rate), 1};
  pa_stream* s = pa_stream_new(m_context, name, &spec, nullptr);
  if (!s) {
    *error = std::string("cannot make a stream: ") + pa_strerror(pa_context_errno(m_context));
    return nullptr;
  }
  pa_stream_set_state_callback(s, &onStreamState, this);
  pa_stream_set_latency_update_callback(s, &onLatency, this);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(-1);
  // The ear asks its sink for no latency of its own: the callee's stream
  // sets it, as it would a sound card's. The mouth asks for a short one,
  // so that its sink's monitor runs little ahead of the time it is stamped
  // with.
  const auto timing = PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE;
  const auto flags = static_cast<pa_stream_flags_t>(record ? timing : timing | PA_STREAM_ADJUST_LATENCY);
  int rc;
  if (record) {
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kEarFragmentMs * 1000, &spec));
    pa_stream_set_read_callback(s, &onRead, this);
    pa_stream_set_overflow_callback(s, &onOverflow, this);
    rc = pa_stream_connect_record(s, (device + ".monitor").c_str(), &attr, flags);
  } else {
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kMouthBufferMs * 1000, &spec));
    pa_stream_set_write_callback(s, &onWrite, this);
    pa_stream_set_underflow_callback(s, &onUnderflow, this);
    rc = pa_stream_connect_playback(s, device.c_str(), &attr, flags, nullptr, nullptr);
  }
  if (rc < 0) {
    *error = "cannot open " + device + ": " + pa_strerror(pa_context_errno(m_context));
    pa_stream_unref(s);
    return nullptr;
  }
  return s;
}

bool ServerMouthEar::waitReady(pa_stream* s, std::string* error) {
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_READY) return true;
    if (!PA_STREAM_IS_GOOD(state)) {
      *error = std::string("stream failed: ") + pa_strerror(pa_context_errno(m_context));
      return false;
    }
    pa_threaded_mainloop_wait(m_loop);
  }
}

bool ServerMouthEar::start(const std::string& mouthSink, const std::string& earSink, std::string* error) {
  m_loop = pa_threaded_mainloop_new();
  if (!m_loop) {
    *error = "no main loop";
    return false;
  }
  m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "quorix mouth-to-ear");
  pa_context_set_state_callback(m_context, &onContextState, this);
  if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
      pa_threaded_mainloop_start(m_loop) < 0) {
    *error = std::string("cannot reach the sound server: ") + pa_strerror(pa_context_errno(m_context));
    return false;
  }
  pa_threaded_mainloop_lock(m_loop);
  bool ok = true;
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(m_context);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) {
      *error = std::string("cannot reach the sound server: ") + pa_strerror(pa_context_errno(m_context));
      ok = false;
      break;
    }
    pa_threaded_mainloop_wait(m_loop);
  }
  // The ear first: it must hear from the start.
  if (ok) ok = (m_ear = openStream("ear", true, earSink, error)) && waitReady(m_ear, error);
  if (ok) ok = (m_mouth = openStream("mouth", false, mouthSink, error)) && waitReady(m_mouth, error);
  pa_threaded_mainloop_unlock(m_loop);
  return ok;
}

void ServerMouthEar::stop() {
  if (!m_loop) return;
  pa_threaded_mainloop_lock(m_loop);
  for (pa_stream** s : {&m_mouth, &m_ear}) {
    if (!*s) continue;
    pa_stream_set_write_callback(*s, nullptr, nullptr);
    pa_stream_set_read_callback(*s, nullptr, nullptr);
    pa_stream_set_latency_update_callback(*s, nullptr, nullptr);
    pa_stream_set_state_callback(*s, nullptr, nullptr);
    pa_stream_disconnect(*s);
    pa_stream_unref(*s);
    *s = nullptr;
  }
  if (m_context) {
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
  }
  pa_threaded_mainloop_unlock(m_loop);
  pa_threaded_mainloop_stop(m_loop);
  pa_threaded_mainloop_free(m_loop);
  m_loop = nullptr;
}

std::vector<int64_t> ServerMouthEar::mouthOnsets() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_mouthDone;
}

std::vector<int64_t> ServerMouthEar::earOnsets() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_earDone;
}

ServerLatencies ServerMouthEar::latencies() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return ServerLatencies{medianOf(m_mouthSinkMs), medianOf(m_earSinkMs), medianOf(m_earSourceMs), m_underruns,
                         m_overruns};
}

}  // namespace qxbench
