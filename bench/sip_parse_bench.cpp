// Taking a received SIP datagram and reading everything a phone reads of a
// call's messages (every Via, Record-Route and Route, the URIs of the
// request line, From, To and Contact, the tags, Content-Type and -Length,
// Expires, Allow, Supported, Require, CSeq, Call-ID and the body), ours
// beside libosip2's parse with the same reads.
#include <benchmark/benchmark.h>
#include <osip2/osip.h>
#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>

#include <cstdio>
#include <cstdlib>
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

// A call as the phone sees it: the INVITE arriving through two proxies and
// the 100, 180 and 200 the caller gets back.
std::vector<std::string> callMessages() {
  // The dialog part of the 180 and 200.
  const std::string dialog =
               "Via: SIP/2.0/UDP 192.0.2.10:5060;rport=5060;branch=z9hG4bK74bf9;received=203.0.113.7\r\n"
               "Record-Route: <sip:198.51.100.2;lr;ftag=9fxced76sl>\r\n"
               "Record-Route: <sip:198.51.100.1;lr;ftag=9fxced76sl>\r\n"
               "From: <sip:alice@pbx.example.net>;tag=9fxced76sl\r\n"
               "To: <sip:bob@pbx.example.net>;tag=8321234356\r\n"
               "Call-ID: 3848276298220188511@192.0.2.10\r\n"
               "CSeq: 1 INVITE\r\n"
               "Contact: <sip:bob@198.51.100.20:5060>\r\n";
  return {
      withBody("INVITE sip:alice@192.0.2.10:5060;transport=udp SIP/2.0\r\n"
               "Via: SIP/2.0/UDP 198.51.100.1:5060;branch=z9hG4bK4b43c2ff8.1\r\n"
               "Via: SIP/2.0/UDP 198.51.100.2:5060;branch=z9hG4bK77ef4c2312983.1;received=198.51.100.2\r\n"
               "Via: SIP/2.0/UDP 203.0.113.20:5060;rport=5060;received=203.0.113.20;branch=z9hG4bKnashds8\r\n"
               "Record-Route: <sip:198.51.100.1;lr;ftag=a6c85cf>\r\n"
               "Record-Route: <sip:198.51.100.2;lr;ftag=a6c85cf>\r\n"
               "Route: <sip:192.0.2.10:5060;lr>\r\n"
               "Max-Forwards: 68\r\n"
               "From: \"Bob Smith\" <sip:bob@pbx.example.net>;tag=a6c85cf\r\n"
               "To: \"Alice\" <sip:alice@pbx.example.net>\r\n"
               "Call-ID: 3848276298220188511@203.0.113.20\r\n"
               "CSeq: 102 INVITE\r\n"
               "Contact: \"Bob Smith\" <sip:bob@203.0.113.20:5060;transport=udp>;+sip.instance=\"<urn:uuid:1>\"\r\n"
               "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, REFER, NOTIFY, INFO, UPDATE, PRACK\r\n"
               "Supported: replaces, timer, 100rel\r\n"
               "Require: timer\r\n"
               "Session-Expires: 1800;refresher=uac\r\n"
               "Expires: 120\r\n"
               "User-Agent: Desk 3.1\r\n"
               "Content-Type: application/sdp\r\n",
               kSdp),
      withBody("SIP/2.0 100 Trying\r\n"
               "Via: SIP/2.0/UDP 192.0.2.10:5060;rport=5060;branch=z9hG4bK74bf9;received=203.0.113.7\r\n"
               "From: <sip:alice@pbx.example.net>;tag=9fxced76sl\r\n"
               "To: <sip:bob@pbx.example.net>\r\n"
               "Call-ID: 3848276298220188511@192.0.2.10\r\n"
               "CSeq: 1 INVITE\r\n"
               "Server: PBX 4.2\r\n",
               ""),
      withBody("SIP/2.0 180 Ringing\r\n" + dialog +
               "Require: 100rel\r\n"
               "RSeq: 1\r\n"
               "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, PRACK\r\n",
               ""),
      withBody("SIP/2.0 200 OK\r\n" + dialog +
               "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, PRACK\r\n"
               "Supported: replaces, timer\r\n"
               "Server: PBX 4.2\r\n"
               "Content-Type: application/sdp\r\n",
               kSdp),
  };
}

// The valid RFC 4475 messages libosip2 also takes. The repository carries
// them (tests/data): a missing index ends the benchmark.
std::vector<std::string> tortureMessages() {
  std::vector<std::string> out;
  const std::filesystem::path dir = QX_TORTURE_DIR;
  std::ifstream index(dir / "INDEX.tsv");
  if (!index) {
    std::fprintf(stderr, "bench_sip: no torture messages at %s (INDEX.tsv missing)\n", dir.c_str());
    std::exit(1);
  }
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

// What a phone reads of a call's messages, with our parser: each read
// hands back the value as the call code uses it.
size_t sum(const std::vector<std::string>& values) {
  size_t n = 0;
  for (const std::string& v : values) n += v.size();
  return n;
}

size_t entries(const halvek::CSIPMessage& m, std::string_view name) {
  return sum(halvek::splitHeaderList(m.getAllHeaderValues(name)));
}

size_t uris(const halvek::CSIPMessage& m, std::string_view name) {
  size_t n = 0;
  for (const std::string& entry : halvek::splitHeaderList(m.getAllHeaderValues(name))) {
    n += halvek::angleOrWhole(entry).size();
  }
  return n;
}

size_t number(const std::string& value) { return std::strtoul(value.c_str(), nullptr, 10); }

size_t ourReads(const std::string& wire) {
  const auto m = halvek::CSIPMessage::fromDatagram(wire);
  if (!m) return 0;
  size_t n = static_cast<size_t>(m->getMessageType()) + static_cast<size_t>(m->getStatusCode());
  n += m->getRequestUri().size();
  n += entries(*m, "Via");
  n += m->getBranch().size() + m->getReceived().size();
  n += uris(*m, "Record-Route") + uris(*m, "Route") + uris(*m, "Contact");
  n += halvek::angleOrWhole(m->getHeader(halvek::SIP_HEADER_FROM)).size() + m->getFromTag().size();
  n += m->getToUri().size() + m->getToTag().size();
  n += m->getHeader(halvek::SIP_HEADER_CONTENT_TYPE).size();
  n += number(m->getHeader(halvek::SIP_HEADER_CONTENT_LENGTH));
  n += number(m->getHeader(halvek::SIP_HEADER_EXPIRES));
  n += entries(*m, "Allow") + entries(*m, "Supported") + entries(*m, "Require");
  n += m->getCSeqNumber() + m->getCSeqMethod().size();
  n += m->getCallId().size();
  n += m->getBody().size();
  return n;
}

// The same reads on libosip2's parse.
size_t length(const char* s) { return s == nullptr ? 0 : std::strlen(s); }

size_t uriLength(const osip_uri_t* uri) {
  if (uri == nullptr) return 0;
  return length(uri->scheme) + length(uri->username) + length(uri->host) + length(uri->port);
}

template <typename T, typename Read>
size_t forList(const osip_list_t* list, Read read) {
  size_t n = 0;
  for (int i = 0; i < osip_list_size(list); ++i) n += read(static_cast<const T*>(osip_list_get(list, i)));
  return n;
}

size_t paramLength(const osip_list_t* params, char* name) {
  osip_generic_param_t* p = nullptr;
  if (osip_uri_param_get_byname(const_cast<osip_list_t*>(params), name, &p) < 0 || p == nullptr) return 0;
  return length(p->gvalue);
}

// Tokens of every header of that name (libosip2 keeps these unsplit).
size_t tokens(osip_message_t* sip, const char* name) {
  size_t n = 0;
  osip_header_t* h = nullptr;
  for (int pos = 0; (pos = osip_message_header_get_byname(sip, name, pos, &h)) >= 0; ++pos) {
    const char* v = h->hvalue;
    while (v != nullptr && *v != '\0') {
      v += std::strspn(v, ", \t");
      const size_t token = std::strcspn(v, ", \t");
      n += token;
      v += token;
    }
  }
  return n;
}

char kReceived[] = "received";

size_t osipReads(const std::string& wire) {
  osip_message_t* sip = nullptr;
  if (osip_message_init(&sip) != 0) return 0;
  size_t n = 0;
  if (osip_message_parse(sip, wire.data(), wire.size()) == 0) {
    n += length(sip->sip_method) + static_cast<size_t>(sip->status_code);
    n += uriLength(sip->req_uri);
    n += forList<osip_via_t>(&sip->vias, [](const osip_via_t* v) {
      return length(v->protocol) + length(v->host) + length(v->port);
    });
    osip_via_t* top = nullptr;
    if (osip_message_get_via(sip, 0, &top) >= 0 && top != nullptr) {
      n += paramLength(&top->via_params, kBranch) + paramLength(&top->via_params, kReceived);
    }
    const auto route = [](const osip_route_t* r) { return uriLength(r->url); };
    n += forList<osip_route_t>(&sip->record_routes, route) + forList<osip_route_t>(&sip->routes, route);
    n += forList<osip_contact_t>(&sip->contacts, route);
    if (sip->from != nullptr) n += uriLength(sip->from->url) + paramLength(&sip->from->gen_params, kTag);
    if (sip->to != nullptr) n += uriLength(sip->to->url) + paramLength(&sip->to->gen_params, kTag);
    if (sip->content_type != nullptr) n += length(sip->content_type->type) + length(sip->content_type->subtype);
    if (sip->content_length != nullptr && sip->content_length->value != nullptr) {
      n += std::strtoul(sip->content_length->value, nullptr, 10);
    }
    osip_header_t* expires = nullptr;
    if (osip_message_get_expires(sip, 0, &expires) >= 0 && expires != nullptr && expires->hvalue != nullptr) {
      n += std::strtoul(expires->hvalue, nullptr, 10);
    }
    n += forList<osip_allow_t>(&sip->allows, [](const osip_allow_t* a) { return length(a->value); });
    n += tokens(sip, "supported") + tokens(sip, "require");
    if (sip->cseq != nullptr && sip->cseq->number != nullptr) {
      n += std::strtoul(sip->cseq->number, nullptr, 10) + length(sip->cseq->method);
    }
    if (sip->call_id != nullptr) n += length(sip->call_id->number) + length(sip->call_id->host);
    osip_body_t* body = nullptr;
    if (osip_message_get_body(sip, 0, &body) >= 0 && body != nullptr) n += body->length;
  }
  osip_message_free(sip);
  return n;
}

template <size_t (*Reads)(const std::string&)>
void runOver(benchmark::State& state, const std::vector<std::string>& messages) {
  initOsip();
  if (messages.empty()) {
    state.SkipWithError("no messages (test data absent)");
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

const std::vector<std::string>& call() {
  static const std::vector<std::string> m = callMessages();
  return m;
}

const std::vector<std::string>& torture() {
  static const std::vector<std::string> m = [] {
    initOsip();
    return tortureMessages();
  }();
  return m;
}

void BM_SipReadCall(benchmark::State& state) { runOver<ourReads>(state, call()); }
void BM_OsipReadCall(benchmark::State& state) { runOver<osipReads>(state, call()); }
void BM_SipReadTorture(benchmark::State& state) { runOver<ourReads>(state, torture()); }
void BM_OsipReadTorture(benchmark::State& state) { runOver<osipReads>(state, torture()); }
BENCHMARK(BM_SipReadCall);
BENCHMARK(BM_OsipReadCall);
BENCHMARK(BM_SipReadTorture);
BENCHMARK(BM_OsipReadTorture);

}  // namespace

int main(int argc, char** argv) {
  return qxbench::runWithRatios(
      argc, argv, {{"BM_SipReadCall", "BM_OsipReadCall"}, {"BM_SipReadTorture", "BM_OsipReadTorture"}});
}
