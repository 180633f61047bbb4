// The one place that chooses how the program binds its libraries.
#include "quorix/engine/sip_engine.h"
#include "quorix/ui/startup.h"

namespace quorix::ui {

#if QUORIX_HAVE_FOLDER_LOADER
std::unique_ptr<engine::TLibraryLoader> MakeProgramLoader() { return engine::MakeFolderLoader(); }
#else
namespace {
// Builds without the library binding: every load fails with the reason, so
// the engine stops cleanly the way it does when a library is missing.
class TNoBindingLoader final : public engine::TLibraryLoader {
 public:
  bool Load(const std::string& file, std::string* error) override {
    if (error) *error = file + ": this build has no library binding";
    return false;
  }
  void* Symbol(const std::string&, const char*) override { return nullptr; }
  void Free(const std::string&) override {}
};
}  // namespace

std::unique_ptr<engine::TLibraryLoader> MakeProgramLoader() { return std::make_unique<TNoBindingLoader>(); }
#endif

}  // namespace quorix::ui
