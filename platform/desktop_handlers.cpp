#include "platform/desktop_handlers.h"

#include <dlfcn.h>

#include <mutex>

namespace qx {
namespace {

// The few GIO calls needed, bound at run time: the phone does not link GIO
// for a question it asks at start only.
struct Gio {
  using DefaultForScheme = void* (*)(const char*);
  using GetId = const char* (*)(void*);
  using Unref = void (*)(void*);
  DefaultForScheme defaultForScheme = nullptr;
  GetId getId = nullptr;
  Unref unref = nullptr;
};

const Gio* gio() {
  static Gio bound;
  static bool ok = false;
  static std::once_flag once;
  std::call_once(once, [] {
    // Never closed: GIO registers types with GObject for the process's life.
    void* handle = ::dlopen("libgio-2.0.so.0", RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) return;
    bound.defaultForScheme =
        reinterpret_cast<Gio::DefaultForScheme>(::dlsym(handle, "g_app_info_get_default_for_uri_scheme"));
    bound.getId = reinterpret_cast<Gio::GetId>(::dlsym(handle, "g_app_info_get_id"));
    bound.unref = reinterpret_cast<Gio::Unref>(::dlsym(handle, "g_object_unref"));
    ok = bound.defaultForScheme != nullptr && bound.getId != nullptr && bound.unref != nullptr;
  });
  return ok ? &bound : nullptr;
}

}  // namespace

std::optional<std::string> desktopSchemeHandler(const std::string& scheme) {
  const Gio* g = gio();
  if (g == nullptr) return std::nullopt;
  void* app = g->defaultForScheme(scheme.c_str());
  if (app == nullptr) return std::string();
  const char* id = g->getId(app);
  std::string result = id != nullptr ? id : "";
  g->unref(app);
  return result;
}

}  // namespace qx
