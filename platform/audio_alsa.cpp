// ALSA backend: S16_LE mono 8000 Hz through the plug layer, non-blocking.
#include <alsa/asoundlib.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "platform/audio_backends.h"
#include "platform/audio_pacer.h"

namespace qx::audio_detail {

namespace {

// ALSA allocates the returned string with malloc, so it is copied and freed here. A hint that is
// absent comes back as null and becomes an empty string; for IOID that means the PCM works in both
// directions.
std::string hintValue(void* hint, const char* id) {
  char* v = snd_device_name_get_hint(hint, id);
  if (!v) return {};
  std::string s(v);
  std::free(v);
  return s;
}

// ALSA's descriptions are two lines (card, then device); one line reads better.
std::string oneLine(std::string s) {
  size_t at;
  while ((at = s.find('\n')) != std::string::npos) s.replace(at, 1, ", ");
  return s;
}

// Frames the device may move beyond wall-clock time: real cards drift by far
// less than this, so the pacer never holds one back.
constexpr uint32_t kPacingTolerancePermille = 10;

// Each transfer is bounded twice: by the frames deviceAvail() reports and by the pacer's credit,
// the smaller winning. A PCM without a clock of its own is thus still held to real time. open()
// builds m_pcm and m_pacer, start() sets the time line going, and the transfer methods return 0
// unless m_running is set, which keeps them off an absent pacer.
class AlsaStream final : public AudioStream {
 public:
  explicit AlsaStream(Clock& clock) : m_clock(clock) {}
  ~AlsaStream() override { close(); }

  AudioBackend backend() const override { return AudioBackend::Alsa; }

  bool open(const AudioStreamParams& params) override {
    close();
    m_error.clear();
    if (!validateParams(params, &m_error)) return false;
    const auto devices = alsaDevices(params.direction);
    if (params.deviceIndex >= devices.size())
      return setError("no audio " + std::string(isCapture(params) ? "input" : "output") +
                      " device " + std::to_string(params.deviceIndex) + " (" +
                      std::to_string(devices.size()) + " present)");
    // openAs() and configure() read direction, packet size and rate from m_params, so it must be
    // set before either runs.
    m_params = params;
    std::string name = devices[params.deviceIndex].name;
    // "hw:0,0" becomes "plughw:0,0". The result begins with "plug", which also keeps the fallback
    // below from wrapping it a second time.
    if (name.rfind("hw:", 0) == 0) name = "plug" + name;  // hw gives no conversions
    std::string why;
    bool opened = false;
    if (!openAs(name, &why, &opened)) {
      // The device opened but refused the format: put the plug layer over it.
      std::string plugWhy;
      bool plugOpened = false;
      // The second try is for a device that opened but failed its set-up; one that did not open is
      // reported at once. The quotes keep a name with colons and commas together as one argument.
      // If both tries fail, the caller gets the first reason, which concerns the device itself.
      if (!opened || name.rfind("plug", 0) == 0 ||
          !openAs("plug:'" + name + "'", &plugWhy, &plugOpened))
        return setError(why);
    }
    // Exactly one packet long: read() fills it from m_carryFrames onwards and empties it when it
    // is full.
    m_carry.assign(m_params.packetBytes, 0);
    m_carryFrames = 0;
    m_open = true;
    return true;
  }

  void close() override {
    if (m_pcm) {
      snd_pcm_drop(m_pcm);
      snd_pcm_close(m_pcm);
      m_pcm = nullptr;
    }
    m_open = false;
    m_running = false;
    m_pacer.reset();
  }

  bool start() override {
    if (!m_open) return setError("not open");
    if (m_running) return true;
    // stop() leaves the PCM set up but not prepared, so each start has to prepare it again before
    // any transfer.
    int err = snd_pcm_prepare(m_pcm);
    if (err < 0) return setError(std::string("snd_pcm_prepare: ") + snd_strerror(err));
    m_carryFrames = 0;
    m_pacer->restart();
    m_paced = false;
    // Capture time runs from this moment, so the pacer counts at once. For playback m_paced stays
    // false until write() sends the first packet.
    if (isCapture(m_params)) {
      err = snd_pcm_start(m_pcm);
      if (err < 0) return setError(std::string("snd_pcm_start: ") + snd_strerror(err));
      m_paced = true;
    }
    m_running = true;
    return true;
  }

  void stop() override {
    if (!m_running) return;
    snd_pcm_drop(m_pcm);
    m_running = false;
  }

  size_t readablePackets() override {
    if (!m_running || !isCapture(m_params)) return 0;
    // Carried frames have already left the device and been charged to the pacer, so they are added
    // after the minimum. With 160-frame packets, 250 frames allowed and 100 carried make 350,
    // which is 2 whole packets.
    const int64_t frames = std::min<int64_t>(deviceAvail(), m_pacer->credit()) + m_carryFrames;
    return static_cast<size_t>(frames / packetFrames());
  }

  size_t read(uint8_t* data, size_t maxPackets) override {
    if (!m_running || !isCapture(m_params) || !data) return 0;
    const uint32_t pf = packetFrames();
    size_t done = 0;
    while (done < maxPackets) {
      // This comes before the next line because deviceAvail() may recover from an overrun and
      // clear m_carryFrames. With 60 of 160 frames carried, 100 are wanted; after such a recovery
      // it is the full 160.
      const int64_t allowed = std::min<int64_t>(deviceAvail(), m_pacer->credit());
      const int64_t want = pf - m_carryFrames;
      if (allowed < want) break;
      // A frame is 2 bytes, hence the offset. A short read is kept in m_carry, and the next pass,
      // or the next call, asks for the remainder.
      const snd_pcm_sframes_t n =
          snd_pcm_readi(m_pcm, m_carry.data() + 2 * m_carryFrames, static_cast<snd_pcm_uframes_t>(want));
      if (n == -EAGAIN) break;
      if (n < 0) {
        if (!recover(static_cast<int>(n))) break;
        // recover() has emptied the carry, so the loop begins this packet afresh; packets already
        // copied to data still count.
        continue;
      }
      m_pacer->consume(n);
      m_carryFrames += static_cast<uint32_t>(n);
      if (m_carryFrames == pf) {
        std::memcpy(data + done * m_params.packetBytes, m_carry.data(), m_params.packetBytes);
        m_carryFrames = 0;
        ++done;
      }
    }
    return done;
  }

  size_t writablePackets() override {
    if (!m_running || isCapture(m_params)) return 0;
    const int64_t frames = std::min<int64_t>(deviceAvail(), playbackCredit());
    return static_cast<size_t>(frames / packetFrames());
  }

  size_t queuedPackets() override {
    if (!m_running || isCapture(m_params)) return 0;
    const int64_t avail = deviceAvail();
    // A clockless PCM takes everything at once; then the pacer's view of
    // what is still ahead of real time is the queue.
    int64_t queued = static_cast<int64_t>(m_bufferFrames) - avail;
    if (m_paced) queued = std::max<int64_t>(queued, m_pacer->maxCredit() - m_pacer->credit());
    // Whichever estimate won, the result stays within 0 and the buffer size, so the rounding below
    // never works on a negative number.
    queued = std::clamp<int64_t>(queued, 0, static_cast<int64_t>(m_bufferFrames));
    // Rounds up: 161 queued frames at 160 a packet count as 2, so a packet still partly unplayed
    // is included.
    return static_cast<size_t>((queued + packetFrames() - 1) / packetFrames());
  }

  size_t write(const uint8_t* data, size_t packets) override {
    if (!m_running || isCapture(m_params) || !data) return 0;
    const uint32_t pf = packetFrames();
    size_t done = 0;
    int recoveries = 0;
    while (done < packets) {
      // A packet is begun only when device and pacer both have room for the whole of it, which
      // keeps the count returned in whole packets.
      if (std::min<int64_t>(deviceAvail(), playbackCredit()) < pf) break;
      if (!m_paced) {
        m_pacer->restart();  // the time line starts with the first packet
        m_paced = true;
      }
      const uint8_t* p = data + done * m_params.packetBytes;
      uint32_t sent = 0;
      bool failed = false;
      while (sent < pf) {
        const snd_pcm_sframes_t n = snd_pcm_writei(m_pcm, p + 2 * sent, pf - sent);
        if (n == -EAGAIN) {
          // Nothing of this packet went out, so it is left uncounted and the caller can offer it
          // again. Once a part has gone the packet counts as taken, since offering it again would
          // repeat its beginning.
          if (sent == 0) failed = true;
          break;  // the rest of a started packet is dropped; cannot happen with avail checked
        }
        if (n < 0) {
          // The limit covers the whole call, not each packet: the third write error ends it, so a
          // device that keeps failing cannot hold the caller in this loop. After a recovery the
          // packet goes on from the frames already sent.
          if (++recoveries > 2 || !recover(static_cast<int>(n))) {
            failed = true;
            break;
          }
          continue;
        }
        sent += static_cast<uint32_t>(n);
        m_pacer->consume(n);
      }
      if (failed) break;
      ++done;
    }
    return done;
  }

 private:
  static bool isCapture(const AudioStreamParams& p) { return p.direction == AudioDirection::Capture; }

  // Tells two failures apart for open(): *opened is false when ALSA refused the name, true when
  // the device opened but configure() refused it. m_pcm is set only on success; a handle that
  // fails its set-up is closed here.
  bool openAs(const std::string& name, std::string* why, bool* opened) {
    snd_pcm_t* pcm = nullptr;
    const auto stream = isCapture(m_params) ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
    // Non-blocking mode makes reads and writes return -EAGAIN instead of waiting, which read() and
    // write() treat as "nothing more now".
    int err = snd_pcm_open(&pcm, name.c_str(), stream, SND_PCM_NONBLOCK);
    *opened = err >= 0;
    if (err < 0) {
      *why = "cannot open ALSA device '" + name + "': " + snd_strerror(err);
      return false;
    }
    if (!configure(pcm, why)) {
      snd_pcm_close(pcm);
      *why = "ALSA device '" + name + "': " + *why;
      return false;
    }
    m_pcm = pcm;
    m_deviceName = name;
    // Taken after configure(), which stores the buffer size the device granted; that may differ
    // from the one asked for.
    const int64_t buffer = static_cast<int64_t>(m_bufferFrames);
    // Playback may fill the whole buffer ahead; capture gives audio as it is recorded.
    m_pacer.emplace(m_clock, m_params.sampleRate, isCapture(m_params) ? 0 : buffer, buffer,
                    kPacingTolerancePermille);
    return true;
  }

  // Narrows the hardware choices step by step, format and rate first, then period and buffer, and
  // installs them with snd_pcm_hw_params(). The parameter blocks come from alloca, so they vanish
  // on return and must not be kept.
  bool configure(snd_pcm_t* pcm, std::string* why) {
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    const uint32_t pf = packetFrames();
    unsigned rate = m_params.sampleRate;
    snd_pcm_uframes_t period = pf;
    // With 320-byte packets and 10 of them this asks for 160 * 10 = 1600 frames, or 200 ms at 8000
    // Hz.
    snd_pcm_uframes_t buffer = static_cast<snd_pcm_uframes_t>(pf) * m_params.bufferedPackets;
    int dir = 0;
    int err;
    if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
        (err = snd_pcm_hw_params_set_rate_resample(pcm, hw, 1)) < 0 ||
        (err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0 ||
        (err = snd_pcm_hw_params_set_channels(pcm, hw, 1)) < 0 ||
        (err = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, &dir)) < 0) {
      *why = std::string("S16_LE mono ") + std::to_string(m_params.sampleRate) +
             " Hz refused: " + snd_strerror(err);
      return false;
    }
    // The "near" call succeeds with the closest rate it can find. A device settling on 48000 for
    // 8000 would play six times too fast, so anything but an exact match is refused.
    if (rate != m_params.sampleRate) {
      *why = "rate " + std::to_string(m_params.sampleRate) + " Hz refused (offers " +
             std::to_string(rate) + ")";
      return false;
    }
    // The rate call may have left its rounding direction here, and the period call reads it as
    // input.
    dir = 0;
    if ((err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir)) < 0 ||
        (err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0 ||
        (err = snd_pcm_hw_params(pcm, hw)) < 0) {
      *why = std::string("buffer set-up refused: ") + snd_strerror(err);
      return false;
    }
    // The size was a request, so the value in force is read back. Below two packets there would be
    // no room to queue one while another plays.
    snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    if (buffer < 2 * static_cast<snd_pcm_uframes_t>(pf)) {
      *why = "buffer of " + std::to_string(buffer) + " frames is below two packets";
      return false;
    }
    m_bufferFrames = buffer;

    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    // Playback starts by itself with the first packet; capture is started
    // explicitly, so an early read never starts it.
    const snd_pcm_uframes_t startAt = isCapture(m_params) ? buffer * 2 : pf;
    // Starts from the PCM's current software settings, so just the wake-up level and the start
    // threshold are changed. Twice the buffer is more than a capture read could reach.
    if ((err = snd_pcm_sw_params_current(pcm, sw)) < 0 ||
        (err = snd_pcm_sw_params_set_avail_min(pcm, sw, pf)) < 0 ||
        (err = snd_pcm_sw_params_set_start_threshold(pcm, sw, startAt)) < 0 ||
        (err = snd_pcm_sw_params(pcm, sw)) < 0) {
      *why = std::string("software set-up refused: ") + snd_strerror(err);
      return false;
    }
    return true;
  }

  // Frames the device can take or give now; xruns are recovered here.
  int64_t deviceAvail() {
    // After a recovery the device is asked once more. If that fails too the answer is 0, which
    // callers take as "nothing can move now".
    for (int attempt = 0; attempt < 2; ++attempt) {
      const snd_pcm_sframes_t avail = snd_pcm_avail(m_pcm);
      if (avail >= 0) return avail;
      if (!recover(static_cast<int>(avail))) return 0;
    }
    return 0;
  }

  // Before the first packet the pacer has no running time line, so the full allowance stands in
  // for its credit and lets write() begin.
  int64_t playbackCredit() {
    return m_paced ? m_pacer->credit() : m_pacer->maxCredit();
  }

  // Brings the PCM back after an overrun or underrun (-EPIPE) or a suspend (-ESTRPIPE), both
  // counted as xruns, or an interrupted call, which is not counted. Other errors are stored as the
  // stream's error and give false.
  bool recover(int err) {
    if (err == -EPIPE || err == -ESTRPIPE) ++m_xruns;
    const int r = snd_pcm_recover(m_pcm, err, 1);
    if (r < 0) {
      setError(std::string("ALSA error: ") + snd_strerror(err));
      return false;
    }
    if (isCapture(m_params)) {
      // The carried frames were recorded before the gap and must not be joined to those after it.
      // Recovery leaves the PCM prepared but idle, and the start threshold keeps reads from
      // starting it, so capture is started by hand; playback restarts with its next packets.
      m_carryFrames = 0;
      snd_pcm_start(m_pcm);
    }
    return true;
  }

  // Held by reference, so the clock must outlive the stream.
  Clock& m_clock;
  snd_pcm_t* m_pcm = nullptr;
  snd_pcm_uframes_t m_bufferFrames = 0;
  std::optional<AudioPacer> m_pacer;
  bool m_paced = false;  // the pacer's time line has started
  std::vector<uint8_t> m_carry;  // a capture packet read in parts
  // Frames at the front of m_carry that hold audio; the next read goes right behind them.
  uint32_t m_carryFrames = 0;
};

}  // namespace

// Compares the part before the first colon, or the whole name without one: "surround51:CARD=0" is
// tested as "surround51" and matches by prefix. The second list needs an exact match, so a longer
// name that merely begins with "oss" or "jack" is kept.
bool isAlsaConverterPlugin(const std::string& name) {
  const std::string base = name.substr(0, name.find(':'));
  static const char* const kPrefixes[] = {"lavrate", "samplerate", "speexrate", "surround"};
  for (const char* p : kPrefixes)
    if (base.rfind(p, 0) == 0) return true;
  static const char* const kNames[] = {"upmix", "vdownmix", "jack", "oss", "speex"};
  return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return base == n; });
}

namespace {

std::vector<AudioDeviceInfo> listAlsaDevices(AudioDirection direction) {
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return {};
  // IOID names the one direction a PCM is limited to, so the opposite one rules it out. A PCM
  // without IOID compares unequal and appears in both lists.
  const char* refused = direction == AudioDirection::Capture ? "Output" : "Input";
  std::vector<AudioDeviceInfo> list;
  // Put in before the hints are walked, so index 0 is the default wherever ALSA lists it, or even
  // if it does not. It also means an empty result can only come from the failure above.
  list.push_back({"default", ""});
  for (void** h = hints; *h; ++h) {
    std::string name = hintValue(*h, "NAME");
    if (name.empty() || name == "null" || isAlsaConverterPlugin(name)) continue;
    if (hintValue(*h, "IOID") == refused) continue;
    std::string desc = oneLine(hintValue(*h, "DESC"));
    if (name == "default") {
      list[0].description = desc;
      continue;
    }
    // The first entry of a name wins; repeats would break the rule that names are unique in a
    // list.
    const bool seen = std::any_of(list.begin(), list.end(),
                                  [&](const AudioDeviceInfo& d) { return d.name == name; });
    if (!seen) list.push_back({std::move(name), std::move(desc)});
  }
  snd_device_name_free_hint(hints);
  if (list[0].description.empty()) list[0].description = "Default ALSA device";
  return list;
}

// One entry of the sources: the path, and its size and time when it is there.
void addSource(std::string& sources, const std::string& path) {
  struct stat st {};
  // The path is written even when stat() fails, so a file that appears or disappears changes the
  // text too.
  sources += path;
  if (::stat(path.c_str(), &st) == 0)
    sources += ' ' + std::to_string(st.st_size) + ' ' + std::to_string(st.st_mtim.tv_sec) + '.' +
               std::to_string(st.st_mtim.tv_nsec);
  sources += '\n';
}

// A folder's entries, sorted, each as a source.
void addFolder(std::string& sources, const std::string& folder) {
  addSource(sources, folder);
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  // readdir() promises no order; unsorted, an unchanged folder could yield a different text and
  // cause a needless listing.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) addSource(sources, folder + "/" + name);
}

// Holds the lists together with the sources text they were made under. lists[0] is capture and
// lists[1] playback; an empty optional means not listed yet. lock guards the other fields.
struct AlsaListCache {
  std::mutex lock;
  std::string sources;
  std::optional<std::vector<AudioDeviceInfo>> lists[2];
  uint64_t listings = 0;
};

AlsaListCache& alsaListCache() {
  static AlsaListCache cache;
  return cache;
}

}  // namespace

// Builds a text that is compared for equality and not parsed.
std::string alsaListSources() {
  std::string sources;
  {
    // Read by content, since files under /proc report a size of 0 and their time says nothing of a
    // change.
    std::ifstream cards("/proc/asound/cards");
    sources += std::string(std::istreambuf_iterator<char>(cards), std::istreambuf_iterator<char>());
    sources += '\n';
  }
  addFolder(sources, "/dev/snd");
  const char* configPath = std::getenv("ALSA_CONFIG_PATH");
  std::string files = configPath != nullptr && *configPath != '\0' ? configPath : "/usr/share/alsa/alsa.conf";
  // Splits at colons and skips empty parts: "a.conf::b.conf" gives two sources. Without a further
  // colon, end becomes the length, and at = end + 1 then ends the loop.
  for (size_t at = 0; at <= files.size();) {
    const size_t end = std::min(files.find(':', at), files.size());
    if (end > at) addSource(sources, files.substr(at, end - at));
    at = end + 1;
  }
  // What the system's alsa.conf reads besides.
  addFolder(sources, "/usr/share/alsa/alsa.conf.d");
  addFolder(sources, "/etc/alsa/conf.d");
  addSource(sources, "/etc/asound.conf");
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') addSource(sources, std::string(home) + "/.asoundrc");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && *config != '\0')
    addSource(sources, std::string(config) + "/alsa/asoundrc");
  else if (home != nullptr && *home != '\0')
    addSource(sources, std::string(home) + "/.config/alsa/asoundrc");
  return sources;
}

uint64_t alsaDeviceListings() {
  AlsaListCache& cache = alsaListCache();
  std::lock_guard<std::mutex> hold(cache.lock);
  return cache.listings;
}

std::vector<AudioDeviceInfo> alsaDevices(AudioDirection direction) {
  // Gathered before listing, so a change that happens while ALSA lists makes the next call's text
  // differ, and the list is made again.
  const std::string sources = alsaListSources();
  AlsaListCache& cache = alsaListCache();
  // Held through the listing as well: a second thread waits and then takes the stored list instead
  // of listing again.
  std::lock_guard<std::mutex> hold(cache.lock);
  if (sources != cache.sources) {
    cache.sources = sources;
    // Both directions are dropped, since they are built from the same sources.
    for (auto& list : cache.lists) list.reset();
  }
  auto& list = cache.lists[direction == AudioDirection::Capture ? 0 : 1];
  if (list) return *list;
  // Counts attempts, so a listing that comes back empty is included.
  ++cache.listings;
  std::vector<AudioDeviceInfo> fresh = listAlsaDevices(direction);
  // A configuration ALSA could not read is read again next time.
  if (!fresh.empty()) list = fresh;
  return fresh;
}

std::unique_ptr<AudioStream> makeAlsaStream(Clock& clock) {
  return std::make_unique<AlsaStream>(clock);
}

}  // namespace qx::audio_detail
