// Taking a received SIP datagram and reading what a transaction reads (top
// Via branch, From and To tags, Call-ID, CSeq number and method, Contact),
// ours beside libosip2's full parse with the same reads.
#include <benchmark/benchmark.h>
#include <osip2/osip.h>
#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "halvek/sip_message.h"

namespace {

// libosip2 takes parameter names as char*.
char kBranch[] = "branch";
char kTag[] = "tag";

const char kSdp[] =
    "v=0\r\no=quorix 2890844526 2890844526 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
    "m=audio 49170 RTP/AVP 0 8 3 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:3 GSM/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=sendrecv\r\n";

std::string withBody(std::string headers, const std::string& body) {
  return headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Messages as a softphone receives them from a PBX.
std::vector<std::string> typicalMessages() {
  return {
      withBody("REGISTER sip:pbx.example.net SIP/2.0\r\n"
               "Via: SIP/2.0/UDP 192.0.2.10:5060;rport;branch=z9hG4bK776asdhds\r\n"
               "Max-Forwards: 70\r\n"
               "From: <sip:alice@pbx.example.net>;tag=1928301774\r\n"
               "To: <sip:alice@pbx.example.net>\r\n"
               "Call-ID: a84b4c76e66710@192.0.2.10\r\n"
               "CSeq: 314159 REGISTER\r\n"
               "Contact: <sip:alice@192.0.2.10:5060>;expires=3600\r\n"
               "Authorization: Digest username=\"alice\", realm=\"pbx.example.net\", "
               "nonce=\"84a4cc6f3082121f32b42a2187831a9e\", "
               "uri=\"sip:pbx.example.net\", response=\"7587245234b3434cc3412213e5f113a5\", algorithm=MD5\r\n"
               "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, REFER, NOTIFY, MESSAGE\r\n"
               "User-Agent: Quorix 1.0\r\n"
               "Expires: 3600\r\n",
               ""),
      withBody("INVITE sip:alice@192.0.2.10:5060 SIP/2.0\r\n"
               "Via: SIP/2.0/UDP 198.51.100.1:5060;branch=z9hG4bK4b43c2ff8.1\r\n"
               "Via: SIP/2.0/UDP 198.51.100.20:5060;received=198.51.100.20;branch=z9hG4bKnashds8\r\n"
               "Record-Route: <sip:198.51.100.1;lr>\r\n"
               "Max-Forwards: 69\r\n"
               "From: \"Bob\" <sip:bob@pbx.example.net>;tag=a6c85cf\r\n"
               "To: <sip:alice@pbx.example.net>\r\n"
               "Call-ID: 3848276298220188511@198.51.100.20\r\n"
               "CSeq: 102 INVITE\r\n"
               "Contact: <sip:bob@198.51.100.20:5060>\r\n"
               "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, REFER, NOTIFY\r\n"
               "Supported: replaces, timer\r\n"
               "Content-Type: application/sdp\r\n",
               kSdp),
      withBody("SIP/2.0 200 OK\r\n"
               "Via: SIP/2.0/UDP 192.0.2.10:5060;rport=5060;branch=z9hG4bK74bf9;received=203.0.113.7\r\n"
               "Record-Route: <sip:198.51.100.1;lr>\r\n"
               "From: <sip:alice@pbx.example.net>;tag=9fxced76sl\r\n"
               "To: <sip:bob@pbx.example.net>;tag=8321234356\r\n"
               "Call-ID: 3848276298220188511@192.0.2.10\r\n"
               "CSeq: 1 INVITE\r\n"
               "Contact: <sip:bob@198.51.100.20:5060>\r\n"
               "Server: PBX 4.2\r\n"
               "Content-Type: application/sdp\r\n",
               kSdp),
      withBody("NOTIFY sip:alice@192.0.2.10:5060 SIP/2.0\r\n"
               "Via: SIP/2.0/UDP 198.51.100.1:5060;branch=z9hG4bK1d2a3c4\r\n"
               "Max-Forwards: 70\r\n"
               "From: <sip:alice@pbx.example.net>;tag=as1f2e3d4c\r\n"
               "To: <sip:alice@pbx.example.net>;tag=3498fe87\r\n"
               "Contact: <sip:pbx@198.51.100.1:5060>\r\n"
               "Call-ID: 5c0d8e7f1a2b@192.0.2.10\r\n"
               "CSeq: 102 NOTIFY\r\n"
               "Event: message-summary\r\n"
               "Subscription-State: active;expires=3589\r\n"
               "Content-Type: application/simple-message-summary\r\n",
               "Messages-Waiting: yes\r\nMessage-Account: sip:*97@pbx.example.net\r\nVoice-Message: 2/8 (0/2)\r\n"),
  };
}

// The valid RFC 4475 messages libosip2 also takes, when the files are there.
std::vector<std::string> tortureMessages() {
  std::vector<std::string> out;
  const std::filesystem::path dir =
      std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "shared" / "testdata" / "rfc4475";
  std::ifstream index(dir / "INDEX.tsv");
  std::string line;
  std::getline(index, line);
  while (std::getline(index, line)) {
    const size_t a = line.find('\t');
    const size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos || line.compare(b + 1, 5, "valid") != 0) continue;
    std::ifstream in(dir / line.substr(0, a), std::ios::binary);
    std::string wire((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    osip_message_t* sip = nullptr;
    osip_message_init(&sip);
    if (osip_message_parse(sip, wire.data(), wire.size()) == 0) out.push_back(wire);
    osip_message_free(sip);
  }
  return out;
}

void initOsip() {
  static osip_t* osip = [] {
    osip_t* o = nullptr;
    osip_init(&o);
    return o;
  }();
  (void)osip;
}

size_t ourReads(const std::string& wire) {
  const auto m = halvek::CSIPMessage::fromDatagram(wire);
  if (!m) return 0;
  size_t n = 0;
  n += m->getBranch().size();
  n += m->getFromTag().size();
  n += m->getToTag().size();
  n += m->getCallId().size();
  n += m->getCSeqNumber();
  n += m->getCSeqMethod().size();
  n += m->getHeader(halvek::SIP_HEADER_CONTACT).size();
  return n;
}

size_t osipReads(const std::string& wire) {
  osip_message_t* sip = nullptr;
  if (osip_message_init(&sip) != 0) return 0;
  size_t n = 0;
  if (osip_message_parse(sip, wire.data(), wire.size()) == 0) {
    osip_via_t* via = nullptr;
    osip_generic_param_t* branch = nullptr;
    if (osip_message_get_via(sip, 0, &via) >= 0 && via != nullptr &&
        osip_uri_param_get_byname(&via->via_params, kBranch, &branch) >= 0 && branch != nullptr &&
        branch->gvalue != nullptr) {
      n += std::strlen(branch->gvalue);
    }
    osip_generic_param_t* tag = nullptr;
    if (sip->from != nullptr && osip_uri_param_get_byname(&sip->from->gen_params, kTag, &tag) >= 0 && tag != nullptr &&
        tag->gvalue != nullptr) {
      n += std::strlen(tag->gvalue);
    }
    tag = nullptr;
    if (sip->to != nullptr && osip_uri_param_get_byname(&sip->to->gen_params, kTag, &tag) >= 0 && tag != nullptr &&
        tag->gvalue != nullptr) {
      n += std::strlen(tag->gvalue);
    }
    if (sip->call_id != nullptr && sip->call_id->number != nullptr) n += std::strlen(sip->call_id->number);
    if (sip->cseq != nullptr && sip->cseq->number != nullptr) {
      n += std::strtoul(sip->cseq->number, nullptr, 10);
      if (sip->cseq->method != nullptr) n += std::strlen(sip->cseq->method);
    }
    osip_contact_t* contact = nullptr;
    if (osip_message_get_contact(sip, 0, &contact) >= 0 && contact != nullptr && contact->url != nullptr &&
        contact->url->host != nullptr) {
      n += std::strlen(contact->url->host);
    }
  }
  osip_message_free(sip);
  return n;
}

template <size_t (*Reads)(const std::string&)>
void runOver(benchmark::State& state, const std::vector<std::string>& messages) {
  initOsip();
  if (messages.empty()) {
    state.SkipWithError("no messages");
    return;
  }
  size_t bytes = 0;
  for (const std::string& m : messages) bytes += m.size();
  for (auto _ : state) {
    for (const std::string& m : messages) benchmark::DoNotOptimize(Reads(m));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * messages.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

const std::vector<std::string>& typical() {
  static const std::vector<std::string> m = typicalMessages();
  return m;
}

const std::vector<std::string>& torture() {
  static const std::vector<std::string> m = [] {
    initOsip();
    return tortureMessages();
  }();
  return m;
}

void BM_SipReadTypical(benchmark::State& state) { runOver<ourReads>(state, typical()); }
void BM_OsipReadTypical(benchmark::State& state) { runOver<osipReads>(state, typical()); }
void BM_SipReadTorture(benchmark::State& state) { runOver<ourReads>(state, torture()); }
void BM_OsipReadTorture(benchmark::State& state) { runOver<osipReads>(state, torture()); }
BENCHMARK(BM_SipReadTypical);
BENCHMARK(BM_OsipReadTypical);
BENCHMARK(BM_SipReadTorture);
BENCHMARK(BM_OsipReadTorture);

}  // namespace

int main(int argc, char** argv) {
  return qxbench::runWithRatios(
      argc, argv, {{"BM_SipReadTypical", "BM_OsipReadTypical"}, {"BM_SipReadTorture", "BM_OsipReadTorture"}});
}
