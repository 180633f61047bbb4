// qxcountries: writes the resource package's country list and flags from
// Debian's data at build time, so the program needs none of it at run time:
// the countries and their names from iso-codes (names translated by its
// gettext catalogues), the calling codes from libphonenumber and the flags
// from famfamfam-flag-png (a blank picture for a country it has none of).
//
//   qxcountries ISO_3166-1.JSON LOCALE_DIR FLAG_DIR OUT_DIR
//
// OUT_DIR receives Countries-FINAL.xml, flags/XX.PNG and countries.txt, the
// kstore text that packs them.
#include <phonenumbers/logger.h>
#include <phonenumbers/phonenumberutil.h>

#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QXmlStreamWriter>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// The program's language tables and the catalogue of each; English is the
// catalogues' own language.
struct TLanguage {
  uint32_t lcid;
  const char* gettextName;
};
constexpr TLanguage kLanguages[] = {{1033, nullptr}, {1031, "de"}};

// Flags as famfamfam draws them.
constexpr int kFlagWidth = 16, kFlagHeight = 11;

using TCatalogue = std::map<std::string, std::string>;

uint32_t ReadWord(const QByteArray& mo, qsizetype at, bool swap) {
  uint32_t v = 0;
  std::memcpy(&v, mo.constData() + at, 4);
  return swap ? __builtin_bswap32(v) : v;
}

// A GNU .mo catalogue's translations by original text; empty when the file
// is missing or not a catalogue. Entries that point outside the file are
// skipped.
TCatalogue ReadCatalogue(const QString& file) {
  TCatalogue out;
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return out;
  const QByteArray mo = f.readAll();
  if (mo.size() < 28) return out;
  const uint32_t magic = ReadWord(mo, 0, false);
  const bool swap = magic == 0xde120495u;
  if (!swap && magic != 0x950412deu) return out;
  const uint32_t count = ReadWord(mo, 8, swap), originals = ReadWord(mo, 12, swap),
                 translations = ReadWord(mo, 16, swap);
  const auto size = static_cast<uint64_t>(mo.size());
  auto text = [&](uint32_t table, uint32_t i, std::string* s) {
    const uint64_t entry = uint64_t(table) + uint64_t(i) * 8;
    if (entry + 8 > size) return false;
    const uint32_t len = ReadWord(mo, qsizetype(entry), swap), at = ReadWord(mo, qsizetype(entry + 4), swap);
    if (uint64_t(at) + len > size) return false;
    s->assign(mo.constData() + at, len);
    return true;
  };
  for (uint32_t i = 0; i < count; ++i) {
    std::string original, translation;
    if (!text(originals, i, &original) || !text(translations, i, &translation)) continue;
    if (!original.empty() && !translation.empty()) out.emplace(std::move(original), std::move(translation));
  }
  return out;
}

// The short name people use ("Bolivia", not "Bolivia, Plurinational State
// of"), translated where the catalogue has it, else the full one's
// translation, else English.
std::string CountryName(const QJsonObject& entry, const TCatalogue* catalogue) {
  const std::string name = entry.value("name").toString().toStdString();
  const std::string common = entry.value("common_name").toString().toStdString();
  const std::string shown = common.empty() ? name : common;
  if (!catalogue) return shown;
  for (const std::string& key : {shown, name}) {
    const auto it = catalogue->find(key);
    if (it != catalogue->end()) return it->second;
  }
  return shown;
}

bool WriteFile(const QString& path, const QByteArray& bytes) {
  QSaveFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.commit();
}

QByteArray BlankFlag() {
  QImage blank(kFlagWidth, kFlagHeight, QImage::Format_ARGB32);
  blank.fill(Qt::transparent);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  blank.save(&buffer, "PNG");
  return png;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "qxcountries: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return Fail("usage: qxcountries ISO_3166-1.JSON LOCALE_DIR FLAG_DIR OUT_DIR");
  const QString isoFile = QString::fromLocal8Bit(argv[1]), localeDir = QString::fromLocal8Bit(argv[2]),
                flagDir = QString::fromLocal8Bit(argv[3]), outDir = QString::fromLocal8Bit(argv[4]);

  QFile iso(isoFile);
  if (!iso.open(QIODevice::ReadOnly)) return Fail("cannot read " + isoFile.toStdString());
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(iso.readAll(), &error);
  const QJsonArray entries = doc.object().value("3166-1").toArray();
  if (error.error != QJsonParseError::NoError || entries.isEmpty())
    return Fail(isoFile.toStdString() + ": no country list");

  std::map<uint32_t, TCatalogue> catalogues;
  for (const TLanguage& l : kLanguages) {
    if (!l.gettextName) continue;
    const QString mo = localeDir + "/" + l.gettextName + "/LC_MESSAGES/iso_3166-1.mo";
    catalogues[l.lcid] = ReadCatalogue(mo);
    if (catalogues[l.lcid].empty()) return Fail("no translations in " + mo.toStdString());
  }

  using i18n::phonenumbers::PhoneNumberUtil;
  PhoneNumberUtil* phone = PhoneNumberUtil::GetInstance();
  // Regions it does not know are expected (Antarctica, Bouvet Island): they
  // are left out, not logged.
  phone->SetLogger(new i18n::phonenumbers::NullLogger());

  if (!QDir().mkpath(outDir + "/flags")) return Fail("cannot make " + outDir.toStdString() + "/flags");
  QByteArray xml;
  QXmlStreamWriter writer(&xml);
  writer.setAutoFormatting(true);
  writer.writeStartDocument();
  writer.writeStartElement("dataroot");
  std::string store =
      "# kstore text 1\n# The country list and its flags, generated by qxcountries.\n"
      "[\\RESOURCE\\COUNTRYINFOS]\nbinary Countries-FINAL.xml = file:\"Countries-FINAL.xml\"\n"
      "[\\RESOURCE\\COUNTRYINFOS\\FLAGS]\n";
  const QByteArray blank = BlankFlag();
  int written = 0, blanks = 0;
  std::string skipped;
  for (const auto& value : entries) {
    const QJsonObject entry = value.toObject();
    const std::string code = entry.value("alpha_2").toString().toUpper().toStdString();
    if (code.size() != 2) continue;
    const int dial = phone->GetCountryCodeForRegion(code);
    if (dial <= 0) {
      skipped += " " + code;
      continue;
    }
    writer.writeStartElement("Countries-FINAL");
    writer.writeAttribute("strISOCode", QString::fromStdString(code));
    writer.writeAttribute("strDialCodes", QString::number(dial));
    for (const TLanguage& l : kLanguages) {
      const auto c = catalogues.find(l.lcid);
      writer.writeAttribute("str" + QString::number(l.lcid),
                            QString::fromStdString(CountryName(entry, c == catalogues.end() ? nullptr : &c->second)));
    }
    writer.writeEndElement();

    QFile flag(flagDir + "/" + QString::fromStdString(code).toLower() + ".png");
    QByteArray png = flag.open(QIODevice::ReadOnly) ? flag.readAll() : QByteArray();
    if (png.isEmpty()) {
      png = blank;
      ++blanks;
    }
    const std::string flagName = code + ".PNG";
    if (!WriteFile(outDir + "/flags/" + QString::fromStdString(flagName), png))
      return Fail("cannot write the flag " + flagName);
    store += "binary " + flagName + " = file:\"flags/" + flagName + "\"\n";
    ++written;
  }
  writer.writeEndElement();
  writer.writeEndDocument();
  if (written == 0) return Fail("no country has a calling code");
  if (!WriteFile(outDir + "/Countries-FINAL.xml", xml)) return Fail("cannot write Countries-FINAL.xml");
  if (!WriteFile(outDir + "/countries.txt", QByteArray::fromStdString(store)))
    return Fail("cannot write countries.txt");
  std::printf("qxcountries: %d countries (%d without a flag), left out without a calling code:%s\n", written, blanks,
              skipped.c_str());
  return 0;
}
