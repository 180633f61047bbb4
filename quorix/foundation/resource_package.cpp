/*
 * Fills the program's language tables, icons, sounds, pictures and country data from one
 * enciphered package file, with a few pictures overridden from the settings store. LoadPackage
 * drives the loading: it reads the package into a temporary store and hands that to one loader
 * after another, each of which copies out what it needs before the store goes away. Flag pictures
 * are the exception: only their names stay in memory, and FlagPictures opens the remembered
 * package file again when pictures are wanted. Pictures pass a light check of their format before
 * they are kept. The lookup methods then answer from the loaded members alone.
 */
#include "quorix/foundation/resource_package.h"

#include <QXmlStreamReader>

#include <algorithm>
#include <cstdio>

#include "quorix/foundation/command_line.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/data_files.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/pmc_cipher.h"
#include "quorix/foundation/registry_tools.h"

namespace quorix::foundation {
namespace {

void Log(const std::string& text, uint8_t level = 1) { ProgramLog().Log(level, "RS", text); }

// The inflated bytes of a binary value of key; empty when absent or damaged.
std::vector<uint8_t> ReadBinary(TMyRegistry& store, const std::string& key, const std::string& name) {
  // An absent key, an absent value and an empty value all come back as the same empty vector, so
  // callers test only for emptiness. The call also moves the store's current key to the one read.
  TMemoryStream s;
  if (!store.OpenKey(key, false) || !store.ReadBinaryData(name, s)) return {};
  return s.Bytes();
}

std::string AsText(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The caller must have checked that four bytes are there. The casts come before the shifts because
// a byte is promoted to signed int, where a first byte of 0x80 or more would not fit after
// shifting by 24.
uint32_t BigEndian32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Letter case does not count. The name needs at least one character before the extension, so a
// bare ".png" fails.
bool HasPngExtension(const std::string& name) {
  return name.size() > 4 && UpperAscii(name.substr(name.size() - 4)) == ".PNG";
}

}  // namespace

// Only the header is looked at, neither its checksum nor the picture data. The smallest accepted
// input is 33 bytes: 8 of signature, 8 of chunk length and type, 13 of header data, 4 of checksum.
// Width and height are written only on success, so callers must test the result before using them.
bool PngSize(const std::vector<uint8_t>& png, uint32_t* width, uint32_t* height) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // Signature, then the IHDR chunk: length 13, type, width, height.
  if (png.size() < 8 + 8 + 13 + 4 || std::memcmp(png.data(), kSignature, 8) != 0 ||
      BigEndian32(png.data() + 8) != 13 || std::memcmp(png.data() + 12, "IHDR", 4) != 0)
    return false;
  const uint32_t w = BigEndian32(png.data() + 16), h = BigEndian32(png.data() + 20);
  // PNG allows sizes from 1 to 2^31-1. The header bytes 00 00 00 10, for example, give 16.
  if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF) return false;
  *width = w;
  *height = h;
  return true;
}

// Tests the start marker FF D8 and the end marker FF D9 and nothing between them; bytes after the
// end marker make it fail. The minimum of four keeps the two markers apart and the index size() -
// 2 from wrapping on short input.
bool LooksLikeJpeg(const std::vector<uint8_t>& jpg) {
  return jpg.size() >= 4 && jpg[0] == 0xFF && jpg[1] == 0xD8 && jpg[jpg.size() - 2] == 0xFF &&
         jpg[jpg.size() - 1] == 0xD9;
}

TNewResources::TNewResources(TLanguageTexts& texts) : m_texts(texts) {
  Log("NewResources - Create");
}

TNewResources::~TNewResources() {
  Log("NewResources - Destroy");
  Log("NewResources - Destroy - OK");
}

// Returns false only when the package file itself cannot be loaded; what an earlier call loaded
// then stays, but m_loaded is already false. The single loaders report nothing back, so true does
// not promise that every resource was found.
bool TNewResources::LoadPackage(uint32_t currentLcid, uint32_t defaultLcid, const std::string& fileName,
                                TMyRegistry* settings, const std::string& userRingWave) {
  m_loaded = false;
  const std::string file = fileName.empty() ? GetResourceFileName() : fileName;
  TMyRegistry store;
  // The loader refuses a missing, damaged or foreign file and checks every
  // count and link of the tree before anything here is touched.
  if (!LoadProgramStoreFile(file, store, kMaxResourcePackageBytes)) return false;
  // Remembered only after a successful load, because FlagPictures reads the package again from
  // this path.
  m_file = file;
  m_iconIndex.Clear();
  LoadLanguageStrings(store, currentLcid, defaultLcid);
  LoadIcons(store, currentLcid, defaultLcid);
  // Has to follow LoadIcons, which rebuilds the lists and the index this call uses to find the
  // entry it replaces.
  LoadPhoneIcon(settings);
  LoadDynamicAudioResources(store, currentLcid, defaultLcid);
  LoadVideoPictures(store);
  if (!userRingWave.empty()) Audio.LoadUserRingWave(userRingWave);
  LoadFlags(store);
  LoadLogos(settings);
  LoadProviderConfig(store);
  LoadCountryInfos(store);
  Banners.LoadFromStore(&store, "\\Banner");
  LoadMixboardAudio(store);
  m_texts.ApplyLanguageGlobals(currentLcid);
  m_loaded = true;
  return true;
}

// Each table is stored as one text value named by the decimal language id, such as "1033". Both
// language tables are emptied before the key is looked for, so a package without strings leaves no
// texts of an earlier language behind.
void TNewResources::LoadLanguageStrings(TMyRegistry& store, uint32_t current, uint32_t def) {
  m_texts.CurrentTable.Clear();
  m_texts.DefaultTable.Clear();
  if (!store.KeyExists("RESOURCE\\STRINGS")) return;
  const auto fill = [&](TIniTable& table, const std::string& name) {
    const auto bytes = ReadBinary(store, "RESOURCE\\STRINGS", name);
    if (!bytes.empty()) table.SetText(AsText(bytes));
  };
  fill(m_texts.CurrentTable, std::to_string(current));
  // The default language's table answers what the current one lacks; the
  // default language as the current one is held once (some 0.15 MB).
  if (def != current) fill(m_texts.DefaultTable, std::to_string(def));
  m_texts.CrossReference.Clear();
  fill(m_texts.CrossReference, "CrossReference");
}

// The empty list for an unknown size is static because a reference is returned and must outlive
// the call.
const std::vector<std::vector<uint8_t>>& TNewResources::Icons(int size) const {
  for (size_t i = 0; i < kIconSizes.size(); ++i)
    if (kIconSizes[i] == size) return m_icons[i];
  static const std::vector<std::vector<uint8_t>> none;
  return none;
}

// Works in two passes. The first only notes, per size and name, which key holds the picture, going
// from set 0 over the default to the current language; the second reads the pictures that won. If
// "phone.png" of size 16 is in sets 0 and 1031 and 1031 is current, section PNG_ICO_16 ends with
// phone pointing to "RESOURCE\PNG_ICO\1031\16\|phone.png", and the picture of set 0 is not read.
void TNewResources::LoadIcons(TMyRegistry& store, uint32_t current, uint32_t def) {
  for (auto& list : m_icons) list.clear();
  // Name -> key of the picture; a later set replaces an earlier one.
  TIniTable names;
  for (uint32_t set : {0u, def, current}) {
    for (int size : kIconSizes) {
      const std::string key =
          "RESOURCE\\PNG_ICO\\" + std::to_string(set) + "\\" + std::to_string(size) + "\\";
      if (!store.OpenKey(key, false)) continue;
      std::vector<std::string> values;
      store.GetValueNames(values);
      for (const auto& v : values) {
        // Without a dot, rfind gives npos and substr keeps the whole name.
        const size_t dot = v.rfind('.');
        names.WriteString("PNG_ICO_" + std::to_string(size), v.substr(0, dot), key + "|" + v);
      }
    }
  }
  for (size_t i = 0; i < kIconSizes.size(); ++i) {
    const int size = kIconSizes[i];
    const std::string section = "PNG_ICO_" + std::to_string(size);
    for (const auto& name : names.Keys(section)) {
      const std::string path = names.ReadString(section, name, "");
      // The key part is built from fixed text and numbers and holds no bar, so the first one is
      // the separator even if the value name contains another.
      const size_t bar = path.find('|');
      auto png = ReadBinary(store, path.substr(0, bar), path.substr(bar + 1));
      // A picture that reads as empty takes no place in the list at all.
      if (png.empty()) continue;
      uint32_t w = 0, h = 0;
      const bool fits = PngSize(png, &w, &h) && w == uint32_t(size) && h == uint32_t(size);
      // A picture that does not fit keeps its place in the list but gets no index.
      m_icons[i].push_back(fits ? std::move(png) : std::vector<uint8_t>{});
      if (fits) m_iconIndex.WriteInteger(section, name, int64_t(m_icons[i].size() - 1));
    }
  }
}

// The name is a two-character size, one separator that is not checked, and the icon's name:
// "16_phone" looks up "phone" in section PNG_ICO_16. The result is a position in the list of that
// size, not across sizes; -1 means unknown or too short.
int TNewResources::GetIconIndex(const std::string& name) const {
  if (name.size() <= 2) return -1;
  const std::string ident = name.size() > 3 ? name.substr(3) : "";
  if (ident.empty()) return -1;
  return int(m_iconIndex.ReadInteger("PNG_ICO_" + name.substr(0, 2), ident, -1));
}

// Lets the settings replace the 16-pixel phone icon, but only one the package already has, since
// the index comes from there. The index belongs to size 16 while the write goes to m_icons[0], so
// 16 must stay the first entry of kIconSizes.
void TNewResources::LoadPhoneIcon(TMyRegistry* settings) {
  const int index = GetIconIndex("16_phone");
  if (!settings || index < 0) return;
  TStoreKeyGuard guard(*settings);
  if (!settings->KeyExists("\\GUI\\Graphics\\")) return;
  const auto png = ReadBinary(*settings, "\\GUI\\Graphics\\", "phone.png");
  uint32_t w = 0, h = 0;
  if (PngSize(png, &w, &h) && w == 16 && h == 16) m_icons[0][size_t(index)] = png;
}

// A picture of any size is taken as long as its PNG header is valid; otherwise Logo or About keeps
// what it held. The log lines tell whether a picture is present afterwards, not where it came
// from.
void TNewResources::LoadLogos(TMyRegistry* settings) {
  if (settings) {
    TStoreKeyGuard guard(*settings);
    if (settings->KeyExists("\\GUI\\Graphics\\")) {
      uint32_t w = 0, h = 0;
      for (auto [name, target] : {std::pair{"logo.png", &Logo}, std::pair{"about.png", &About}}) {
        auto png = ReadBinary(*settings, "\\GUI\\Graphics\\", name);
        if (PngSize(png, &w, &h)) *target = std::move(png);
      }
    }
  }
  Log(std::string("Loading Logo - ") + (Logo.empty() ? "ERROR" : "OK"));
  Log(std::string("Loading About - ") + (About.empty() ? "ERROR" : "OK"));
}

// The first usable sound wins, so the ids run from current language to default to 0, the reverse
// of LoadIcons, where the last one wins. A sound whose stream kind stays 0 does not end the
// search; the next id is tried.
void TNewResources::LoadDynamicAudioResources(TMyRegistry& store, uint32_t current, uint32_t def) {
  Log("Loading dynamic audio resources...");
  for (int type : {0, 1, 5, 6}) {
    TMyAudioResource& slot = Audio.Slot(type);
    slot.Clear();
    // Signed and 64 bits wide so that -1 can mean "none found" beside every 32-bit id, including
    // the valid id 0.
    int64_t from = -1;
    for (uint32_t id : {current, def, 0u}) {
      const std::string key = "RESOURCE\\WAV\\" + std::to_string(id);
      if (!store.KeyExists(key)) continue;
      TMemoryStream sound(ReadBinary(store, key, slot.GetName()));
      slot.LoadFromStream(&sound);
      if (slot.GetStreamKind() != 0) {
        from = id;
        break;
      }
    }
    const bool ok = from >= 0;
    Log("Loading \"" + slot.GetName() + "\" [" + std::to_string(from) + "] " + (ok ? "OK" : "FAILED"),
        ok ? 1 : 3);
  }
}

// A missing picture, or one that fails the marker test, leaves the member as it was.
void TNewResources::LoadVideoPictures(TMyRegistry& store) {
  if (!store.KeyExists("RESOURCE\\JPG\\0")) return;
  for (auto [name, target] : {std::pair{"RemoteVideoStopped.jpg", &RemoteVideoStopped},
                              std::pair{"NoCamera.jpg", &NoCamera}}) {
    auto jpg = ReadBinary(store, "RESOURCE\\JPG\\0", name);
    if (LooksLikeJpeg(jpg)) *target = std::move(jpg);
  }
}

namespace {

constexpr const char* kFlagsKey = "RESOURCE\\COUNTRYINFOS\\FLAGS";

// The one test for a usable flag, shared by LoadFlags and FlagPictures, so that listed names and
// delivered pictures follow the same rule. The extension is tested first, which spares reading
// other values.
std::vector<uint8_t> CheckedFlag(TMyRegistry& store, const std::string& name) {
  if (!HasPngExtension(name)) return {};
  auto png = ReadBinary(store, kFlagsKey, name);
  uint32_t w = 0, h = 0;
  if (!PngSize(png, &w, &h)) return {};
  return png;
}

}  // namespace

void TNewResources::LoadFlags(TMyRegistry& store) {
  FlagNames.clear();
  if (!store.OpenKey(kFlagsKey, false)) return;
  std::vector<std::string> values;
  store.GetValueNames(values);
  for (const auto& v : values)
    if (!CheckedFlag(store, v).empty()) FlagNames.push_back(v);
}

// Gives one entry per name in the order asked, empty where the flag is missing or the package
// cannot be read. Each call with names loads the whole package again, so several flags are better
// fetched in one call than one by one.
std::vector<std::vector<uint8_t>> TNewResources::FlagPictures(const std::vector<std::string>& names) const {
  std::vector<std::vector<uint8_t>> pictures(names.size());
  if (names.empty() || m_file.empty()) return pictures;
  TMyRegistry store;
  if (!LoadProgramStoreFile(m_file, store, kMaxResourcePackageBytes)) {
    Log("Loading flags - ERROR");
    return pictures;
  }
  for (size_t i = 0; i < names.size(); ++i) pictures[i] = CheckedFlag(store, names[i]);
  return pictures;
}

std::vector<uint8_t> TNewResources::FlagPicture(const std::string& name) const {
  // front() always exists here because FlagPictures returns as many entries as it gets names, even
  // on failure.
  return std::move(FlagPictures({name}).front());
}

// Without the key the table stays as it was; with the key but no Config value it is set to empty
// text and the log says ERROR.
void TNewResources::LoadProviderConfig(TMyRegistry& store) {
  if (!store.KeyExists("RESOURCE\\PROVIDERCONFIG")) return;
  const auto config = ReadBinary(store, "RESOURCE\\PROVIDERCONFIG", "Config");
  ProviderTable.SetText(AsText(config));
  Log(std::string("Loading ProviderConfig - ") + (config.empty() ? "ERROR" : "OK"));
}

void TNewResources::LoadCountryInfos(TMyRegistry& store) {
  const auto xml = ReadBinary(store, "RESOURCE\\COUNTRYINFOS", "Countries-FINAL.xml");
  if (!xml.empty()) ParseCountryInfos(xml);
  // The checks compare against Countries and m_hasDataroot, so they must run after the parse.
  if (ProgramCommandLine().HasOption("logcountryinfo")) {
    CheckCountryInfoXML(store);
    CheckCountryInfoPNG(store);
  }
}

// Takes the "Countries-FINAL" elements directly below a "dataroot" root, one country each, and
// ignores deeper ones. The list is built aside and replaces Countries only at the end.
void TNewResources::ParseCountryInfos(const std::vector<uint8_t>& xml) {
  // QXmlStreamReader takes 8-bit, UTF-8 and UTF-16 text by its declaration
  // and byte order mark; a parse error keeps the countries read before it.
  QXmlStreamReader reader(QByteArray(reinterpret_cast<const char*>(xml.data()), qsizetype(xml.size())));
  std::vector<TCountryInfo> countries;
  int depth = 0;
  bool inRoot = false, hasRoot = false;
  while (!reader.atEnd() && !reader.hasError()) {
    const auto token = reader.readNext();
    if (token == QXmlStreamReader::StartElement) {
      // Counted before any continue, so that each end element, which the reader also reports for
      // self-closing tags, brings the depth back to the right level.
      ++depth;
      if (depth == 1) {
        inRoot = reader.name() == QLatin1String("dataroot");
        hasRoot = hasRoot || inRoot;
      }
      if (depth != 2 || !inRoot || reader.name() != QLatin1String("Countries-FINAL")) continue;
      TCountryInfo c;
      for (const auto& a : reader.attributes()) {
        const QString n = a.name().toString();
        const std::string value = a.value().toString().toStdString();
        if (n == "strISOCode") {
          c.IsoCode = value;
        } else if (n == "strDialCodes") {
          // The two fixed names are matched before the general "str" prefix. What remains must be
          // a number after the prefix: "str1033" stores the name for language 1033, while
          // "strOther" is skipped.
          c.DialCodes = value;
        } else if (n.startsWith("str")) {
          bool isNumber = false;
          const uint32_t lcid = n.mid(3).toUInt(&isNumber);
          if (isNumber) c.Names[lcid] = value;
        }
      }
      countries.push_back(std::move(c));
    } else if (token == QXmlStreamReader::EndElement) {
      --depth;
    }
  }
  Countries = std::move(countries);
  m_hasDataroot = hasRoot;
}

namespace {

// Pads to three digits, so 7 becomes "[007] "; larger numbers are not cut, and 1234 gives "[1234]
// ".
std::string Numbered(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "[%.3zu] ", n);
  return buf;
}

}  // namespace

// Logs for each country whether the flag key has a value named after its code, "de" giving
// "DE.PNG". Only the value's existence is tested, not whether it holds a valid picture.
void TNewResources::CheckCountryInfoXML(TMyRegistry& store) {
  TStoreKeyGuard guard(store);
  Log("CheckCountryInfoXML");
  const std::string key = "RESOURCE\\COUNTRYINFOS\\FLAGS";
  if (!m_hasDataroot || !store.OpenKey(key, false)) return;
  ProgramLog().AddRawLine("Checking " + std::to_string(Countries.size()) + " XML-Elements:");
  for (size_t i = 0; i < Countries.size(); ++i) {
    const std::string flag = UpperAscii(Countries[i].IsoCode) + ".PNG";
    ProgramLog().AddRawLine(Numbered(i + 1) + UpperAscii(Countries[i].IsoCode) + " -> " + flag +
                            " - " + (store.ValueExists(flag) ? "OK" : "ERROR"));
  }
}

// The opposite direction: logs for each stored flag whether a country has its base name as code,
// ignoring letter case.
void TNewResources::CheckCountryInfoPNG(TMyRegistry& store) {
  TStoreKeyGuard guard(store);
  Log("CheckCountryInfoPNG");
  const std::string key = "RESOURCE\\COUNTRYINFOS\\FLAGS";
  if (!m_hasDataroot || !store.OpenKey(key, false)) return;
  std::vector<std::string> values;
  store.GetValueNames(values);
  ProgramLog().AddRawLine("Checking " + std::to_string(values.size()) + " PNGs:");
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string base = values[i].substr(0, values[i].rfind('.'));
    const bool known = std::any_of(Countries.begin(), Countries.end(),
                                   [&](const TCountryInfo& c) { return SameText(c.IsoCode, base); });
    ProgramLog().AddRawLine(Numbered(i + 1) + values[i] + " - " + (known ? "OK" : "ERROR"));
  }
}

// The first country with the code wins, in any ASCII letter case. A known country without a name
// in lcid still returns true, with an empty name. Either output may be null, and both stay
// untouched when false is returned.
bool TNewResources::FindCountryInfo(const std::string& iso, uint32_t lcid, std::string* name,
                                    std::string* dialCodes) const {
  const std::string want = UpperAscii(iso);
  for (const auto& c : Countries) {
    if (UpperAscii(c.IsoCode) != want) continue;
    const auto it = c.Names.find(lcid);
    if (name) *name = it == c.Names.end() ? "" : it->second;
    if (dialCodes) *dialCodes = c.DialCodes;
    return true;
  }
  return false;
}

void TNewResources::LoadMixboardAudio(TMyRegistry& store) {
  if (!store.KeyExists("RESOURCE\\OGG\\Mixboard\\")) return;
  MixboardAudio = TMemoryStream(ReadBinary(store, "RESOURCE\\OGG\\Mixboard\\", "AudioStream"));
  // Rewinds the stream so that reading starts at its first byte.
  MixboardAudio.Seek(0);
}

}  // namespace quorix::foundation
