#include "quorix/foundation/protocol_links.h"

#include <cstring>

#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/ipc_queue.h"

namespace quorix::foundation {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; a broken escape stays as it is. Control characters
// never reach the phone.
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      c = char(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    }
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
  }
  return out;
}

std::string WithoutSlashes(std::string rest) {
  while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  // A desktop may hand "callto://123/".
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  return rest;
}

}  // namespace

std::string ProtocolQueueName(int phoneId) {
  std::string name = kProtocolQueueName;
  if (phoneId != 0) name += "_" + std::to_string(phoneId);
  return name;
}

std::string ProtocolMessage(uint8_t command, const std::string& text) {
  std::string message(kProtocolMessageSize, '\0');
  message[0] = char(command);
  PutPackedText(reinterpret_cast<uint8_t*>(message.data() + 1), kProtocolMessageSize - 1, text);
  return message;
}

int ParseMuteSwitch(const std::string& text) {
  const std::string upper = UpperAscii(TrimText(text));
  if (upper == "1" || upper == "ON") return 1;
  if (upper == "0" || upper == "OFF") return 0;
  return -1;
}

bool LinkToProtocolCommand(const std::string& link, uint8_t* command, std::string* text) {
  const size_t colon = link.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  const std::string scheme = LowerAscii(link.substr(0, colon));
  std::string rest = link.substr(colon + 1);
  if (scheme == "hangup") {
    *command = pcHangUp;
    text->clear();
    return true;
  }
  if (scheme == "mute") {
    *command = pcMute;
    *text = PercentDecode(WithoutSlashes(rest));
    return true;
  }
  if (scheme == "sip" || scheme == "sip2") {
    // Headers and a body in a link are not the user's to send; the address
    // is dialed as the user would type it (the phone's rules then apply).
    rest = rest.substr(0, rest.find('?'));
    *command = pcMakeCall;
    *text = PercentDecode(WithoutSlashes(rest));
    return true;
  }
  if (scheme == "tel" || scheme == "callto" || scheme == "callto2" || scheme == "zorvan") {
    rest = WithoutSlashes(rest.substr(0, rest.find_first_of("?;")));
    *command = pcMakeCall;
    *text = TrimText(PercentDecode(rest));
    return true;
  }
  return false;
}

}  // namespace quorix::foundation
