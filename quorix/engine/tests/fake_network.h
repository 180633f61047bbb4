#pragma once
// The host's network as a test sets it: the engine's network part reads the
// view the test holds, and hears of a change when the test makes one, as it
// would after a settled burst of the kernel's changes.
#include <memory>
#include <string>
#include <vector>

#include "quorix/engine/engine_parts.h"

namespace quorix::engine::test {

class FakeNetworkControl {
 public:
  // A network with a way out from 192.0.2.10.
  static TNetworkView Up(const std::string& address = "192.0.2.10") { return {true, address, {"127.0.0.1", address}}; }
  static TNetworkView Down() { return {false, "", {"127.0.0.1"}}; }

  // The maker of the engine's network part; the part reads this control.
  std::unique_ptr<TEngineNetwork> Make() { return std::make_unique<Part>(*this); }

  // The network becomes view and the engine hears of it.
  void Set(const TNetworkView& v, const std::string& what = "test change") {
    view = v;
    if (current && current->changed) current->changed(what);
  }

  TNetworkView view = Up();
  bool watching = true;
  // The peers the engine asked about, in order.
  std::vector<std::string> peers;

 private:
  class Part final : public TEngineNetwork {
   public:
    explicit Part(FakeNetworkControl& c) : m_c(c) { m_c.current = this; }
    ~Part() override {
      if (m_c.current == this) m_c.current = nullptr;
    }
    TNetworkView View(const std::string& peer) const override {
      m_c.peers.push_back(peer);
      return m_c.view;
    }
    bool Watching() const override { return m_c.watching; }

   private:
    FakeNetworkControl& m_c;
  };
  Part* current = nullptr;
};

}  // namespace quorix::engine::test
