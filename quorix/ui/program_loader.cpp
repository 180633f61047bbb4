// The one place that chooses how the program binds its libraries.
#include "quorix/engine/sip_engine.h"
#include "quorix/ui/startup.h"

namespace quorix::ui {

namespace {
// Every load fails with the reason, so the engine stops the way it does
// when a library is missing.
class TNoLibraryLoader final : public engine::TLibraryLoader {
 public:
  explicit TNoLibraryLoader(std::string reason) : m_reason(std::move(reason)) {}
  bool Load(const std::string& file, std::string* error) override {
    if (error) *error = file + ": " + m_reason;
    return false;
  }
  void* Symbol(const std::string&, const char*) override { return nullptr; }
  void Free(const std::string&) override {}

 private:
  std::string m_reason;
};
}  // namespace

std::unique_ptr<engine::TLibraryLoader> MakeNoLibraryLoader(const std::string& reason) {
  return std::make_unique<TNoLibraryLoader>(reason);
}

std::unique_ptr<engine::TLibraryLoader> MakeProgramLoader() {
  return engine::MakeFolderLoader();
}

}  // namespace quorix::ui
