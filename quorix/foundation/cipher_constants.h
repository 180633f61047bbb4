#pragma once
// The constant tables of the store cipher. They are part of the file format:
// every enciphered file ever written depends on them, so they never change.
#include <cstdint>

namespace quorix::foundation {

// Multipliers of the round functions.
inline constexpr uint32_t kCipherMul[16] = {3,  5,  7,  11, 13, 17, 19, 23,
                                            29, 31, 37, 41, 43, 47, 53, 59};

// Moduli of the round functions: the sixteen largest primes below 2^31.
inline constexpr uint32_t kCipherMod[16] = {
    0x7FFFFFFF, 0x7FFFFFED, 0x7FFFFFC3, 0x7FFFFFBB, 0x7FFFFFAB, 0x7FFFFF9D,
    0x7FFFFF97, 0x7FFFFF69, 0x7FFFFF61, 0x7FFFFF55, 0x7FFFFF1F, 0x7FFFFF07,
    0x7FFFFED9, 0x7FFFFEBB, 0x7FFFFE85, 0x7FFFFE71};

// Mixed into the congruential addend of the key schedule.
inline constexpr uint32_t kCipherKeyMask = 0x5A3C96E1;

}  // namespace quorix::foundation
