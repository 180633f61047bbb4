// The dial country a fresh installation takes from the locale, and the
// shipped country list it is looked up in.
#include "quorix/ui/system_locale.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/resource_package.h"
#include "quorix/foundation/tests/test_support.h"

namespace quorix::ui {
namespace {

namespace fd = quorix::foundation;

TEST(LocaleTerritory, TheTelephoneLocaleAsGlibcChoosesIt) {
  using Env = std::map<std::string, std::string>;
  const std::pair<Env, const char*> rows[] = {
      {{{"LANG", "fr_FR.UTF-8"}}, "FR"},
      {{{"LANG", "en_US"}}, "US"},
      {{{"LANG", "de_AT.UTF-8"}}, "AT"},
      {{{"LANG", "sr_RS.UTF-8@latin"}}, "RS"},
      {{{"LANG", "de_de.utf8"}}, "DE"},
      // No territory.
      {{{"LANG", "C.UTF-8"}}, ""},
      {{{"LANG", "C"}}, ""},
      {{{"LANG", "POSIX"}}, ""},
      {{{"LANG", "en"}}, ""},
      {{{"LANG", "en_USA"}}, ""},
      {{{"LANG", "es_419.UTF-8"}}, ""},
      {{}, ""},
      // LANGUAGE lists languages of texts, not where the user is.
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "de"}}, "US"},
      {{{"LANGUAGE", "fr_FR"}}, ""},
      // LC_ALL over LC_TELEPHONE over LANG; an empty one is unset.
      {{{"LANG", "en_US.UTF-8"}, {"LC_TELEPHONE", "de_CH.UTF-8"}}, "CH"},
      {{{"LANG", "en_US.UTF-8"}, {"LC_TELEPHONE", "de_CH.UTF-8"}, {"LC_ALL", "fr_BE.UTF-8"}}, "BE"},
      {{{"LANG", "fr_FR.UTF-8"}, {"LC_ALL", "C.UTF-8"}}, ""},
      {{{"LANG", "fr_FR.UTF-8"}, {"LC_ALL", ""}, {"LC_TELEPHONE", ""}}, "FR"},
      // Other categories say nothing of the telephone.
      {{{"LANG", "en_GB.UTF-8"}, {"LC_MESSAGES", "de_DE.UTF-8"}, {"LC_TIME", "fr_FR.UTF-8"}}, "GB"},
  };
  for (const auto& [env, want] : rows) {
    std::string shown;
    for (const auto& [k, v] : env) shown += k + "=" + v + " ";
    EXPECT_EQ(LocaleTerritory([&env = env](const char* name) {
                const auto it = env.find(name);
                return it == env.end() ? std::string() : it->second;
              }),
              want)
        << shown;
  }
}

// The list the build makes from iso-codes, libphonenumber and the flags.
class ShippedCountryList : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(res.LoadPackage(1033, 1033, QX_RES_KRS_PATH)); }
  fd::test::TempDir config{"qx-countries"};
  fd::test::EnvGuard noUserKey{"XDG_CONFIG_HOME", config.path()};
  fd::TLanguageTexts texts;
  fd::TNewResources res{texts};
};

TEST_F(ShippedCountryList, EveryCountryHasItsCallingCodeNamesAndAFlag) {
  ASSERT_GT(res.Countries.size(), 200u);
  ASSERT_EQ(res.FlagNames.size(), res.Countries.size());
  for (const fd::TCountryInfo& c : res.Countries) {
    SCOPED_TRACE(c.IsoCode);
    EXPECT_EQ(c.IsoCode.size(), 2u);
    EXPECT_FALSE(c.DialCodes.empty());
    EXPECT_LE(c.DialCodes.size(), 3u);
    EXPECT_EQ(c.DialCodes.find_first_not_of("0123456789"), std::string::npos);
    ASSERT_EQ(c.Names.count(1033), 1u);
    ASSERT_EQ(c.Names.count(1031), 1u);
    EXPECT_FALSE(c.Names.at(1033).empty());
    EXPECT_FALSE(c.Names.at(1031).empty());
  }
  struct Row {
    const char* iso;
    const char* english;
    const char* german;
    const char* codes;
  };
  const Row rows[] = {
      {"FR", "France", "Frankreich", "33"},
      {"US", "United States", "Vereinigte Staaten", "1"},
      {"AT", "Austria", "Österreich", "43"},
      {"DE", "Germany", "Deutschland", "49"},
      {"GB", "United Kingdom", "Vereinigtes Königreich", "44"},
      {"CH", "Switzerland", "Schweiz", "41"},
      {"BO", "Bolivia", "Bolivien", "591"},  // the name people use
      {"KR", "South Korea", "Südkorea", "82"},
      {"JP", "Japan", "Japan", "81"},
  };
  for (const Row& r : rows) {
    std::string english, german, codes;
    ASSERT_TRUE(res.FindCountryInfo(r.iso, 1033, &english, &codes)) << r.iso;
    ASSERT_TRUE(res.FindCountryInfo(r.iso, 1031, &german, nullptr)) << r.iso;
    EXPECT_EQ(english, r.english);
    EXPECT_EQ(german, r.german);
    EXPECT_EQ(codes, r.codes) << r.iso;
  }
  // Flags are named by the country's code, as the phone window finds them.
  const std::vector<std::vector<uint8_t>> pictures = res.FlagPictures(res.FlagNames);
  for (size_t i = 0; i < res.FlagNames.size(); ++i) {
    const std::string& name = res.FlagNames[i];
    uint32_t w = 0, h = 0;
    EXPECT_TRUE(fd::PngSize(pictures[i], &w, &h)) << name;
    EXPECT_TRUE(res.FindCountryInfo(name.substr(0, 2), 1033, nullptr, nullptr)) << name;
  }
}

}  // namespace
}  // namespace quorix::ui
