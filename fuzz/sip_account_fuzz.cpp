// Feeds arbitrary datagrams to an account, as if they came from its
// registrar, running its timers between them: answers to its REGISTER,
// challenges, grants, calls and their in-dialog requests must never crash it
// or leave it in an impossible state. Datagrams in one input are separated
// by "\n--\n". Requests go through the socket's request checks first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "halvek/sip_account.h"
#include "halvek/sip_frame.h"
#include "halvek/sip_request_check.h"
#include "platform/clock.h"

using namespace halvek;

namespace {

constexpr std::string_view kSeparator = "\n--\n";
constexpr int kMaxDatagrams = 16;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx::ManualClock clock;
  CSIPAccounts registry;
  CSIPAccount::Texts texts;
  texts.registrarAddress = "127.0.0.1";
  texts.registrarPort = "5060";
  texts.userName = "alice";
  texts.password = "secret";
  texts.realm = "example.test";
  auto* account = new CSIPAccount(texts, 0, &registry, nullptr, &clock);
  account->setFlag(kParamUseExternal, false);
  if (CSIPTransaction* t = account->registerAccount(true)) {
    // Answers in the corpus name this branch.
    t->branch = "z9hG4bKfuzz";
  }
  // Registered, so calls come in too.
  account->setState(SIP_ACCOUNT_STATE_REGISTERED);
  sockaddr_in registrar{};
  registrar.sin_family = AF_INET;
  registrar.sin_port = htons(5060);
  registrar.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (int n = 0; n < kMaxDatagrams && !input.empty(); ++n) {
    const size_t end = input.find(kSeparator);
    const std::string_view datagram = input.substr(0, end);
    // As on the socket: the request checks first, the account only gets what passes.
    const CDatagramScreen::Verdict verdict = requestScreen().screen(registrar, datagram);
    check(verdict.answer.empty() || verdict.answer.rfind("SIP/2.0 ", 0) == 0);
    check(verdict.ifUnclaimed.empty() || verdict.ifUnclaimed.rfind("SIP/2.0 ", 0) == 0);
    if (verdict.deliver) account->handleDatagram(datagram.data(), datagram.size(), registrar);
    clock.advance(1000);
    registry.processAll();
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + kSeparator.size());
  }
  const int state = account->state();
  check(state >= SIP_ACCOUNT_STATE_CREATED && state <= SIP_ACCOUNT_STATE_UNREGISTERED);
  check(account->transactions().size() < 64);
  clock.advance(100000);
  registry.processAll();
  delete account;
  return 0;
}
