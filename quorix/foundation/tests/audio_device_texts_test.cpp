// What the device lists show: descriptions on a sound server (its default
// entry in the user's words, with the device it plays on), names elsewhere.
#include "quorix/foundation/audio_device_texts.h"

#include <gtest/gtest.h>

namespace quorix::foundation {
namespace {

TEST(AudioDeviceTexts, DescriptionsOnAServerNamesElsewhere) {
  const std::vector<qx::AudioDeviceInfo> devices = {{"default", "Default output (Laptop Speakers)", "Laptop Speakers"},
                                                    {"alsa_output.pci", "Laptop Speakers", ""},
                                                    {"bluez_sink.A", "Headset", ""},
                                                    {"bluez_sink.B", "Headset", ""},
                                                    {"odd", "", ""}};
  struct Case {
    bool byDescription;
    const char* serverDefault;
    std::vector<std::string> texts;
  } cases[] = {
      {true, "", {"Default output (Laptop Speakers)", "Laptop Speakers", "Headset (bluez_sink.A)", "Headset (bluez_sink.B)", "odd"}},
      {true, "Standardausgabe",
       {"Standardausgabe (Laptop Speakers)", "Laptop Speakers", "Headset (bluez_sink.A)", "Headset (bluez_sink.B)", "odd"}},
      {false, "Standardausgabe", {"default", "alsa_output.pci", "bluez_sink.A", "bluez_sink.B", "odd"}},
  };
  for (const Case& c : cases) EXPECT_EQ(AudioDeviceTexts(devices, c.byDescription, c.serverDefault), c.texts);
  // A default entry whose device is not known reads the caption alone.
  EXPECT_EQ(AudioDeviceTexts({{"default", "", ""}}, true, "Default input"), (std::vector<std::string>{"Default input"}));
  EXPECT_TRUE(ListsDevicesByDescription(qx::AudioBackend::Pulse));
  EXPECT_FALSE(ListsDevicesByDescription(qx::AudioBackend::Alsa));
  EXPECT_FALSE(ListsDevicesByDescription(qx::AudioBackend::Virtual));
}

}  // namespace
}  // namespace quorix::foundation
