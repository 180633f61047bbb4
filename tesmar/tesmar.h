#pragma once
// Public C interface of libtesmar.so, the media library: one media session
// per call (SDP offer and answer, RTP audio and video), the media ports and
// STUN, and the callbacks the application may register.
//
// Every function may be called from any thread. Session functions take the
// library's session lock; an unknown or deleted session handle answers
// false, null, -1 or "" without effect. Texts returned stay valid until the
// same thread calls the same function again.
//
// Callbacks run on the library's media thread, outside the library's locks,
// so a callback may call any function of this library.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TESMAR_API __attribute__((visibility("default")))

// A 24-bit bitmap's header (40 bytes) and one palette entry: 44 bytes.
typedef struct TesmarBitmapInfo {
  uint32_t biSize;
  int32_t biWidth;
  int32_t biHeight;
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression;
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
  uint8_t bmiColors[4];
} TesmarBitmapInfo;

// Payload encryption: out and trailer arrive with their capacities in
// *outLen and *trailerLen and leave with the lengths written. The trailer
// travels as RTP padding and must stay below 255 bytes.
typedef void (*TesmarEncryptCallback)(void* user, const unsigned char* in, uint32_t inLen, unsigned char* out,
                                      uint32_t* outLen, unsigned char* trailer, uint32_t* trailerLen);
typedef void (*TesmarDecryptCallback)(void* user, const unsigned char* in, uint32_t inLen,
                                      const unsigned char* trailer, uint32_t trailerLen, unsigned char* out,
                                      uint32_t* outLen);
// A telephone event received ('0'-'9', '*', '#', 'A'-'D'); tonePlayed says
// whether it also sounds locally.
typedef void (*TesmarDTMFCallback)(void* user, char digit, bool tonePlayed);
// The call's audio, both directions mixed, in blocks of 16-bit samples.
typedef void (*TesmarLineRecordCallback)(void* user, const unsigned char* data, uint32_t len);
typedef void (*TesmarVideoRecordCallback)(void* user, TesmarBitmapInfo format, const unsigned char* bits,
                                          uint32_t len);
// A counted playback has ended; reason is 0.
typedef void (*TesmarPlaybackDoneCallback)(void* user, uint32_t reason);

// ---- Media sessions ----
// user comes back in every callback of the session. The rankings are KV
// codec ids in decimal separated by blanks, most wanted first.
TESMAR_API void* rtpCreateSessionManager(void* user, const char* audioRanking, const char* videoRanking,
                                         bool dtmfFlag);
TESMAR_API bool rtpDeleteSessionManager(void* session);
TESMAR_API bool rtpTransferMediaSession(void* source, void* target);
TESMAR_API bool rtpSetSessionManagerAddrAndPort(void* session, const char* address, uint16_t audioPort,
                                                uint16_t videoPort);
// remote null or empty: our offer. Otherwise the answer to the remote
// offer, or null after reading the remote answer to our offer.
TESMAR_API const char* rtpGetSDPPacket(void* session, const char* remote, int32_t cseq);
// The answer for the session's current state (hold included).
TESMAR_API const char* rtpGetCurrentSDPPacket(void* session, const char* remote, int32_t cseq);
// Hold with holdData (16-bit samples) sends that sound to the peer.
TESMAR_API bool rtpSetSessionHoldStatus(void* session, bool hold, const unsigned char* holdData, uint32_t len);
// automatic: RFC 2833 when the peer takes telephone events, else in-band.
TESMAR_API bool rtpSendDTMF(void* session, char digit, bool automatic, bool rfc2833, bool inband);
TESMAR_API bool rtpEnableEncryption(void* session, bool on);
TESMAR_API bool rtpSetSessionPlaybackBuffer(void* session, const unsigned char* sound, uint32_t len,
                                            int32_t micPercent, int32_t speakerPercent, int32_t repeat,
                                            TesmarPlaybackDoneCallback done);
// The negotiated audio codec's KV id, -1 before a negotiation selected one.
TESMAR_API int32_t rtpGetAudioKVCodecID(void* session);
TESMAR_API const char* rtpGetAudioCodecDesc(void* session);
TESMAR_API bool rtpSetDetachAudioLine(void* session, bool detach);
TESMAR_API bool rtpIsAudioSession(void* session);
TESMAR_API bool rtpIsVideoSession(void* session);
// Sends "png" to the peer on each stream (keeps NAT bindings open).
TESMAR_API bool rtpSendSessionPing(void* session);
TESMAR_API bool rtpSetLineRecordCallback(void* session, TesmarLineRecordCallback callback);
TESMAR_API bool rtpSetVideoRecordCallback(void* session, TesmarVideoRecordCallback callback);
TESMAR_API bool rtpSetVideoStreamData(void* session, TesmarBitmapInfo format, const unsigned char* bits,
                                      uint32_t len);
TESMAR_API bool rtpResetVideoStreamEncoder(void* session);

// ---- Library-wide callbacks and settings ----
TESMAR_API void sipSetCryptCallback(TesmarEncryptCallback encrypt, TesmarDecryptCallback decrypt);
TESMAR_API bool sipSetDTMFCallback(TesmarDTMFCallback callback);
TESMAR_API bool sipSetGlobalVideoRecordCallback(TesmarVideoRecordCallback callback);
// Bit rate given to every H.263 encoder made afterwards.
TESMAR_API bool sipSetVideoEncoderSettings(uint32_t bitRate);
// Which audio codecs work, as another process of this system found by
// setting each one up ("<KV id>:1" or "<KV id>:0" for each, separated by
// blanks): codecs are then offered by that answer instead of being set up
// here first, which loads their libraries. Codecs it does not name, and
// those this process has tried already, are unchanged. False, with nothing
// taken, for a text that is no such answer.
TESMAR_API bool rtpSetAudioCodecAvailability(const char* answer);

// ---- Video capture ----
// One camera at a time, through the platform's camera layer (V4L2, or the
// test pattern with QUORIX_VIDEO=testpattern). A capture "window" is a
// platform message-window handle that names one opened camera; it shows
// nothing and receives no messages.
//
// One captured picture: the header given to sipCreateCaptureWindow and the
// 24-bit bottom-up BGR rows of that size. Runs on the camera's capture
// thread; it must not stop or delete the capture it reports.
typedef void (*TesmarVideoCaptureCallback)(TesmarBitmapInfo format, const unsigned char* bits, uint32_t len);
// format 0 sub-QCIF 128x96, 1 QCIF 176x144, 2 CIF 352x288, 3 4CIF 704x576,
// 4 16CIF 1408x1152: fills a bottom-up 24-bit header. Any other value or a
// null info: false, info unchanged.
TESMAR_API bool sipInitBitmapInfo(int32_t format, TesmarBitmapInfo* info);
// Null switches delivery off.
TESMAR_API void sipSetVideoCaptureCallback(TesmarVideoCaptureCallback callback);
// Opens camera driverIndex (a position in sipEnumCaptureDriverNames) for
// pictures of the header's size: 24 bits, uncompressed, bottom-up (positive
// height). Null when the header, the rate (0 is refused) or the camera is
// not usable. parent is not used: nothing is shown.
TESMAR_API uintptr_t sipCreateCaptureWindow(uintptr_t parent, uint32_t driverIndex, TesmarBitmapInfo format,
                                            uint32_t framesPerSecond);
// Stops the capture unless a stop was requested, then closes the camera and
// the handle. Always true.
TESMAR_API bool sipDeleteCaptureWindow(uintptr_t window);
// True at once while a capture runs; otherwise starts this window's camera.
TESMAR_API bool sipStartVideoCapture(uintptr_t window);
// Returns after the last picture was delivered, with the camera closed: a
// window captures once. True when no capture ran.
TESMAR_API bool sipStopVideoCapture(uintptr_t window);
// The names of cameras 0 to 8, separated by tabs; "" without any.
TESMAR_API const char* sipEnumCaptureDriverNames(void);
// One camera's name; "" for no such camera.
TESMAR_API const char* sipGetCaptureDriverName(uint32_t index);

// ---- Media ports and STUN ----
// Binds both media sockets to the decimal ports ("0": any free port). The
// new sockets are bound before the old ones go: on failure nothing changes
// and the result is false.
TESMAR_API bool sipSetLocalRTPPort(const char* audioPort, const char* videoPort);
// "host", "host:port" (default 3478) or empty (no STUN); runs a discovery
// on the caller's thread (up to about 6 s when the server is silent).
TESMAR_API void rtpSetSTUNServerAddress(const char* server);
TESMAR_API const char* rtpGetLocalRTPPort(void);
TESMAR_API const char* rtpGetLocalRTPVideoPort(void);
TESMAR_API const char* rtpGetExternalRTPPort(void);
TESMAR_API const char* rtpGetExternalRTPVideoPort(void);
TESMAR_API void rtpSetTunnelServerAddressAndPort(const char* address, const char* port);

#ifdef __cplusplus
}
#endif
