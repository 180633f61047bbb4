/*
 * Loads enciphered resource packages through TNewResources::LoadPackage and checks the texts,
 * icons, sounds, flags, countries and banners that come out. One fixture reads the package made by
 * the build; the other packs a short kstore text into a store file first, so that odd contents can
 * be written inside the test. In both, a load fills the TLanguageTexts handed to the TNewResources
 * as well as the object itself. Several tests load repeatedly into the same object, so what they
 * expect depends on the loads before it. Expected bytes come from the resource folder that the
 * pack texts also name.
 */
#include "quorix/foundation/resource_package.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/tests/audio_test_util.h"
#include "quorix/foundation/command_line.h"
#include "quorix/foundation/kstore_text.h"
#include "quorix/foundation/pmc_cipher.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/tests/test_support.h"

namespace quorix::foundation {
namespace {

using qx_audio_test::readBytes;
using qx_audio_test::TempDir;
using qx_audio_test::writeBytes;

// Serves twice: PackStoreText resolves the file: paths of a pack text against it, and the tests
// read the expected bytes from it.
const std::string kSources = QX_RESOURCES_DIR;

// Matches a part of a line, so whatever else a log line carries does not matter. It says nothing
// about order; the country list test searches in order by itself.
bool HasLine(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// The package and settings the build made, read with the build's key.
class BuiltPackage : public ::testing::Test {
 protected:
  // The order of the members matters: noUserKey needs the path of config, and res is built over
  // texts. Destruction runs the other way round, so the variable is restored before its folder
  // goes.
  TempDir config;
  // Points the user's configuration folder at an empty one, so a file in the real one cannot
  // influence the test.
  test::EnvGuard noUserKey{"XDG_CONFIG_HOME", config.path()};
  TLanguageTexts texts;
  TNewResources res{texts};
};

TEST_F(BuiltPackage, EverySectionIsFound) {
  test::LogCapture log;
  // The first number is the current language, the second the default one used as fallback: 1033 is
  // US English, 1031 German.
  ASSERT_TRUE(res.LoadPackage(1033, 1033, QX_RES_KRS_PATH));
  EXPECT_TRUE(res.Loaded());
  EXPECT_EQ(texts.GetLangStr(6), "registered");
  EXPECT_EQ(texts.GetSpecialLangStr("Phone", "strHelp"), "Keys:\r\nEnter dials\r\nEsc hangs up");
  EXPECT_EQ(texts.GetSpecialLangStr("Phone", "strKeys"), "Dial=\"Enter\"\r\nHangUp=\"Esc\"\r\n");
  // The section is the language the name is written in and the entry the language it names.
  // ReadString hands the value back with its quotes.
  EXPECT_EQ(texts.CrossReference.ReadString("1033", "1031", ""), "\"German\"");
  EXPECT_EQ(texts.GetGlobals().Registered, "registered");

  for (int size : TNewResources::kIconSizes) {
    EXPECT_EQ(res.Icons(size).size(), 2u) << size;
    for (const char* icon : {"_phone", "_cogwheel"}) {
      // An icon's name is its size, an underscore and the file name without its ending: phone.png
      // under size 16 becomes "16_phone".
      const int index = res.GetIconIndex(std::to_string(size) + icon);
      // Must stop the test on failure: -1 cast to size_t below would index far outside the list.
      ASSERT_GE(index, 0) << size << icon;
      uint32_t w = 0, h = 0;
      // The width reported for the picture itself is compared, so a picture filed under the wrong
      // size shows up here.
      ASSERT_TRUE(PngSize(res.Icons(size)[size_t(index)], &w, &h));
      EXPECT_EQ(w, uint32_t(size));
    }
  }
  // A size alone, an empty or unknown name and a missing underscore must not match by accident. 64
  // cannot be one of kIconSizes, as the loop above demands a phone for each of those.
  for (const char* name : {"16", "16_", "", "16_missing", "64_phone", "16phone"})
    EXPECT_EQ(res.GetIconIndex(name), -1) << name;

  // Kind 1 is WAV and kind 2 is Ogg. Slots 0 and 1 are the two announcements, slots 5 and 6 the
  // second and third ring tone.
  EXPECT_EQ(res.Audio.Slot(0).GetStreamKind(), 1);
  EXPECT_EQ(res.Audio.Slot(1).GetStreamKind(), 1);
  EXPECT_EQ(res.Audio.Slot(5).GetStream()->Bytes(), readBytes(kSources + "/sounds/RingTone2.wav"));
  EXPECT_EQ(res.Audio.Slot(6).GetStreamKind(), 2);  // ring tones keep their Ogg form
  // The number in brackets is the set the sound came from. 0 is the neutral set, used where the
  // current language has no such sound.
  EXPECT_TRUE(HasLine(log.Lines(), "Loading \"RingTone3\" [0] OK"));
  EXPECT_EQ(res.RemoteVideoStopped, readBytes(kSources + "/pictures/RemoteVideoStopped.jpg"));
  EXPECT_TRUE(LooksLikeJpeg(res.NoCamera));
  // One flag a country, named by its code (the list is made at build time).
  ASSERT_EQ(res.FlagNames.size(), res.Countries.size());
  EXPECT_NE(std::find(res.FlagNames.begin(), res.FlagNames.end(), "DE.PNG"), res.FlagNames.end());
  EXPECT_EQ(res.ProviderTable.ReadString("Main", "Provider1", ""), "ExampleSip");
  EXPECT_EQ(res.ProviderTable.ReadString("ExampleSip", "SipProxy", ""), "sip.example.com");
  // No test lab's server ships to users.
  EXPECT_EQ(res.ProviderTable.ReadString("Main", "Provider2", ""), "");
  EXPECT_TRUE(HasLine(log.Lines(), "Loading ProviderConfig - OK"));
  std::string name = "unchanged", dial = "unchanged";
  ASSERT_TRUE(res.FindCountryInfo("gb", 1031, &name, &dial));
  // The two escaped bytes are the UTF-8 form of the o umlaut. The escape ends there because n is
  // no hex digit.
  EXPECT_EQ(name, "Vereinigtes K\xC3\xB6nigreich");
  EXPECT_EQ(dial, "44");
  // A failed lookup leaves its outputs alone, so dial still holds the 44 of the lookup before.
  EXPECT_FALSE(res.FindCountryInfo("XX", 1033, &name, &dial));
  EXPECT_EQ(dial, "44");
  EXPECT_EQ(DetectAudioStreamType(res.MixboardAudio), 2);
  ASSERT_EQ(res.Banners.Count(), 1u);
  EXPECT_EQ(res.Banners.BgColor, HexToColor("102030"));
  std::vector<uint8_t> cif, sqcif;
  std::string url;
  // The last argument picks the size for the second output: 0 is SubQCIF, 1 QCIF, 2 CIF. The first
  // output gets the CIF picture whatever that argument is.
  ASSERT_TRUE(res.Banners.DrawRandomBanner(&cif, &sqcif, &url, 0));
  EXPECT_EQ(url, "https://quorix.example/");
  EXPECT_EQ(sqcif, readBytes(kSources + "/banners/quorix_sqcif.jpg"));
  EXPECT_EQ(cif, readBytes(kSources + "/banners/quorix_cif.jpg"));
  // Checked after the type detection above, which must leave the stream at its start for the next
  // reader.
  EXPECT_EQ(res.MixboardAudio.Position(), 0u);

  // The default settings: a store the settings loader reads.
  TMyRegistry settings;
  // Settings files use the same key text and marker as packages, which is why the test can open
  // them with the same arguments.
  ASSERT_TRUE(LoadRegistryFile(QX_DEFAULT_KRG_PATH, settings, StoreKeyText(), kStoreFileMarker));
  ASSERT_TRUE(settings.OpenKey("\\Language", false));
  EXPECT_EQ(settings.ReadInteger("DefaultLCID", 0), 1033);
}

TEST_F(BuiltPackage, SwitchingLanguageFallsBackAndPrefersItsIcons) {
  ASSERT_TRUE(res.LoadPackage(1033, 1033, QX_RES_KRS_PATH));
  // A copy, not a reference: the next load replaces the icon list, and this picture is compared
  // with the German one afterwards.
  const auto englishPhone = res.Icons(16)[size_t(res.GetIconIndex("16_phone"))];
  // The default language as the current one is held once, and answers.
  EXPECT_EQ(texts.DefaultTable.Sections().size(), 0u);
  EXPECT_EQ(texts.GetLangStr(2), "Cancel");
  EXPECT_EQ(texts.GetSpecialLangStr("Phone", "strKeys"), "Dial=\"Enter\"\r\nHangUp=\"Esc\"\r\n");
  ASSERT_TRUE(res.LoadPackage(1031, 1033, QX_RES_KRS_PATH));
  // Current and default language differ now, so the default table has to be filled too.
  EXPECT_GT(texts.DefaultTable.Sections().size(), 0u);
  EXPECT_EQ(texts.GetLangStr(2), "Abbrechen");
  EXPECT_EQ(texts.GetLangStr(13), "Anruf fehlgeschlagen");  // German has every text now
  EXPECT_EQ(texts.GetSpecialLangStr("Phone", "strKeys"), "Dial=\"Eingabe\"\r\nHangUp=\"Esc\"\r\n");
  EXPECT_EQ(texts.GetGlobals().Locale.name(), "de_DE");
  // German brings a phone of its own that takes the place of the neutral one, while the cogwheel
  // stays the shared one. Adding instead of replacing would give three.
  EXPECT_EQ(res.Icons(16).size(), 2u);  // one picture per name
  const auto phone = res.Icons(16)[size_t(res.GetIconIndex("16_phone"))];
  EXPECT_EQ(phone, readBytes(kSources + "/icons/1031/16/phone.png"));
  EXPECT_NE(phone, englishPhone);
  // A language the package lacks: only the default table answers.
  ASSERT_TRUE(res.LoadPackage(1036, 1033, QX_RES_KRS_PATH));
  EXPECT_EQ(texts.GetLangStr(2), "Cancel");
  EXPECT_EQ(texts.CurrentTable.Sections().size(), 0u);
}

TEST_F(BuiltPackage, DamagedPackagesAreRefusedAndChangeNothing) {
  // German is loaded first so that every refused load after it has something it could wrongly
  // destroy. The damaged files are loaded as English, so a partial load would show in the texts.
  ASSERT_TRUE(res.LoadPackage(1031, 1033, QX_RES_KRS_PATH));
  const auto good = readBytes(QX_RES_KRS_PATH);
  TMemoryStream plain;
  // The deciphered tree is needed to place damage inside it. Damage to the enciphered bytes is met
  // before the tree is read.
  ASSERT_TRUE(DecryptStoreStream(TMemoryStream(good), plain, StoreKeyText(), "krs", kStoreFileMarker));

  // Enciphered under the build's key, as the build would.
  const auto seal = [](const std::vector<uint8_t>& bytes) {
    TMemoryStream out;
    // Key, name and marker must equal those of the deciphering above, or the sealed cases would
    // fail for the wrong reason.
    EXPECT_TRUE(EncryptStoreStream(TMemoryStream(bytes), out, StoreKeyText(), "krs", kStoreFileMarker));
    return out.Bytes();
  };
  // The first four cases harm the enciphered file. The last two are sealed properly, so it is the
  // tree reader that has to refuse them.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> damaged = {
      {"empty", {}},
      {"cut to 10", {good.begin(), good.begin() + 10}},
      {"cut in half", {good.begin(), good.begin() + long(good.size() / 2)}},
      {"last byte gone", {good.begin(), good.end() - 1}},
      {"plain cut", seal({plain.Bytes().begin(), plain.Bytes().begin() + long(plain.Size() / 3)})},
      {"not a store", seal(std::vector<uint8_t>(500, 0x41))},
  };
  auto wrongMarker = good;
  // Flipping all bits guarantees a different byte, whatever value was there.
  wrongMarker[2] ^= 0xFF;
  damaged.emplace_back("wrong marker", wrongMarker);
  // Counts, sizes and ids too large anywhere in the tree's first records.
  for (size_t at = 0; at + 4 < std::min<size_t>(plain.Size(), 600); at += 7) {
    auto b = plain.Bytes();
    // Least significant byte first, these four bytes are 0x7FFFFFFF, the largest int32.
    b[at] = 0xFF, b[at + 1] = 0xFF, b[at + 2] = 0xFF, b[at + 3] = 0x7F;
    damaged.emplace_back("int32 max at " + std::to_string(at), seal(b));
  }

  TempDir dir;
  const std::string file = dir.file("res.krs");
  size_t refused = 0;
  for (const auto& [what, bytes] : damaged) {
    writeBytes(file, bytes);
    // No single case is required to fail here, since an overwritten int32 may fall into harmless
    // data and leave a tree that still loads.
    if (!res.LoadPackage(1033, 1033, file)) {
      ++refused;
      // Nothing of the German load went away.
      EXPECT_FALSE(res.Loaded()) << what;
      // Loaded() speaks of the last attempt and turns false, while the texts and icons of the load
      // before it go on answering.
      EXPECT_EQ(texts.GetLangStr(2), "Abbrechen") << what;
      EXPECT_EQ(res.Icons(16).size(), 2u) << what;
    } else {
      // A damage the tree survives must still give a usable package: reload German.
      ASSERT_TRUE(res.LoadPackage(1031, 1033, QX_RES_KRS_PATH)) << what;
    }
  }
  // Seven cases must be refused: the six of the list and the wrong marker. Refused int32 cases
  // come on top.
  EXPECT_GE(refused, 7u);
  EXPECT_FALSE(res.LoadPackage(1033, 1033, dir.file("missing.krs")));
  EXPECT_FALSE(res.LoadPackage(1033, 1033, dir.path()));  // a folder
  EXPECT_EQ(texts.GetLangStr(2), "Abbrechen");
}

// A package made in the test, for the cases the shipped one does not show.
class OwnPackage : public ::testing::Test {
 protected:
  // Turns a kstore text into an enciphered package and returns its path. Each call writes the same
  // p.krs, so a second call replaces the first package; the flags test depends on that.
  std::string Pack(const std::string& text) {
    TMyRegistry store;
    std::string error;
    EXPECT_TRUE(PackStoreText(text, store, kSources, error)) << error;
    const std::string file = dir.file("p.krs");
    EXPECT_TRUE(SaveRegistryFile(file, store, StoreKeyText(), kStoreFileMarker));
    return file;
  }
  TempDir dir, config;
  test::EnvGuard noUserKey{"XDG_CONFIG_HOME", config.path()};
  TLanguageTexts texts;
  TNewResources res{texts};
};

TEST_F(OwnPackage, PicturesAndSoundsThatDoNotFitAreLeftOut) {
  // The 32-pixel phone under the 16 size, a flag that is no PNG, a stereo
  // announcement, a ring tone only in the neutral set, a broken country list.
  const std::string xml =
      "<dataroot><Countries-FINAL strISOCode=\\\"DE\\\" strDialCodes=\\\"49\\\" str1033=\\\"Germany\\\"/>"
      "<Countries-FINAL strISOCode=\\\"de\\\" strDialCodes=\\\"0\\\"/><Countries-FINAL strISOCode=\\\"FR\\\"/"
      "><broken</dataroot>";
  // The quotes in the XML pass two layers of escapes: C++ turns the source into a backslash and a
  // quote, and the text literal of the pack format turns that into a plain quote.
  const std::string file = Pack(
      "[\\RESOURCE\\PNG_ICO\\0\\16]\n"
      "binary phone.png = file:\"icons/32/phone.png\"\n"
      "binary cogwheel.png = file:\"icons/16/cogwheel.png\"\n"
      "[\\RESOURCE\\COUNTRYINFOS\\FLAGS]\n"
      "binary DE.png = file:\"icons/16/phone.png\"\nbinary FR.PNG = text:\"not a picture\"\n"
      "binary readme.txt = file:\"icons/16/cogwheel.png\"\n"
      "[\\RESOURCE\\COUNTRYINFOS]\nbinary Countries-FINAL.xml = text:\"" +
      xml +
      "\"\n"
      "[\\RESOURCE\\WAV\\1031]\nbinary AM_SYS_Announcement1 = file:\"sounds/RingTone3.ogg\"\n"
      "binary RingTone2 = text:\"garbage\"\n"
      "[\\RESOURCE\\WAV\\0]\nbinary RingTone2 = file:\"sounds/RingTone2.wav\"\n"
      "[\\RESOURCE\\JPG\\0]\nbinary NoCamera.jpg = file:\"icons/16/phone.png\"\n");
  test::LogCapture log;
  ASSERT_TRUE(res.LoadPackage(1031, 1033, file));
  // The phone that does not fit still holds position 0 without being found by name, so the
  // cogwheel stays at index 1.
  EXPECT_EQ(res.Icons(16).size(), 2u);
  EXPECT_EQ(res.GetIconIndex("16_phone"), -1);
  EXPECT_EQ(res.GetIconIndex("16_cogwheel"), 1);
  // FR.PNG falls out for its content and readme.txt for its name, although it holds a real PNG.
  // The ending may be in small letters and is kept as written.
  EXPECT_EQ(res.FlagNames, std::vector<std::string>{"DE.png"});
  std::string name, dial;
  ASSERT_TRUE(res.FindCountryInfo("de", 1033, &name, &dial));
  EXPECT_EQ(name, "Germany");  // the first of two with that code
  EXPECT_EQ(dial, "49");
  // The entries are DE, de and FR: the second entry for a code is kept in the list, though lookups
  // answer with the first.
  EXPECT_EQ(res.Countries.size(), 3u);  // what came before the parse error
  // The value is called .jpg but holds a PNG, so the content decides.
  EXPECT_TRUE(res.NoCamera.empty());
  // The 8 kHz mono Ogg announcement is stored as WAV.
  EXPECT_EQ(res.Audio.Slot(0).GetStreamKind(), 1);
  EXPECT_TRUE(HasLine(log.Lines(), "Loading \"AM_SYS_Announcement1\" [1031] OK"));
  // The German ring tone is garbage, so the loader goes on to the neutral set instead of giving
  // up.
  EXPECT_TRUE(HasLine(log.Lines(), "Loading \"RingTone2\" [0] OK"));
  // -1 stands for no set at all. The slot then has an empty stream, as the check below shows.
  EXPECT_TRUE(HasLine(log.Lines(), "Loading \"AM_SYS_Announcement2\" [-1] FAILED"));
  EXPECT_EQ(res.Audio.Slot(1).GetStream()->Size(), 0u);
  EXPECT_EQ(res.ProviderTable.Sections().size(), 0u);
}

// The flags stay in the package file: only their names are held, and a
// flag's picture is read from the file when asked for, in one pass for
// many. A name the file does not hold (anymore), or a file gone or
// replaced since, gives no picture, never another flag's.
TEST_F(OwnPackage, FlagsAreReadFromThePackageWhenAskedFor) {
  const std::string file = Pack(
      "[\\RESOURCE\\COUNTRYINFOS\\FLAGS]\n"
      "binary DE.PNG = file:\"icons/16/phone.png\"\nbinary FR.PNG = file:\"icons/16/cogwheel.png\"\n"
      "binary XX.PNG = text:\"not a picture\"\n");
  ASSERT_TRUE(res.LoadPackage(1033, 1033, file));
  EXPECT_EQ(res.FlagNames, (std::vector<std::string>{"DE.PNG", "FR.PNG"}));
  const auto de = readBytes(kSources + "/icons/16/phone.png"), fr = readBytes(kSources + "/icons/16/cogwheel.png");

  // The answer has one entry per requested name in the order of the request, not of the package. A
  // name without a picture gets an empty entry, so positions still match.
  const std::vector<std::vector<uint8_t>> both = res.FlagPictures({"FR.PNG", "XX.PNG", "DE.PNG", "GB.PNG"});
  ASSERT_EQ(both.size(), 4u);
  EXPECT_EQ(both[0], fr);
  EXPECT_TRUE(both[1].empty());  // not a picture
  EXPECT_EQ(both[2], de);
  EXPECT_TRUE(both[3].empty());  // not in the package
  EXPECT_EQ(res.FlagPicture("DE.PNG"), de);
  EXPECT_TRUE(res.FlagPictures({}).empty());

  // The file replaced by a package without France, then gone.
  Pack("[\\RESOURCE\\COUNTRYINFOS\\FLAGS]\nbinary DE.PNG = file:\"icons/16/phone.png\"\n");
  // FlagNames still lists FR.PNG from the load, but the picture is looked up by name in the file
  // as it is now.
  EXPECT_TRUE(res.FlagPicture("FR.PNG").empty());
  EXPECT_EQ(res.FlagPicture("DE.PNG"), de);
  std::filesystem::remove(file);
  test::LogCapture log;
  EXPECT_TRUE(res.FlagPicture("DE.PNG").empty());
  EXPECT_TRUE(HasLine(log.Lines(), "Loading flags - ERROR"));
  // What was loaded stays.
  EXPECT_EQ(res.FlagNames.size(), 2u);
}

TEST_F(OwnPackage, SettingsOverrideThePhoneIconAndLogos) {
  const std::string file = Pack(
      "[\\RESOURCE\\PNG_ICO\\0\\16]\nbinary phone.png = file:\"icons/16/phone.png\"\n");
  TMyRegistry settings;
  std::string error;
  ASSERT_TRUE(PackStoreText("[\\GUI\\Graphics]\n"
                            "binary phone.png = file:\"icons/1031/16/phone.png\"\n"
                            "binary logo.png = file:\"icons/48/phone.png\"\n"
                            "[\\Other]\n",
                            settings, kSources, error))
      << error;
  // The load reads pictures from this store and must put its current key back, because the caller
  // may be in the middle of using it.
  const int32_t before = settings.CurrentKeyId();
  // Each load rebuilds the icons from the package, so the override has to be applied again; the
  // second round would show if it were not.
  for (int round = 0; round < 2; ++round) {  // after every load
    ASSERT_TRUE(res.LoadPackage(1033, 1033, file, &settings));
    EXPECT_EQ(res.Icons(16)[0], readBytes(kSources + "/icons/1031/16/phone.png"));
    EXPECT_EQ(res.Logo, readBytes(kSources + "/icons/48/phone.png"));
    EXPECT_TRUE(res.About.empty());
    EXPECT_EQ(settings.CurrentKeyId(), before);
  }
}

TEST_F(OwnPackage, BannersNeedAllThreePictures) {
  const std::string pics =
      "binary s.jpg = file:\"banners/quorix_sqcif.jpg\"\nbinary q.jpg = file:\"banners/quorix_qcif.jpg\"\n"
      "binary c.jpg = file:\"banners/quorix_cif.jpg\"\nbinary png = file:\"icons/16/phone.png\"\n";
  const std::string longUrl(300, 'u');
  const std::string config =
      "[Main]\\r\\nBannerPosition=7\\r\\nBannerCount=4\\r\\n"
      "[Banner1]\\r\\nURL=one\\r\\nJPG_SubQCIF=s.jpg\\r\\nJPG_QCIF=q.jpg\\r\\nJPG_CIF=c.jpg\\r\\n"
      // Banner2 is missing; Banner3 names a PNG; Banner5 is beyond the count.
      "[Banner3]\\r\\nJPG_SubQCIF=s.jpg\\r\\nJPG_QCIF=png\\r\\nJPG_CIF=c.jpg\\r\\n"
      "[Banner4]\\r\\nURL=" + longUrl + "\\r\\nJPG_SubQCIF=s.jpg\\r\\nJPG_QCIF=q.jpg\\r\\nJPG_CIF=c.jpg\\r\\n"
      "[Banner5]\\r\\nURL=five\\r\\nJPG_SubQCIF=s.jpg\\r\\nJPG_QCIF=q.jpg\\r\\nJPG_CIF=c.jpg\\r\\n";
  const std::string file = Pack("[\\Banner]\nbinary Config = text:\"" + config + "\"\n" + pics);
  ASSERT_TRUE(res.LoadPackage(1033, 1033, file));
  // Banner1 and Banner4 remain of the four counted. One bad picture drops the whole banner, as
  // with the PNG in Banner3.
  EXPECT_EQ(res.Banners.Count(), 2u);
  // 7 is out of range and becomes 2, while the 1 further down is kept.
  EXPECT_EQ(res.Banners.Position, 2);
  uint32_t next = 0;
  // Makes the draw predictable: with two banners the values are 0 % 2 = 0 and then 1 % 2 = 1, so
  // Banner1 comes first and Banner4 second.
  res.Banners.RandomBelow = [&](uint32_t bound) { return next++ % bound; };
  std::vector<uint8_t> cif, qcif;
  std::string url;
  ASSERT_TRUE(res.Banners.DrawRandomBanner(&cif, &qcif, &url, 1));
  EXPECT_EQ(url, "one");
  EXPECT_EQ(qcif, readBytes(kSources + "/banners/quorix_qcif.jpg"));
  // A caller may pass null for a picture it does not want. Size 2 puts the CIF picture into the
  // second output, despite the variable's name.
  ASSERT_TRUE(res.Banners.DrawRandomBanner(nullptr, &qcif, &url, 2));
  // The address of 300 characters is cut to 255; the banner itself is kept.
  EXPECT_EQ(url, longUrl.substr(0, 255));
  EXPECT_EQ(qcif, readBytes(kSources + "/banners/quorix_cif.jpg"));

  // Position 1 is kept; a huge count over no sections loads nothing, at once.
  ASSERT_TRUE(res.LoadPackage(1033, 1033,
      Pack("[\\Banner]\nbinary Config = text:\"[Main]\\nBannerPosition=1\\nBannerCount=2147483647\\n\"\n")));
  EXPECT_EQ(res.Banners.Position, 1);
  EXPECT_EQ(res.Banners.Count(), 0u);
  EXPECT_FALSE(res.Banners.DrawRandomBanner(&cif, &qcif, &url, 0));
}

TEST_F(OwnPackage, CountryListIsCheckedAgainstTheFlagsOnRequest) {
  const std::string file = Pack(
      "[\\RESOURCE\\COUNTRYINFOS]\nbinary Countries-FINAL.xml = text:\"<dataroot>"
      "<Countries-FINAL strISOCode=\\\"de\\\"/><Countries-FINAL strISOCode=\\\"FR\\\"/></dataroot>\"\n"
      "[\\RESOURCE\\COUNTRYINFOS\\FLAGS]\nbinary DE.PNG = file:\"icons/16/phone.png\"\n"
      "binary XX.png = file:\"icons/16/cogwheel.png\"\n");
  {
    // The block ends this capture before the second one starts, so the two loads are not mixed up.
    test::LogCapture log;
    ASSERT_TRUE(res.LoadPackage(1033, 1033, file));
    EXPECT_FALSE(HasLine(log.Lines(), "Checking"));  // only with the option
  }
  const char* argv[] = {"quorix", "-logcountryinfo"};
  // The option list outlives the call and is read during the load, so it is set just before it and
  // freed right after, away from other tests.
  InitOptionList(2, argv);
  test::LogCapture log;
  ASSERT_TRUE(res.LoadPackage(1033, 1033, file));
  FreeOptionList();
  // The check runs both ways: every country against the flags, then every flag against the
  // countries. FR lacks a flag and XX lacks a country, so each half has one error.
  const std::vector<std::string> want = {
      "Checking 2 XML-Elements:", "[001] DE -> DE.PNG - OK", "[002] FR -> FR.PNG - ERROR",
      "Checking 2 PNGs:",         "[001] DE.PNG - OK",       "[002] XX.png - ERROR"};
  const auto lines = log.Lines();
  auto at = lines.begin();
  for (const auto& w : want) {
    // The search starts at the line found last, so the texts must come in this order while other
    // lines may lie between them.
    at = std::find_if(at, lines.end(), [&](const std::string& l) { return l.find(w) != std::string::npos; });
    ASSERT_NE(at, lines.end()) << "missing, or out of order: " << w;
  }
}

}  // namespace
}  // namespace quorix::foundation
