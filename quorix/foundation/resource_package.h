#pragma once
// The resource package res.krs: an enciphered store holding the language
// tables, icons, pictures, country data with flags, provider templates and
// sounds. LoadPackage reads it whole into the members below and lets the
// store go. Pictures are kept as their checked PNG or JPEG bytes: decoding
// them is the user interface's work. The country flags stay in the package
// (only their names are kept): a phone shows one of them, the country list
// all, and they are read from the file when drawn.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "quorix/foundation/audio_resources.h"
#include "quorix/foundation/banners.h"
#include "quorix/foundation/ini_table.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/my_registry.h"

namespace quorix::foundation {

// Width and height of a PNG image from its header; false unless the bytes
// begin with the PNG signature and a whole IHDR chunk.
bool PngSize(const std::vector<uint8_t>& png, uint32_t* width, uint32_t* height);
// True for bytes that begin with a JPEG start-of-image marker and end with
// its end-of-image marker.
bool LooksLikeJpeg(const std::vector<uint8_t>& jpg);

struct TCountryInfo {
  std::string IsoCode;
  std::string DialCodes;
  std::map<uint32_t, std::string> Names;  // by language id
};

class TNewResources {
 public:
  static constexpr std::array<int, 3> kIconSizes{16, 32, 48};
  // What the program says before it stops when the package did not load.
  static constexpr const char* kBadResources = "Bad resources!";

  explicit TNewResources(TLanguageTexts& texts = LanguageTexts());
  ~TNewResources();
  TNewResources(const TNewResources&) = delete;
  TNewResources& operator=(const TNewResources&) = delete;

  // Reads the package (GetResourceFileName when fileName is empty) with the
  // store key setting. A missing or damaged file changes nothing and gives
  // false. settings, when given, may override the phone icon and the logos
  // (key \GUI\Graphics\). userRingWave names the user's ring tone file.
  bool LoadPackage(uint32_t currentLcid, uint32_t defaultLcid, const std::string& fileName,
                   TMyRegistry* settings = nullptr, const std::string& userRingWave = "");
  bool Loaded() const { return m_loaded; }

  // "16_phone": the icon's index in the list of its size, -1 when unknown.
  int GetIconIndex(const std::string& name) const;
  const std::vector<std::vector<uint8_t>>& Icons(int size) const;
  // First country in file order with that ISO code (any case); the outputs
  // stay unchanged when there is none.
  bool FindCountryInfo(const std::string& iso, uint32_t lcid, std::string* name,
                       std::string* dialCodes) const;

  // Log lines that match the country list with the flags of the package
  // (run after loading with the "logcountryinfo" option).
  void CheckCountryInfoXML(TMyRegistry& store);
  void CheckCountryInfoPNG(TMyRegistry& store);

  TAudioResources Audio;
  TMyBanners Banners;
  TIniTable ProviderTable;
  std::vector<TCountryInfo> Countries;
  // The flags' value names ("DE.PNG"), in package order.
  std::vector<std::string> FlagNames;
  // The named flags' PNG bytes, read from the package file in one pass; an
  // empty entry for a name it does not hold (anymore) or a broken picture.
  std::vector<std::vector<uint8_t>> FlagPictures(const std::vector<std::string>& names) const;
  std::vector<uint8_t> FlagPicture(const std::string& name) const;
  std::vector<uint8_t> RemoteVideoStopped, NoCamera;  // JPEG
  std::vector<uint8_t> Logo, About;                   // PNG
  TMemoryStream MixboardAudio;                        // Ogg Vorbis

 private:
  void LoadLanguageStrings(TMyRegistry& store, uint32_t current, uint32_t def);
  void LoadIcons(TMyRegistry& store, uint32_t current, uint32_t def);
  void LoadPhoneIcon(TMyRegistry* settings);
  void LoadDynamicAudioResources(TMyRegistry& store, uint32_t current, uint32_t def);
  void LoadVideoPictures(TMyRegistry& store);
  void LoadFlags(TMyRegistry& store);
  void LoadLogos(TMyRegistry* settings);
  void LoadProviderConfig(TMyRegistry& store);
  void LoadCountryInfos(TMyRegistry& store);
  void ParseCountryInfos(const std::vector<uint8_t>& xml);
  void LoadMixboardAudio(TMyRegistry& store);

  TLanguageTexts& m_texts;
  // The package file last loaded, where the flags are read from.
  std::string m_file;
  TIniTable m_iconIndex;
  std::array<std::vector<std::vector<uint8_t>>, 3> m_icons;
  bool m_loaded = false;
  bool m_hasDataroot = false;  // the country list had its root element
};

}  // namespace quorix::foundation
