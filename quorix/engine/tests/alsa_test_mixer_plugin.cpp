// An ALSA control plug-in for the mixer tests: a sound card's mixer without
// a sound card. Loaded by ALSA from a test configuration:
//   ctl_type.qxtest { lib "<this module>" }
//   ctl.qxmixer { type qxtest }
// Every handle opened in a process shares one set of controls, and a value
// written through one handle raises a value event on every subscribed
// handle (the writer's too), as a card's driver does. qxtest_unplug()
// takes every control away, as when the card is unplugged.
//
// With a state file the card is one for every process that names it, as a
// real card is for amixer and the program:
//   ctl.qxshared { type qxtest state "/tmp/.../mixer.state" }
// The values then live in that file, and every handle hears each change
// of the file (its own writes too) through inotify.
//
//   Master Playback Volume  2 channels, 0..65535      Master Playback Switch  2 channels
//   PCM Playback Volume     1 channel,  20..120 (a minimum above 0; no switch)
//   Mic Capture Volume      1 channel,  0..31         Mic Capture Switch      1 channel
//   Capture Volume          2 channels, 5..63         Capture Switch          2 channels
#include <alsa/asoundlib.h>
#include <alsa/control_external.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Control {
  const char* name;
  bool isSwitch;
  unsigned count;
  long min, max;
  long values[2];
};

struct Handle {
  snd_ctl_ext_t ext{};
  int pipe[2] = {-1, -1};
  std::deque<std::pair<size_t, unsigned>> events;  // control, event mask
  bool subscribed = false;
  // With a state file: the inotify watch and the values last told.
  int watch = -1;
  std::vector<long> seen;
};

std::mutex g_lock;
bool g_unplugged = false;
const std::vector<Control>& initialControls() {
  static const std::vector<Control> c = {
      {"Master Playback Volume", false, 2, 0, 65535, {49151, 49151}},
      {"Master Playback Switch", true, 2, 0, 1, {1, 1}},
      {"PCM Playback Volume", false, 1, 20, 120, {70, 0}},
      {"Mic Capture Volume", false, 1, 0, 31, {31, 0}},
      {"Mic Capture Switch", true, 1, 0, 1, {1, 0}},
      {"Capture Volume", false, 2, 5, 63, {63, 63}},
      {"Capture Switch", true, 2, 0, 1, {1, 1}},
  };
  return c;
}
std::vector<Control>& controls() {
  static std::vector<Control> c = initialControls();
  return c;
}
std::vector<Handle*>& handles() {
  static std::vector<Handle*> h;
  return h;
}

Handle* self(snd_ctl_ext_t* ext) { return static_cast<Handle*>(ext->private_data); }

// The shared state file, empty without one.
std::string g_state;

std::vector<long> flatValues() {
  std::vector<long> v;
  for (const Control& c : controls()) v.insert(v.end(), c.values, c.values + 2);
  return v;
}
void storeState();
// The file's values into the controls; a missing or short file gets them.
// Read-only, so reading raises no change event.
void loadState() {
  if (g_state.empty()) return;
  std::vector<long> v = flatValues();
  const int fd = open(g_state.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t want = ssize_t(v.size() * sizeof(long));
  const bool read = fd >= 0 && pread(fd, v.data(), size_t(want), 0) == want;
  if (fd >= 0) close(fd);
  if (!read) {
    storeState();
    return;
  }
  size_t at = 0;
  for (Control& c : controls()) {
    c.values[0] = v[at++];
    c.values[1] = v[at++];
  }
}
void storeState() {
  if (g_state.empty()) return;
  const std::vector<long> v = flatValues();
  const int fd = open(g_state.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (pwrite(fd, v.data(), v.size() * sizeof(long), 0) < 0) {
  }
  close(fd);
}

void closeHandle(snd_ctl_ext_t* ext) {
  Handle* h = self(ext);
  {
    std::lock_guard<std::mutex> lock(g_lock);
    auto& all = handles();
    for (auto it = all.begin(); it != all.end(); ++it)
      if (*it == h) {
        all.erase(it);
        break;
      }
  }
  close(h->pipe[0]);
  close(h->pipe[1]);
  if (h->watch >= 0) close(h->watch);
  delete h;
}

int elemCount(snd_ctl_ext_t*) {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_unplugged ? 0 : int(controls().size());
}

int elemList(snd_ctl_ext_t*, unsigned offset, snd_ctl_elem_id_t* id) {
  snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
  snd_ctl_elem_id_set_name(id, controls().at(offset).name);
  return 0;
}

snd_ctl_ext_key_t findElem(snd_ctl_ext_t*, const snd_ctl_elem_id_t* id) {
  const std::string name = snd_ctl_elem_id_get_name(id);
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_unplugged) return SND_CTL_EXT_KEY_NOT_FOUND;
  for (size_t i = 0; i < controls().size(); ++i)
    if (name == controls()[i].name) return i;
  return SND_CTL_EXT_KEY_NOT_FOUND;
}

int getAttribute(snd_ctl_ext_t*, snd_ctl_ext_key_t key, int* type, unsigned* acc, unsigned* count) {
  const Control& c = controls().at(key);
  *type = c.isSwitch ? SND_CTL_ELEM_TYPE_BOOLEAN : SND_CTL_ELEM_TYPE_INTEGER;
  *acc = SND_CTL_EXT_ACCESS_READWRITE;
  *count = c.count;
  return 0;
}

int getIntegerInfo(snd_ctl_ext_t*, snd_ctl_ext_key_t key, long* min, long* max, long* step) {
  const Control& c = controls().at(key);
  *min = c.min;
  *max = c.max;
  *step = 1;
  return 0;
}

int readInteger(snd_ctl_ext_t*, snd_ctl_ext_key_t key, long* value) {
  std::lock_guard<std::mutex> lock(g_lock);
  loadState();
  const Control& c = controls().at(key);
  for (unsigned i = 0; i < c.count; ++i) value[i] = c.values[i];
  return 0;
}

void notifyLocked(size_t key, unsigned mask) {
  for (Handle* h : handles()) {
    if (!h->subscribed) continue;
    h->events.emplace_back(key, mask);
    const char b = 1;
    if (write(h->pipe[1], &b, 1) < 0) {}
  }
}

int writeInteger(snd_ctl_ext_t*, snd_ctl_ext_key_t key, long* value) {
  std::lock_guard<std::mutex> lock(g_lock);
  loadState();
  Control& c = controls().at(key);
  bool changed = false;
  for (unsigned i = 0; i < c.count; ++i) {
    if (value[i] < c.min || value[i] > c.max) return -EINVAL;
    changed |= c.values[i] != value[i];
    c.values[i] = value[i];
  }
  if (!changed) return 0;
  // Shared: every handle of every process hears it from the file.
  if (!g_state.empty()) {
    storeState();
    return 1;
  }
  notifyLocked(key, SND_CTL_EVENT_MASK_VALUE);
  return 1;
}

void subscribeEvents(snd_ctl_ext_t* ext, int subscribe) {
  std::lock_guard<std::mutex> lock(g_lock);
  self(ext)->subscribed = subscribe != 0;
}

int readEvent(snd_ctl_ext_t* ext, snd_ctl_elem_id_t* id, unsigned* mask) {
  std::lock_guard<std::mutex> lock(g_lock);
  Handle* h = self(ext);
  if (h->watch >= 0) {
    // Drained first: the values are compared whatever the watch said.
    char buffer[4096];
    while (read(h->watch, buffer, sizeof buffer) > 0) {
    }
    loadState();
    const std::vector<long> now = flatValues();
    for (size_t key = 0; key < controls().size() && now.size() == h->seen.size(); ++key)
      if (h->subscribed && (now[2 * key] != h->seen[2 * key] || now[2 * key + 1] != h->seen[2 * key + 1]))
        h->events.emplace_back(key, SND_CTL_EVENT_MASK_VALUE);
    h->seen = now;
    if (h->events.empty()) return -EAGAIN;
    const auto [key, what] = h->events.front();
    h->events.pop_front();
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, controls()[key].name);
    *mask = what;
    return 1;
  }
  if (h->events.empty()) return -EAGAIN;
  const auto [key, what] = h->events.front();
  h->events.pop_front();
  char b;
  if (read(h->pipe[0], &b, 1) < 0) {}
  snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
  snd_ctl_elem_id_set_name(id, controls()[key].name);
  *mask = what;
  return 1;
}

const snd_ctl_ext_callback_t kCallbacks = [] {
  snd_ctl_ext_callback_t cb{};
  cb.close = closeHandle;
  cb.elem_count = elemCount;
  cb.elem_list = elemList;
  cb.find_elem = findElem;
  cb.get_attribute = getAttribute;
  cb.get_integer_info = getIntegerInfo;
  cb.read_integer = readInteger;
  cb.write_integer = writeInteger;
  cb.subscribe_events = subscribeEvents;
  cb.read_event = readEvent;
  return cb;
}();

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void qxtest_unplug() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_unplugged = true;
  for (size_t key = 0; key < controls().size(); ++key) notifyLocked(key, SND_CTL_EVENT_MASK_REMOVE);
}

// The card as it was first loaded: plugged in, every value at its start,
// no state file. ALSA keeps the plug-in loaded for the whole process, so
// each test of a process starts from here.
__attribute__((visibility("default"))) void qxtest_reset() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_unplugged = false;
  controls() = initialControls();
  g_state.clear();
}

SND_CTL_PLUGIN_DEFINE_FUNC(qxtest) {
  (void)root;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id = nullptr;
    const char* value = nullptr;
    if (snd_config_get_id(n, &id) < 0 || std::strcmp(id, "state") != 0) continue;
    if (snd_config_get_string(n, &value) < 0) return -EINVAL;
    std::lock_guard<std::mutex> lock(g_lock);
    g_state = value;
    loadState();
  }
  auto* h = new Handle();
  if (pipe2(h->pipe, O_NONBLOCK | O_CLOEXEC) < 0) {
    delete h;
    return -errno;
  }
  snd_ctl_ext_t& ext = h->ext;
  ext.version = SND_CTL_EXT_VERSION;
  ext.card_idx = 0;
  snprintf(ext.id, sizeof ext.id, "qxtest");
  snprintf(ext.driver, sizeof ext.driver, "qxtest");
  snprintf(ext.name, sizeof ext.name, "Quorix test mixer");
  snprintf(ext.longname, sizeof ext.longname, "Quorix test mixer");
  snprintf(ext.mixername, sizeof ext.mixername, "Quorix test mixer");
  ext.poll_fd = h->pipe[0];
  if (!g_state.empty()) {
    h->watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (h->watch < 0 || inotify_add_watch(h->watch, g_state.c_str(), IN_MODIFY) < 0) {
      if (h->watch >= 0) close(h->watch);
      close(h->pipe[0]);
      close(h->pipe[1]);
      delete h;
      return -errno;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    h->seen = flatValues();
    ext.poll_fd = h->watch;
  }
  ext.callback = &kCallbacks;
  ext.private_data = h;
  const int err = snd_ctl_ext_create(&ext, name, mode);
  if (err < 0) {
    close(h->pipe[0]);
    close(h->pipe[1]);
    delete h;
    return err;
  }
  {
    std::lock_guard<std::mutex> lock(g_lock);
    handles().push_back(h);
  }
  *handlep = ext.handle;
  return 0;
}

SND_CTL_PLUGIN_SYMBOL(qxtest);

}  // extern "C"
