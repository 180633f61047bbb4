#pragma once
// ITU-T G.711 A-law and u-law, one sample at a time, plus block helpers for
// the codec states. Integer only; no state.
#include <cstddef>
#include <cstdint>

namespace tesmar {

uint8_t linearToAlaw(int16_t sample);
int16_t alawToLinear(uint8_t code);
uint8_t linearToUlaw(int16_t sample);
// Standard sign: a code with the top bit set is positive.
int16_t ulawToLinear(uint8_t code);

// count samples in, count codes out (and back).
void alawEncode(const int16_t* samples, size_t count, uint8_t* codes);
void alawDecode(const uint8_t* codes, size_t count, int16_t* samples);
void ulawEncode(const int16_t* samples, size_t count, uint8_t* codes);
void ulawDecode(const uint8_t* codes, size_t count, int16_t* samples);

}  // namespace tesmar
