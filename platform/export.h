#pragma once
// Symbols of the platform library that other modules may use.
#define QX_PLATFORM_API __attribute__((visibility("default")))
