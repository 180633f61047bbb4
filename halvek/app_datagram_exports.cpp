// Application datagrams: not built yet.
#include "halvek/halvek.h"

extern "C" {

// ---- Application datagrams ----
bool sipSetApplicationPort(uint16_t, uint32_t) { return false; }
bool sipSendApplicationMessage(const char*, uint16_t, const char*, uint32_t) { return false; }
const char* sipReadApplicationMessage(uint32_t* len) {
  if (len != nullptr) {
    *len = 0;
  }
  return "";
}

}  // extern "C"
