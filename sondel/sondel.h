#pragma once
// Public C interface of libsondel.so, the audio device library.
//
// Audio is signed 16-bit native-order mono at 8000 Hz, in packets of the
// sample length (320 bytes = 20 ms unless changed). Loading the library
// starts its threads; the devices open with the first audio line and close
// with the last. Every function may be called from any thread; handles
// that did not come from this library are refused without effect.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SONDEL_API __attribute__((visibility("default")))

// Called once a counted playback has played its last packet; reason is 0.
// It runs on the library's mixer thread, outside the library's locks.
typedef void (*SondelPlaybackDoneCallback)(void* user, uint32_t reason);
// The two peaks (0..32768) and the user value, at the registered interval.
// Runs on the audio thread: return quickly.
typedef void (*SondelAudioLevelsCallback)(int32_t inputPeak, int32_t outputPeak, uintptr_t user);
// Every mixer round: the microphone plus the speaker mix, one packet. Runs
// on the mixer thread under the library's locks: copy and return.
typedef void (*SondelAudioRecordCallback)(const unsigned char* data, uint32_t len);

// After a mixer round that gave the lines packets to send, once for all of
// them: a consumer that sleeps in between (the media library's worker)
// wakes to fetch them. Runs on the mixer thread outside the library's
// locks: return quickly.
typedef void (*SondelLineDataCallback)(void* user);

// Turns the levels callback off when given as its interval.
#define SONDEL_LEVELS_CALLBACK_OFF UINT32_C(0xFFFFFFFF)

// ---- Audio lines: one per call's audio stream, 99 at most. ----
// A new line; null when 99 exist.
SONDEL_API void* sipAudioCreateLine(void);
SONDEL_API bool sipAudioDeleteLine(void* line);
// Hold: the line's queues are emptied and it sends silence.
SONDEL_API void sipAudioSetLineMute(void* line, bool mute);
// One received packet for the speaker; false when muted or len is not
// exactly one packet.
SONDEL_API bool sipAudioSetLineData(void* line, const unsigned char* data, uint32_t len);
// The next packet to send; *len is the buffer's size on entry and the
// packet's on return. False when *len is short or nothing is queued.
SONDEL_API bool sipAudioGetLineData(void* line, unsigned char* data, uint32_t* len);
// Plays a sound into the line: micPercent of it is mixed into what the
// line sends, speakerPercent into what the speaker plays (0..100; other
// values keep the current ones). repeat 0 loops; otherwise the sound
// plays repeat times and then callback(user, 0) is called. A null sound
// stops the playback. False for a muted line.
SONDEL_API bool sipAudioSetPlaybackBuffer(void* line, void* user, const unsigned char* sound,
                                          uint32_t len, int32_t micPercent,
                                          int32_t speakerPercent, int32_t repeat,
                                          SondelPlaybackDoneCallback callback);
// The sound sent while the line is muted, looped; null clears it.
SONDEL_API bool sipAudioSetOnHoldBuffer(void* line, const unsigned char* sound, uint32_t len);
SONDEL_API bool sipAudioGetOnHoldPacket(void* line, unsigned char* data, uint32_t* len);
// Detached lines take no microphone and are left out of the speaker mix.
SONDEL_API bool sipAudioSetLineDetach(void* line, bool detach);
// The line's data-ready event (opaque, for use inside the library).
SONDEL_API void* sipAudioGetLineDataReadyEvent(void* line);
// Null switches it off; returns once a running call has finished.
SONDEL_API void sipAudioSetLineDataCallback(SondelLineDataCallback callback, void* user);
// Called at the start of every mixer round that runs, before the lines'
// received packets are taken: a consumer that receives for the lines (the
// media library) hands them what arrived, which plays in this round, and
// need not wake for each packet. Runs on the mixer thread outside the
// library's locks: return quickly. Null switches it off; returns once a
// running call has finished.
SONDEL_API void sipAudioSetLineRoundCallback(SondelLineDataCallback callback, void* user);

// ---- Devices: indices into the platform's device lists, 0 = default. ----
// filter switches the microphone's DC-removal and high-pass filter on or
// off (it is on from the start); it works while the echo canceller is off.
SONDEL_API bool sipAudioSetInputAudioDeviceID(uint32_t id, bool filter);
SONDEL_API bool sipAudioSetOutputAudioDeviceID(uint32_t id);
// The ring device; it plays the speaker mix only while enable is set.
SONDEL_API bool sipAudioSetSecondaryOutputAudioDeviceID(uint32_t id, bool enable);
SONDEL_API uint32_t sipAudioGetInputAudioDeviceID(void);
SONDEL_API uint32_t sipAudioGetOutputAudioDeviceID(void);
SONDEL_API uint32_t sipAudioGetSecondaryOutputAudioDeviceID(void);
// Bytes per packet (even, 2..16000); refused while lines exist.
SONDEL_API bool sipAudioSetSampleLength(uint32_t len);
SONDEL_API uint32_t sipAudioGetSampleLength(void);
SONDEL_API uint32_t sipAudioGetBufferSize(void);
SONDEL_API bool sipAudioStartInputDevice(void);
SONDEL_API bool sipAudioStopInputDevice(void);
// The ring device, then the speaker; the result is the speaker's.
SONDEL_API bool sipAudioStartOutputDevice(void);
SONDEL_API bool sipAudioStopOutputDevice(void);
// Opaque events set for each recorded and each written packet.
SONDEL_API void* sipAudioGetSystemDataReadyEventHandle(void);
SONDEL_API void* sipAudioGetSystemDataNeededEventHandle(void);
// The next recorded packet. A short *len is set to the sample length and
// false returned; with nothing recorded *len becomes 0.
SONDEL_API bool sipAudioGetInputDeviceData(unsigned char* data, uint32_t* len);
// One packet for the speaker (and the ring device when enabled); false
// when the speaker is not running or len is below the sample length.
SONDEL_API bool sipAudioSetOutputDeviceData(const unsigned char* data, uint32_t len);

// ---- Echo canceller and output look-ahead. ----
// deviceId is not used; noiseFloorDb is the canceller's noise floor.
SONDEL_API bool sipAudioSetAEC(uint32_t deviceId, bool on, int32_t noiseFloorDb);
// Echo suppression while the canceller adapts, in 1/1000.
SONDEL_API void sipAudioSetAECSuppression(int32_t permille);
// Packets the outputs keep queued; at least 4.
SONDEL_API bool sipAudioSetMinLookAhead(uint32_t packets);

// ---- Levels and recording. ----
// Percent 0..200 per direction; other values keep that level.
SONDEL_API void sipSetAudioDeviceLevels(int32_t inputPercent, int32_t outputPercent);
// Null pointers are skipped.
SONDEL_API void sipGetAudioDeviceLevels(int32_t* inputPercent, int32_t* outputPercent);
// The level meters of the recorded and the played packets, 0..32768: the
// loudest packet shows at once, is held for 200 ms and falls to 0 within
// 200 ms more, so a reader every 200 ms or faster misses no packet. A
// device's meter reads 0 while it is stopped.
SONDEL_API void sipGetAudioLevels(int32_t* inputPeak, int32_t* outputPeak);
// Null callback or SONDEL_LEVELS_CALLBACK_OFF switches it off; a new one is
// called at the next recorded packet, with the meters' readings.
SONDEL_API void sipSetAudioLevelsCallback(SondelAudioLevelsCallback callback, uint32_t intervalMs,
                                          uintptr_t user);
// Null switches recording off; returns once a running call has finished.
SONDEL_API void sipSetAudioRecordCallback(SondelAudioRecordCallback callback);
SONDEL_API SondelAudioRecordCallback sipGetAudioRecordCallback(void);

#ifdef __cplusplus
}
#endif
