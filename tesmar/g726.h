#pragma once
// ITU-T G.726 ADPCM at 40, 32, 24 and 16 kbit/s (5, 4, 3 or 2 bits per
// code), one sample at a time or a block at once, with the RFC 3551 packing of the G726-xx
// payloads. Integer only; nothing is allocated after a state is made.
#include <cstddef>
#include <cstdint>

namespace tesmar {

// One direction of one codec: the encoder and the decoder each keep their
// own. The names are those of the standard.
struct G726State {
  int32_t yl = 34816;
  int32_t yu = 544;
  int32_t dms = 0;
  int32_t dml = 0;
  int32_t ap = 0;
  int32_t a[2] = {0, 0};
  int32_t b[6] = {0, 0, 0, 0, 0, 0};
  int32_t pk[2] = {0, 0};
  int16_t dq[6] = {32, 32, 32, 32, 32, 32};
  int16_t sr[2] = {32, 32};
  int32_t td = 0;

  void reset() { *this = G726State(); }
};

// bits is 2, 3, 4 or 5; any other value gives 0 and leaves the state.
// Returns the code (0 .. 2^bits - 1).
int g726Encode(G726State& state, int16_t sample, int bits);
// Returns the decoded sample, saturated to the 16-bit range at every rate.
int16_t g726Decode(G726State& state, int code, int bits);
// The same over count samples, one code per byte, as fast as a frame can go.
// Return count, or 0 (state untouched) for a bad bits.
size_t g726EncodeBlock(G726State& state, const int16_t* samples, size_t count, int bits, uint8_t* codes);
size_t g726DecodeBlock(G726State& state, const uint8_t* codes, size_t count, int bits, int16_t* samples);

// Bytes that count codes of bits each take when packed (whole groups are
// not required; a partial last byte counts).
size_t g726PackedBytes(size_t count, int bits);
// Packs count codes, least significant bits first (RFC 3551); returns the
// bytes written. out must hold g726PackedBytes(count, bits).
size_t g726Pack(const uint8_t* codes, size_t count, int bits, uint8_t* out);
// Unpacks bytes into codes: every whole code the bytes hold, at most
// capacity; returns the codes written.
size_t g726Unpack(const uint8_t* bytes, size_t length, int bits, uint8_t* codes, size_t capacity);

}  // namespace tesmar
