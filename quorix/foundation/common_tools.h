#pragma once
// Program-wide helpers: texts of phone numbers and caller information,
// colours, durations, the WAV header writer, GUID texts, the small mode maps,
// the dialing rules' place in the store, and starting other programs.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quorix/foundation/byte_stream.h"
#include "quorix/foundation/my_registry.h"

namespace quorix::foundation {

// Texts and numbers.
// The pieces between separators, in order; empty pieces skipped.
std::vector<std::string> SplitText(const std::string& text, char separator);
// Lines ended by CR LF, LF or CR; no empty last line for a final break.
std::vector<std::string> SplitLines(const std::string& text);
// The trimmed text; when open occurs, the part after its first occurrence up
// to the last close in that part (to the end without one).
std::string TextBetween(const std::string& text, char open, char close);
std::string QuoteValue(const std::string& text);
// The text between a leading double quote and a closing one that ends the
// text; anything else unchanged.
std::string UnquoteValue(const std::string& text);
std::string IfThenStr(bool flag, const std::string& first, const std::string& second);
// 1-based position of the first / last occurrence; 0 when absent.
int CharPos(const std::string& text, char c);
int LastCharPos(const std::string& text, char c);
bool IntToBool(int64_t value);
bool IsAllDigits(const std::string& text);  // true for the empty text
std::string TrimText(const std::string& text);  // blanks and control characters
std::string UpperAscii(std::string text);       // ASCII letters only
std::string LowerAscii(std::string text);       // ASCII letters only
// UTF-8 text cut to at most maxBytes, never inside a character.
std::string CutUtf8(const std::string& text, size_t maxBytes);
// Text from outside (a caller's name, a peer's header) as it may be shown
// on one line: control characters (C0, DEL, C1) and the direction
// embeddings, overrides and isolates, which would turn the text around the
// caller's address, become blanks, one for each.
std::string ScreenSafeText(const std::string& text);
// The same characters, and bytes that are no UTF-8, written as escapes
// for the log ("\x1B", "\u202E"); a tab stays, and a line end (LF or
// CR LF) stays one, as LF. The result holds no byte below 0x20 but tab and
// LF, so a terminal showing the log runs nothing.
std::string LogSafeText(const std::string& text);

// Phone numbers and caller information.
bool IsDialChar(char c);
std::string CleanPhoneNumber(const std::string& text, bool cutAtAt);
std::string FilterDialString(const std::string& text, bool numericOnly);
std::string FilterDialChars(const std::string& text);
// A target from outside (a link) that the phone dials as it stands: at most
// one "@", with something to dial before it; an address with "@" only of
// dial characters, and when the host is kept (not stripped before
// dialling) a host name or IPv4 address after it. A number without "@"
// needs something to dial and may hold separators (blanks, brackets).
bool IsDialableAddress(const std::string& text, bool keepHost, bool numericOnly);
struct TCallerInfo {
  std::string name, address, whole;
};
// "Name (address)" splits at the " (" of the closing bracket, so a name may
// hold brackets; without " (" the whole text is the address. With skipUri
// the address is cut at "@".
TCallerInfo SplitCallerInfo(const std::string& text, bool skipUri);
std::string StripHostPart(const std::string& text);
std::string TextInParentheses(const std::string& text);
std::string StripUriHost(const std::string& text);
std::string StripHashDigitPrefix(const std::string& text);

// Colours hold red in the low byte, then green, then blue.
using TColor = uint32_t;
TColor HexToColor(const std::string& text);
std::string ColorToHex(TColor color);
// "0x" and lower-case hex digits, for ids and handles in the log.
std::string HexText(uint64_t value);

// Durations and dates (days since 1899-12-30, as the store keeps them).
std::string FormatDuration(int64_t seconds);
double SecondsToDays(double seconds);
inline constexpr TDateTime kEmptyDateTime = 1.0;
TDateTime NullDate();
TDateTime NowDateTime();  // local time
bool IsToday(TDateTime value);
// The time from since to until in whole milliseconds (rounded).
int64_t MillisecondsBetween(TDateTime since, TDateTime until);

// Identifiers.
using TGuid = std::array<uint8_t, 16>;
TGuid NewGuid();  // random (version 4)
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
std::string GuidToString(const TGuid& guid);
inline constexpr size_t kGuidTextLength = 38;
// The same text into out (no terminator), without an allocation.
void GuidToChars(const TGuid& guid, char (&out)[kGuidTextLength]);
std::string NewGuidString();
// The program-wide counter: 1 first, then each call one more.
int32_t NextSerialNumber();
std::string Md5HexOfBuffer(const void* data, size_t len);

// The 44-byte header (PCM, mono, 8000 Hz, 16 bits) and then the samples at
// the target's position; true when the target is not empty afterwards.
bool WriteWaveFile(const TMemoryStream* pcm, TMemoryStream* target);

// Mode maps.
int StrToDtmfMode(const std::string& text);  // "inband" 1, "outband" 2, else 0 (trimmed, any case)
std::string DtmfModeToStr(int mode);         // 1 "inband", 2 "outband", else "auto"
// "hangup" 1, "dial" 2, else 0: lower-cased, not trimmed.
int StrToDialingTimeOutMode(const std::string& text);
std::string DialingTimeOutModeToStr(int mode);  // 1 "HangUp", 2 "Dial", else "NoAction"

// Dialing rules as the binary value NewDialingRules of \System\.
inline constexpr int32_t kDialingRulesTag = 4352;
void LoadDialingRulesStream(TMyRegistry& store, TMemoryStream& stream);
void SaveDialingRulesStream(TMyRegistry& store, TMemoryStream& stream);

// Rectangles as the windows place them.
struct TRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
};
void AlignRectInRect(int mode, const TRect& outer, TRect& inner, const TRect& offsets);

// Other programs are started with an argument list, never through a shell.
// The working folder defaults to the program's folder. With wait the call
// returns when the program has ended; onWait runs about every 50 ms while it
// runs and may set its flag to end the program. Returns the process id, 0
// when the program could not start.
using TOnWait = std::function<void(int64_t pid, bool& terminate)>;
int64_t RunProcess(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& workingFolder, bool wait, const TOnWait& onWait = {});
// Starts a program that stays this process's child, in its own session,
// without waiting, so the program can tell who started it (a detached start
// hands it to the system at once). Returns its process id, 0 when it did not
// start. It inherits only the standard input, output and error. The child
// is never waited for: it ends as a zombie until this
// process ends, which is what its starters do next.
int64_t StartChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                          const std::string& workingFolder);
// The build's version "a.b.c.d" for the running program (an empty name or
// its own path); "<NA>" for any other file: Linux files carry no version.
std::string GetFileVersionString(const std::string& fileName);
// Processes pending events of the current thread for the given time.
void WaitWithMessages(int64_t ms);

}  // namespace quorix::foundation
