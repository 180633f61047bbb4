#pragma once
// The message that carries a clicked link (sip:, tel:, callto: and the
// others the program handles) from the link helper to the running phone:
// the queue's name, the 257-byte message, and how a link becomes one.
#include <cstdint>
#include <string>

namespace quorix::foundation {

inline constexpr const char* kProtocolQueueName = "KESTRO-886B74E60885400DB7D779C9EB1B2E9A";
inline constexpr size_t kProtocolMessageSize = 257;
enum TProtocolCommand : uint8_t { pcMakeCall = 0, pcHangUp = 1, pcMute = 2 };

// The queue of an instance: numbered instances add "_n".
std::string ProtocolQueueName(int phoneId);
// A command byte and the text, length-prefixed, cut to 255 bytes.
std::string ProtocolMessage(uint8_t command, const std::string& text);
// The mute switch's text: 1 on, 0 off, -1 not a switch ("1"/"ON",
// "0"/"OFF", any case).
int ParseMuteSwitch(const std::string& text);

// A link of one of the program's schemes as a command and its text: calls
// dial the address (a sip: address without its scheme and headers,
// others as the number), "hangup:" ends the selected call, "mute:on" switches the
// microphone. False for a link of another scheme.
bool LinkToProtocolCommand(const std::string& link, uint8_t* command, std::string* text);

}  // namespace quorix::foundation
