// Feeds arbitrary datagrams to the SIP message splitter and every query a
// transaction makes, then answers them the way a transaction does (copying
// Via, From, To, Call-ID and CSeq) and checks that the answer reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "halvek/sip_message.h"

using namespace halvek;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

void queryAll(const CSIPMessage& m) {
  const int32_t type = m.getMessageType();
  check(type >= SIP_MESSAGE_UNKNOWN && type <= SIP_MESSAGE_STATUS);
  const int code = m.getStatusCode();
  check(m.isResponse() == (type == SIP_MESSAGE_STATUS));
  check(m.isResponse() ? (code >= 0 && code <= 999) : code == 0);
  check(!(m.isResponse() && m.isRequest()));
  check(!hasLineBreak(m.getStartLine()));
  check(!hasLineBreak(m.getMethodWord()));
  check(!hasLineBreak(m.getStatusLine()));
  check(!hasLineBreak(m.getRequestUri()));
  (void)m.getRequestUriWithoutScheme();
  for (int i = -1; i <= SIP_HEADER_COUNT; ++i) check(!hasLineBreak(m.getHeader(i)));
  (void)m.getHeaderByName("X-Unknown", true);
  (void)m.getHeaderByName("call-id:", false);
  check(!hasLineBreak(m.getAllHeaderValues("Record-Route:")));
  (void)m.getAllHeaderValues("v");
  check(m.getCallId() == m.getHeader(SIP_HEADER_CALL_ID));
  (void)m.getToTag();
  (void)m.getFromTag();
  (void)m.getBranch();
  (void)m.getReceived();
  (void)m.getToUri();
  // Whatever a From, To or Contact holds, its parts come from inside it.
  for (int h : {SIP_HEADER_FROM, SIP_HEADER_TO, SIP_HEADER_CONTACT}) {
    const std::string value = m.getHeader(h);
    const SIPNameAddr a = parseNameAddr(value);
    check(a.uri.size() + a.params.size() <= value.size());
    check(a.displayName.size() <= value.size());
  }
  (void)m.getCSeqNumber();
  (void)m.getCSeqMethod();
  check(m.getText().size() + m.getBody().size() <= kMaxMessageSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  DatagramStatus status = DatagramStatus::kOk;
  std::unique_ptr<CSIPMessage> received = CSIPMessage::fromDatagram(datagram, nullptr, &status);
  check((received != nullptr) == (status == DatagramStatus::kOk));

  // The constructor also takes raw, unsplit text.
  CSIPMessage raw(reinterpret_cast<const char*>(data), size, nullptr, 0);
  queryAll(raw);
  if (!received) return 0;
  check(received->isValid() && received->isReceived() && received->isFinished());
  check(received->getBody().size() <= size);
  queryAll(*received);

  CSIPMessage* stored = nullptr;
  replaceMessage(stored, received.get());
  check(stored != nullptr && stored->getText() == received->getText() && stored->getBody() == received->getBody());

  // The answer a transaction builds; the read-back checks hold while it
  // stays well inside the size cap.
  const bool roomy = stored->getText().size() + stored->getBody().size() < kMaxMessageSize / 2;
  CSIPMessage response;
  check(response.setStartLine("SIP/2.0 200 OK"));
  response.copyHeader(SIP_HEADER_VIA, stored);
  response.copyHeader(SIP_HEADER_FROM, stored);
  response.copyHeader(SIP_HEADER_TO, stored);
  response.copyHeader(SIP_HEADER_CALL_ID, stored);
  response.copyHeader(SIP_HEADER_CSEQ, stored);
  response.copyHeaderLines("Record-Route:", stored, "");
  response.setBody(stored->getBody());
  response.finish();
  check(response.isResponse() && response.getStatusCode() == 200);
  if (roomy) {
    check(response.getCallId() == stored->getCallId());
    check(response.getCSeqNumber() == stored->getCSeqNumber());
    check(response.getBranch() == stored->getBranch());
    check(response.getFromTag() == stored->getFromTag());
    check(response.getToTag() == stored->getToTag());
    check(response.getAllHeaderValues("Via") == stored->getAllHeaderValues("Via"));
    check(response.getBody() == stored->getBody());
  }
  queryAll(response);

  // What we write reads back through the splitter unchanged.
  std::string text;
  std::string body;
  if (splitDatagram(response.getText(), text, body) == DatagramStatus::kOk) {
    check(body == response.getBody());
    CSIPMessage again(text.data(), text.size(), body.data(), body.size());
    check(again.getCallId() == response.getCallId());
    check(again.getAllHeaderValues("Via") == response.getAllHeaderValues("Via"));
  }
  replaceMessage(stored, nullptr);
  check(stored == nullptr);
  return 0;
}
