// One end of a call for the two-process tests: loads its own libtesmar.so
// and runs one media session, driven by line commands on stdin.
//
//   offer <ranking>              -> SDP <our offer>
//   answer <ranking> <offer>     -> SDP <our answer>
//   remote <answer>              -> OK | ERR ...   (the answer to our offer)
//   unhold | hold                -> OK | ERR ...
//   dtmf <digit>                 -> OK | ERR ...   (automatic: events or tones)
//   codec                        -> CODEC <kv id>
//   quit                         -> BYE, then the process ends
//
// Rankings are KV ids separated by commas. SDP texts travel on one line
// with "\r\n" written as "|". A telephone event from the far end prints
// "DTMF <digit>" whenever it arrives. The environment picks the sound card.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "bindings/library_exports.h"

namespace {

std::mutex g_out;

void say(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_out);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Runs on the library's media thread.
void onDigit(void*, char digit, bool) { say(std::string("DTMF ") + digit); }

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string encodeSdp(const std::string& sdp) { return replaceAll(sdp, "\r\n", "|"); }
std::string decodeSdp(const std::string& line) { return replaceAll(line, "|", "\r\n"); }
std::string rankingText(const std::string& token) { return replaceAll(token, ",", " "); }

class Call {
 public:
  explicit Call(qx::TesmarExports& lib) : m_lib(lib) {}
  ~Call() { end(); }

  void end() {
    if (m_session != nullptr) m_lib.rtpDeleteSessionManager(m_session);
    m_session = nullptr;
  }

  // A fresh session on 127.0.0.1 and the library's audio port.
  bool start(const std::string& ranking, std::string* error) {
    end();
    m_session = m_lib.rtpCreateSessionManager(this, rankingText(ranking).c_str(), "", true);
    if (m_session == nullptr) return fail("no session", error);
    const std::string portText = m_lib.rtpGetLocalRTPPort();
    int port = 0;
    try {
      port = std::stoi(portText);
    } catch (...) {
      return fail("bad local port '" + portText + "'", error);
    }
    if (port <= 0 || port > 65535) return fail("bad local port '" + portText + "'", error);
    if (!m_lib.rtpSetSessionManagerAddrAndPort(m_session, "127.0.0.1", static_cast<uint16_t>(port), 0)) {
      return fail("address refused", error);
    }
    return true;
  }

  void* session() const { return m_session; }

 private:
  static bool fail(const std::string& why, std::string* error) {
    *error = why;
    return false;
  }

  qx::TesmarExports& m_lib;
  void* m_session = nullptr;
};

std::string okOr(bool ok, const char* what) { return ok ? "OK" : std::string("ERR ") + what; }

}  // namespace

int main() {
  qx::Library<qx::TesmarExports> lib;
  std::string error;
  if (!lib.load(QX_TESMAR_PATH, &error)) {
    say("ERR load " + error);
    return 1;
  }
  lib.sipSetDTMFCallback(onDigit);
  say("READY");

  int cseq = 1;
  {
    Call call(lib);
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string command;
      in >> command;
      std::string error;
      if (command == "offer") {
        std::string ranking;
        in >> ranking;
        if (!call.start(ranking, &error)) {
          say("ERR " + error);
          continue;
        }
        const char* offer = lib.rtpGetSDPPacket(call.session(), nullptr, cseq++);
        say(offer != nullptr && *offer != '\0' ? "SDP " + encodeSdp(offer) : "ERR no offer");
      } else if (command == "answer") {
        std::string ranking, remote;
        in >> ranking;
        std::getline(in >> std::ws, remote);
        if (!call.start(ranking, &error)) {
          say("ERR " + error);
          continue;
        }
        const char* answer = lib.rtpGetSDPPacket(call.session(), decodeSdp(remote).c_str(), cseq++);
        say(answer != nullptr && *answer != '\0' ? "SDP " + encodeSdp(answer) : "ERR no answer");
      } else if (command == "remote") {
        std::string remote;
        std::getline(in >> std::ws, remote);
        if (call.session() == nullptr) {
          say("ERR no session");
          continue;
        }
        // Reading the answer to our offer yields no text of ours.
        const char* reply = lib.rtpGetSDPPacket(call.session(), decodeSdp(remote).c_str(), cseq++);
        say(reply == nullptr ? "OK" : "ERR unexpected text " + encodeSdp(reply));
      } else if (command == "hold" || command == "unhold") {
        say(okOr(lib.rtpSetSessionHoldStatus(call.session(), command == "hold", nullptr, 0), "hold refused"));
      } else if (command == "dtmf") {
        std::string digit;
        in >> digit;
        say(okOr(digit.size() == 1 && lib.rtpSendDTMF(call.session(), digit[0], true, false, false),
                 "dtmf refused"));
      } else if (command == "codec") {
        say("CODEC " + std::to_string(lib.rtpGetAudioKVCodecID(call.session())));
      } else if (command == "quit") {
        break;
      } else {
        say("ERR unknown command '" + command + "'");
      }
    }
  }
  lib.sipSetDTMFCallback(nullptr);
  lib.unload();
  say("BYE");
  return 0;
}
