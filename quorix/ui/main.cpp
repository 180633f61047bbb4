#include <cstdlib>

#include "quorix/ui/startup.h"

int main(int argc, char** argv) {
  // The desktop's sound server treats the program's streams as a phone's
  // (ducking music, routing to a headset), unless the user says otherwise.
  setenv("PULSE_PROP_media.role", "phone", 0);
  setenv("PIPEWIRE_PROPS", "{ media.role = \"Phone\" }", 0);
  return quorix::ui::RunProgram(argc, argv);
}
