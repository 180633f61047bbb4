/*
 * Turns a skin store into in-memory objects, each known by a numeric id that fixes both the stem
 * of its value names and its kind. Loading runs from TMySkinEngine::LoadFromStream, which clears
 * the engine and bounds the stream, to a TSkinLoader that walks the store key by key and feeds the
 * engine's setters. The loader's helpers read relative to the store's current key, so the right
 * key must be open before objects are loaded. The SetObject methods create a missing object and
 * raise the modified flag silently, while SetModified alone reports through OnChange. Group 0
 * supplies the picture when a language group has none.
 */
#include "quorix/ui/skin_engine.h"

#include <QString>
#include <algorithm>
#include <charconv>
#include <cstring>

#include "quorix/foundation/log_system.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/ui/ui_pictures.h"

namespace quorix::ui {

namespace fd = quorix::foundation;

namespace {

void Log(uint8_t level, const std::string& text) { fd::ProgramLog().Log(level, "SK", text); }

// These strings are looked up as value names in the store, so changing one stops existing skins
// from supplying that object. Numbered families such as Line1 give null here and are composed by
// SkinObjectName.
const char* FixedName(int32_t id) {
  switch (id) {
    case 1: return "BgMainNoVideo";
    case 2: return "BgMainVideoAttached";
    case 3: return "BgMainVideoDetached";
    case 4: return "BgVideoAttached";
    case 5: return "BgVideoDetached";
    case 100: return "AA";
    case 101: return "AC";
    case 102: return "RingOff";
    case 103: return "RingOn";
    case 104: return "DND";
    case 105: return "Conference";
    case 112: return "Clear";
    case 113: return "Mute";
    case 114: return "PhoneBook";
    case 115: return "Transfer";
    case 125: return "Digit0";
    case 126: return "DigitPound";
    case 127: return "DigitStar";
    case 128: return "MainClose";
    case 129: return "MainMinimize";
    case 130: return "MainHelp";
    case 131: return "Menu";
    case 132: return "MainLabelStatus";
    case 133: return "MainLabelDisplay";
    case 134: return "MainLabelCallInfo";
    case 139: return "TrackbarSpeaker";
    case 140: return "TrackbarMicro";
    case 141: return "GaugeSpeaker";
    case 142: return "GaugeMicro";
    case 143: return "Crypted";
    case 144: return "Outlook";
    case 145: return "ChkRecord";
    case 146: return "BtnRecall";
    case 147: return "BtnShowVideo";
    case 148: return "WVBtnMaximizeRestore";
    case 149: return "WVChkStartVideo";
    case 150: return "WVBtnClose";
    case 151: return "WVBtnAdjustCamera";
    case 152: return "BtnReAttach";
    case 153: return "BtnHideVideo";
    case 156: return "WVLabelInfo";
    case 157: return "BtnBan";
    case 158: return "BtnIgnore";
    case 159: return "MainLabelCodec";
    case 160: return "BtnVoiceMail";
    case 161: return "BtnCallBack";
    case 162: return "WebBrowser";
    case 163: return "WebBrowser2";
    case 171: return "BtnMissedCalls";
    case 172: return "ChkAloud";
    case 173: return "ChkRegistered";
    case 174: return "MainVideoPanelRemote";
    case 175: return "MainVideoPanelLocal";
    case 176: return "BORDER_TOP_LEFT";
    case 177: return "BORDER_TOP_MIDDLE";
    case 178: return "BORDER_TOP_RIGHT";
    case 179: return "BORDER_LEFT";
    case 180: return "BORDER_RIGHT";
    case 181: return "BORDER_BOTTOM_LEFT";
    case 182: return "BORDER_BOTTOM_MIDDLE";
    case 183: return "BORDER_BOTTOM_RIGHT";
    case 184: return "BtnPresence";
    case 185: return "LblPresence";
    case 186: return "ChkAnonymous";
    case 187: return "BtnRegWiz";
    default: return nullptr;
  }
}

// Object ids in the order the loader visits them.
const std::vector<int32_t>& GroupIds() {
  // Built once, on first use. Named ids left out of this list are read from group 0 only, through
  // kGroupZeroIds or kVideoIds.
  static const std::vector<int32_t> ids = [] {
    std::vector<int32_t> v = {1, 2, 3, 4, 5};
    for (int32_t id = 100; id <= 131; ++id) v.push_back(id);
    for (int32_t id :
         {144, 143, 146, 161, 171, 147, 152, 153, 156, 157, 158, 160, 166, 167, 168, 169, 170, 172, 173, 145, 184})
      v.push_back(id);
    for (int32_t id = 186; id <= 197; ++id) v.push_back(id);
    return v;
  }();
  return ids;
}
// Loaded for group 0 alone, after the language groups, so these objects are the same in every
// language.
const std::vector<int32_t> kGroupZeroIds = {132, 133, 134, 159, 135, 136, 137, 138, 141,
                                            142, 139, 140, 162, 163, 174, 175, 185};
// The same twelve ids that IsVideoWindowSkinObject accepts; a change to one belongs in the other
// too, or VideoWindowSkinOf will pass over a loaded object.
const std::vector<int32_t> kVideoIds = {176, 177, 178, 179, 180, 181, 182, 183, 150, 148, 149, 151};

std::vector<std::string> DefaultCreationOrder() {
  std::vector<std::string> lines;
  // An id without a name, such as 154, adds an empty line, so the line at index i stands for id
  // 100 + i.
  for (int32_t id = 100; id <= 197; ++id) lines.push_back(SkinObjectName(id));
  return lines;
}

// Accepts CR, LF and CR LF as line ends, even mixed. Empty lines inside the text are kept, but a
// final line end adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> TextLines(const std::vector<uint8_t>& bytes) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = char(bytes[i]);
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      // Steps over the LF of a CR LF pair, which would otherwise count as a second, empty line.
      if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// The first max characters of a UTF-8 text.
std::string CutCharacters(const std::string& text, size_t max) {
  // The count is taken in QString's UTF-16 units rather than bytes, so an accented letter of two
  // UTF-8 bytes counts once, while a character outside the basic plane counts twice.
  const QString s = QString::fromStdString(text);
  return s.size() <= qsizetype(max) ? text : s.left(qsizetype(max)).toStdString();
}

// Serves both as the sort order of the group names and as their equality test: two names are the
// same when neither is less than the other.
bool CaseLess(const std::string& a, const std::string& b) { return fd::StoreUpper(a) < fd::StoreUpper(b); }

bool DecimalGroup(const std::string& name, int32_t& key) {
  if (name.empty()) return false;
  const char* end = name.data() + name.size();
  auto [p, ec] = std::from_chars(name.data(), end, key);
  // The whole name must be used up, so "12a" is refused although 12 was parsed, and a number too
  // large for int32_t fails through ec. Leading zeros are accepted: "0409" gives 409.
  return ec == std::errc() && p == end;
}

}  // namespace

std::string SkinObjectName(int32_t id) {
  // Fixed names go first; the ranges below cover only ids that FixedName does not know.
  if (const char* n = FixedName(id)) return n;
  auto numbered = [](const char* stem, int n, bool twoDigits) {
    std::string s = stem;
    if (twoDigits && n < 10) s += '0';
    return s + std::to_string(n);
  };
  // The offset makes each family count from 1: 106 is Line1, 116 is Digit1, 135 is Area1. Digit0
  // is id 125 and has a fixed name.
  if (id >= 106 && id <= 111) return numbered("Line", id - 105, false);
  if (id >= 116 && id <= 124) return numbered("Digit", id - 115, false);
  if (id >= 135 && id <= 138) return numbered("Area", id - 134, false);
  if (id >= 166 && id <= 170) return numbered("BrowserButton", id - 165, false);
  // Only this family pads to two digits: 188 gives ScriptBtn01 and 197 gives ScriptBtn10.
  if (id >= 188 && id <= 197) return numbered("ScriptBtn", id - 187, true);
  return {};
}

// The kind decides which values LoadObject reads, how many frames a picture holds and what
// HasContent tests. The ranges are tested before the single ids, so an id inside a range never
// reaches the switch.
TSkinObjectKind SkinObjectKind(int32_t id) {
  using K = TSkinObjectKind;
  if (id >= 1 && id <= 5) return K::sokBackground;
  if (id >= 176 && id <= 183) return K::sokBackground;
  if (id >= 106 && id <= 111) return K::sokLineButton;
  if (id >= 116 && id <= 131) return K::sokButton;
  if (id >= 135 && id <= 138) return K::sokArea;
  // Ids 164 and 165 have this kind but no name, so LoadObject leaves before it gets to the kind.
  if (id >= 162 && id <= 165) return K::sokWebBrowser;
  if (id >= 166 && id <= 170) return K::sokBrowserButton;
  if (id >= 188 && id <= 197) return K::sokScriptButton;
  switch (id) {
    case 100:
    case 101:
    case 104:
    case 105:
    case 113:
    case 143:
    case 145:
    case 149:
    case 172:
    case 173:
    case 186: return K::sokToggleButton;
    case 102:
    case 103:
    case 112:
    case 114:
    case 115:
    case 144:
    case 146:
    case 147:
    case 148:
    case 150:
    case 151:
    case 152:
    case 153:
    case 157:
    case 158:
    case 160:
    case 161:
    case 171:
    case 184:
    case 187: return K::sokButton;
    case 132:
    case 133:
    case 134:
    case 156:
    case 159:
    case 185: return K::sokLabel;
    case 139:
    case 140: return K::sokTrackbar;
    case 141:
    case 142: return K::sokGauge;
    case 174:
    case 175: return K::sokVideoPanel;
    default: return K::sokNone;
  }
}

bool IsVideoWindowSkinObject(int32_t id) { return (id >= 148 && id <= 151) || (id >= 176 && id <= 183); }

// SetBitmap divides the picture width by this count to get the object's width, so it must be at
// least 1 for every kind.
int SkinFrameCount(TSkinObjectKind kind) {
  switch (kind) {
    case TSkinObjectKind::sokButton:
    case TSkinObjectKind::sokToggleButton:
    case TSkinObjectKind::sokBrowserButton:
    case TSkinObjectKind::sokScriptButton: return 5;
    case TSkinObjectKind::sokTrackbar: return 2;
    case TSkinObjectKind::sokLineButton: return 6;
    default: return 1;
  }
}

QImage SkinPictureFromBmp(const std::vector<uint8_t>& bytes) {
  // The sides are checked in the header before anything is decoded.
  if (bytes.size() < 26 || bytes[0] != 'B' || bytes[1] != 'M') return {};
  int32_t width = 0, height = 0;
  // The header fields do not lie on four-byte boundaries, so they are copied out instead of being
  // read through a cast pointer.
  std::memcpy(&width, bytes.data() + 18, 4);
  std::memcpy(&height, bytes.data() + 22, 4);
  // A negative height marks a BMP stored top row first. Widening before the negation keeps the
  // smallest int32_t from overflowing.
  const int64_t h = height < 0 ? -int64_t(height) : int64_t(height);
  if (width < 1 || width > kSkinMaxPictureSide || h < 1 || h > kSkinMaxPictureSide) return {};
  // Uncompressed rows only, and all of them in the file: a cut picture is
  // refused rather than shown half black.
  if (bytes.size() < 34) return {};
  uint32_t offset = 0, compression = 0;
  uint16_t bits = 0;
  std::memcpy(&offset, bytes.data() + 10, 4);
  std::memcpy(&bits, bytes.data() + 28, 2);
  std::memcpy(&compression, bytes.data() + 30, 4);
  // Compression 0 is plain RGB and 3 is RGB with bit masks; both store full rows, which the size
  // calculation below depends on.
  if ((compression != 0 && compression != 3) || bits == 0 || bits > 32) return {};
  // BMP rows are padded to four bytes: 10 pixels at 24 bits are 240 bits, (240 + 31) / 32 is 8
  // words, so 32 bytes. With the sides and depth already bounded, the 64-bit product below cannot
  // overflow.
  const uint64_t rowBytes = ((uint64_t(width) * bits + 31) / 32) * 4;
  if (uint64_t(offset) + rowBytes * uint64_t(h) > bytes.size()) return {};
  const QImage image = ReadImageData(bytes.data(), bytes.size(), "bmp");
  if (image.isNull()) return {};
  // The decoder must arrive at the sides that were checked; otherwise the bounds above would say
  // nothing about the image handed on.
  if (image.width() != width || image.height() != h) return {};
  return image.convertToFormat(QImage::Format_RGB32);
}

// ---------------------------------------------------------------- TMyObject

TMyObject::TMyObject(int32_t id) : m_id(id), m_kind(SkinObjectKind(id)) {
  // Only labels start with a usable font; the other kinds keep TSkinFont's empty name and
  // kSkinColorNone.
  if (m_kind == TSkinObjectKind::sokLabel) m_font = TSkinFont{"Arial", 8, 0, false, false, false, false};
}

std::vector<int32_t> TMyObject::BitmapGroups() const {
  std::vector<int32_t> groups;
  for (const Item& item : m_bitmaps) groups.push_back(item.group);
  return groups;
}

// Group items are unique: a second picture for the same group replaces the first and keeps its
// place in the order.
void TMyObject::SetBitmap(const QImage& bitmap, int32_t group) {
  auto it = std::find_if(m_bitmaps.begin(), m_bitmaps.end(), [group](const Item& i) { return i.group == group; });
  const bool present = !bitmap.isNull() && bitmap.width() > 0 && bitmap.height() > 0;
  if (it == m_bitmaps.end()) {
    if (!present) return;
    m_bitmaps.push_back({group, {}});
    // push_back may move the vector's storage, so the iterator has to be taken again.
    it = m_bitmaps.end() - 1;
  }
  if (present) {
    it->picture = bitmap.convertToFormat(QImage::Format_RGB32);
    // convertToFormat can return an image that shares its pixels with the source when the format
    // already matches; detaching gives the item its own.
    it->picture.detach();
    // The size belongs to the object, not to the group, so the picture set last decides it. A
    // button picture 200 wide has five frames and makes the object 40 wide; a remainder is
    // dropped.
    m_size = QSize(bitmap.width() / SkinFrameCount(m_kind), bitmap.height());
  } else {
    m_bitmaps.erase(it);
  }
}

// The pointer leads into m_bitmaps, so it is good only until a picture is added or removed.
const QImage* TMyObject::GetBitmap(int32_t group) const {
  for (const Item& item : m_bitmaps)
    if (item.group == group) return &item.picture;
  return nullptr;
}

void TMyObject::DeleteBitmap(int32_t group) {
  std::erase_if(m_bitmaps, [group](const Item& i) { return i.group == group; });
}

// Labels, areas, video panels and browsers need no picture, so the defined flag speaks for them;
// the other kinds live by their pictures. AddBitmap removes an object for which this is false.
bool TMyObject::HasContent() const {
  switch (m_kind) {
    case TSkinObjectKind::sokLabel:
    case TSkinObjectKind::sokArea:
    case TSkinObjectKind::sokVideoPanel:
    case TSkinObjectKind::sokWebBrowser: return m_defined;
    default: return !m_bitmaps.empty();
  }
}

// ------------------------------------------------------------ TSkinLoader

class TSkinLoader {
 public:
  // Holds references only, so the engine and the store must outlive the loader. LoadFromStream
  // uses it as a temporary for a single Load.
  TSkinLoader(TMySkinEngine& engine, fd::TMyRegistry& store) : e(engine), s(store) {}

  // The binary value's bytes when it exists and declares at most cap bytes.
  bool ReadBinary(const std::string& name, int32_t cap, std::vector<uint8_t>& out) {
    // Emptied first, so a refusal leaves no bytes of an earlier value behind.
    out.clear();
    // The search starts at the store's current key, which is why the same name gives different
    // values from group to group. An id of 0 means not found.
    const int32_t id = s.FindNode(name, fd::kNodeValue, s.CurrentKeyId());
    const fd::TMyStoreNode* node = id ? s.GetNode(id) : nullptr;
    if (!node || node->ValueType() != fd::kTypeBinary) return false;
    // The declared size is tested before ReadBinaryData, so an oversized value is never read into
    // memory. A value of exactly cap bytes passes.
    if (node->Size() > cap) {
      Log(fd::TLogSystem::kWarning, "Skin value " + s.GetCurrentPath() + name + " is too large (" +
                                        std::to_string(node->Size()) + " bytes); skipped");
      return false;
    }
    fd::TMemoryStream stream;
    if (!s.ReadBinaryData(name, stream)) return false;
    out = std::move(stream.Bytes());
    return true;
  }

  QImage Picture(const std::string& stem) {
    std::vector<uint8_t> bytes;
    // A missing or empty value gives a null image without a further message; the warning below is
    // for bytes that are there but cannot be used.
    if (!ReadBinary(stem, kSkinMaxPictureBytes, bytes) || bytes.empty()) return {};
    QImage image = SkinPictureFromBmp(bytes);
    if (image.isNull())
      Log(fd::TLogSystem::kWarning, "Skin picture " + s.GetCurrentPath() + stem + " is no usable BMP; skipped");
    return image;
  }

  std::vector<std::string> Lines(const std::string& name) {
    std::vector<uint8_t> bytes;
    if (!ReadBinary(name, kSkinMaxTextBytes, bytes)) return {};
    return TextLines(bytes);
  }

  QPoint Pos(const std::string& stem) { return {s.ReadInteger(stem + "_X", 0), s.ReadInteger(stem + "_Y", 0)}; }
  QSize Size(const std::string& stem, int32_t def) {
    return {s.ReadInteger(stem + "_Width", def), s.ReadInteger(stem + "_Height", def)};
  }

  // Reads from whichever key is open and expects it to match group. An object the skin does not
  // mention is left alone, so a language group needs to hold only what differs.
  void LoadObject(int32_t id, int32_t group) {
    const std::string stem = SkinObjectName(id);
    if (stem.empty()) return;
    using K = TSkinObjectKind;
    const K kind = SkinObjectKind(id);
    switch (kind) {
      case K::sokBackground:
      case K::sokButton:
      case K::sokToggleButton:
      case K::sokLineButton: {
        // For picture kinds the value named by the bare stem is the picture itself, and its
        // presence switches the object on.
        if (!s.ValueExists(stem)) return;
        const QImage picture = Picture(stem);
        const QPoint p = Pos(stem);
        e.AddBitmap(picture, id, group);
        // Positions are kept per object and not per group, so the last group loaded that contains
        // the object decides where it stands.
        e.SetObjectPosition(p, id);
        return;
      }
      case K::sokTrackbar: {
        if (!s.ValueExists(stem)) return;
        const QImage picture = Picture(stem);
        const QPoint p = Pos(stem);
        const QSize size = Size(stem, 0);
        const uint8_t orientation = uint8_t(s.ReadInteger(stem + "_Orientation", 1));
        e.AddBitmap(picture, id, group);
        e.SetObjectPosition(p, id);
        // Must follow AddBitmap, which sets the size from the picture; the stored width and height
        // then take its place, with 0 for a missing one.
        e.SetObjectSize(size, id);
        e.SetObjectOrientation(orientation, id);
        return;
      }
      case K::sokGauge: {
        if (!s.ValueExists(stem)) return;
        const QImage picture = Picture(stem);
        const QPoint p = Pos(stem);
        // The cast keeps the low eight bits, so a stored 257 becomes 1.
        const uint8_t orientation = uint8_t(s.ReadInteger(stem + "_Orientation", 1));
        e.AddBitmap(picture, id, group);
        e.SetObjectPosition(p, id);
        e.SetObjectOrientation(orientation, id);
        return;
      }
      case K::sokLabel: {
        // Here the bare stem holds a switch and not a picture; false or absent skips the label,
        // whatever its other values say.
        if (!s.ReadBool(stem, false)) return;
        TSkinFont font;
        font.name = CutCharacters(s.ReadString(stem + "_FontName", "Arial"), kSkinFontNameMax);
        font.size = s.ReadInteger(stem + "_FontSize", 8);
        font.color = TColor(s.ReadInteger(stem + "_FontColor", 0));
        font.bold = s.ReadBool(stem + "_FontBold", false);
        font.italic = s.ReadBool(stem + "_FontItalic", false);
        font.underline = s.ReadBool(stem + "_FontUnderline", false);
        font.strikeOut = s.ReadBool(stem + "_FontStrikeOut", false);
        e.SetObjectPosition(Pos(stem), id);
        e.SetObjectSize(Size(stem, 10), id);
        e.SetObjectFont(font, id);
        // ObjectFor cannot return null, and the setters above have already created the object.
        // Without the flag HasContent would be false, as a label has no picture to show for
        // itself.
        e.ObjectFor(id)->SetDefined(true);
        return;
      }
      case K::sokArea: {
        if (!s.ReadBool(stem, false)) return;
        TSkinAction action;
        // Only the low byte counts: a stored 258 gives type 2.
        action.type = uint8_t(s.ReadInteger(stem + "_ActionType", 0) & 0xFF);
        action.param = CutCharacters(s.ReadString(stem + "_ActionParam", ""), kSkinActionParamMax);
        e.SetObjectPosition(Pos(stem), id);
        e.SetObjectSize(Size(stem, 10), id);
        e.SetObjectAction(action, id);
        e.ObjectFor(id)->SetDefined(true);
        return;
      }
      case K::sokVideoPanel: {
        if (!s.ReadBool(stem, false)) return;
        e.SetObjectPosition(Pos(stem), id);
        e.SetObjectSize(Size(stem, 10), id);
        e.ObjectFor(id)->SetDefined(true);
        return;
      }
      case K::sokWebBrowser: {
        if (!s.ReadBool(stem, false)) return;
        e.SetObjectPosition(Pos(stem), id);
        e.SetObjectSize(Size(stem, 10), id);
        // A browser reads no action from the store, so it is given the default one, type 0 without
        // a parameter.
        e.SetObjectAction(TSkinAction{}, id);
        TMyObject* o = e.ObjectFor(id);
        o->SetDefined(true);
        std::vector<std::string> script = Lines(stem + "_Script");
        if (!script.empty()) o->SetScript(std::move(script));
        return;
      }
      case K::sokBrowserButton:
      case K::sokScriptButton: {
        if (!s.ValueExists(stem)) return;
        const QImage picture = Picture(stem);
        const QPoint p = Pos(stem);
        e.AddBitmap(picture, id, group);
        e.SetObjectPosition(p, id);
        // Scripts are shared by all languages: the other groups contribute only a picture and a
        // position.
        if (group == 0) {
          std::vector<std::string> script = Lines(stem + "_Script");
          if (!script.empty())
            if (TMyObject* o = e.FindObject(id)) o->SetScript(std::move(script));
        }
        return;
      }
      case K::sokNone: return;
    }
  }

  void Load() {
    // The general values lie directly under the root, so it must be the current key for the reads
    // that follow.
    s.OpenKey("\\", false);
    e.m_author = s.ReadString("Author", "");
    e.m_company = s.ReadString("Company", "");
    e.m_copyright = s.ReadString("Copyright", "");
    e.m_versionMajor = s.ReadInteger("VersionMajor", 1);
    e.m_versionMinor = s.ReadInteger("VersionMinor", 0);
    e.m_backgroundColor = TColor(s.ReadInteger("ViewBackgroundColor", int32_t(kSkinDefaultBackground)));
    e.m_transparentColor = TColor(s.ReadInteger("ViewTransparentColor", int32_t(kSkinDefaultTransparent)));
    e.m_attachedPos = QPoint(s.ReadInteger("AttachedPosX", 0), s.ReadInteger("AttachedPosY", 0));
    std::vector<std::string> order = Lines("ObjWinMainCreationOrder");
    // A skin without its own list keeps the default order that Clear put in place.
    if (!order.empty()) e.m_creationOrder = std::move(order);
    e.m_verified = s.ReadBool("Verified", false);

    e.m_videoWindowSettings.clear();
    if (s.OpenKey("\\Window_Video\\Objects\\", false)) {
      std::vector<uint8_t> bytes;
      // An empty value counts as read, so it is ruled out here and the settings text stays empty.
      if (ReadBinary("VideoWindowSettings", kSkinMaxTextBytes, bytes) && !bytes.empty())
        e.m_videoWindowSettings.assign(bytes.begin(), bytes.end());
    }

    std::vector<std::string> names;
    if (s.OpenKey("\\Window_Main\\Objects\\", false)) s.GetKeyNames(names);
    e.m_groups.clear();
    // Group 0 is added even if the store does not list it, because it is the fallback for the
    // others; a duplicate is dropped in the loop below.
    names.push_back("0");
    for (const std::string& n : names) {
      // lower_bound finds the sorted place, and the test after it inserts only a name not yet
      // present. The order is that of text, not of numbers, so "1031" comes before "7".
      auto at = std::lower_bound(e.m_groups.begin(), e.m_groups.end(), n, CaseLess);
      if (at == e.m_groups.end() || CaseLess(n, *at)) e.m_groups.insert(at, n);
    }
    // Runs over a copy, because a name that is no number is erased from m_groups inside the loop.
    for (const std::string& name : std::vector<std::string>(e.m_groups)) {
      int32_t key = 0;
      if (!DecimalGroup(name, key)) {
        Log(fd::TLogSystem::kWarning, "Skin language group \"" + name + "\" is no language number; skipped");
        std::erase(e.m_groups, name);
        continue;
      }
      if (!s.OpenKey("\\Window_Main\\Objects\\" + name, false)) continue;
      for (int32_t id : GroupIds()) LoadObject(id, key);
    }
    if (s.OpenKey("\\Window_Main\\Objects\\0", false))
      for (int32_t id : kGroupZeroIds) LoadObject(id, 0);
    // Video window pictures come from group 0 alone; a request for another language reaches them
    // through the fallback in TMySkinEngine::GetBitmap.
    if (s.OpenKey("\\Window_Video\\Objects\\0", false))
      for (int32_t id : kVideoIds) LoadObject(id, 0);
  }

 private:
  TMySkinEngine& e;
  fd::TMyRegistry& s;
};

// ---------------------------------------------------------- TMySkinEngine

TMySkinEngine::TMySkinEngine() { Clear(); }

void TMySkinEngine::Clear() {
  m_objects.clear();
  m_versionMajor = 1;
  m_versionMinor = 0;
  m_backgroundColor = kSkinDefaultBackground;
  m_transparentColor = kSkinDefaultTransparent;
  m_author.clear();
  m_company.clear();
  m_copyright.clear();
  m_verified = false;
  m_attachedPos = QPoint(0, 0);
  m_groups = {"0"};
  m_creationOrder = DefaultCreationOrder();
  // Written directly rather than through SetModified, so clearing does not call OnChange.
  m_modified = false;
}

bool TMySkinEngine::LoadFromStream(fd::TMemoryStream& stream) {
  // Comes before any check, so a refused stream does not leave the objects of the previous skin in
  // place.
  Clear();
  if (stream.Remaining() > kSkinMaxStreamBytes) {
    Log(fd::TLogSystem::kError, "Skin refused: " + std::to_string(stream.Remaining()) + " bytes");
    return false;
  }
  fd::TMyRegistry store;
  if (!store.LoadFromStream(stream)) {
    Log(fd::TLogSystem::kError, "Skin refused: no readable store");
    return false;
  }
  TSkinLoader(*this, store).Load();
  // The setters have raised the flag during the load. Lowering it here calls OnChange once, when
  // everything is in place; if nothing raised it, there is no call.
  SetModified(false);
  return true;
}

TMyObject* TMySkinEngine::FindObject(int32_t id) {
  for (auto& o : m_objects)
    if (o->Id() == id) return o.get();
  return nullptr;
}

const TMyObject* TMySkinEngine::FindObject(int32_t id) const {
  for (const auto& o : m_objects)
    if (o->Id() == id) return o.get();
  return nullptr;
}

// Objects are held through unique_ptr, so the returned pointer survives growth of m_objects and
// ends only when the object is removed or the engine is cleared.
TMyObject* TMySkinEngine::ObjectFor(int32_t id) {
  if (TMyObject* o = FindObject(id)) return o;
  m_objects.push_back(std::make_unique<TMyObject>(id));
  return m_objects.back().get();
}

bool TMySkinEngine::GetBitmap(QImage* target, int32_t id, int32_t group) const {
  const TMyObject* o = target ? FindObject(id) : nullptr;
  if (!o) return false;
  const QImage* picture = o->GetBitmap(group);
  // The fallback works per picture: an object with pictures for 0 and 1031 answers a request for
  // 1033 with the one of group 0.
  if (!picture) picture = o->GetBitmap(0);
  if (!picture) return false;
  *target = picture->copy();
  return true;
}

void TMySkinEngine::AddBitmap(const QImage& bitmap, int32_t id, int32_t group) {
  TMyObject* o = FindObject(id);
  // A null picture never creates an object; for an existing one it takes the group's picture away.
  if (!o && !bitmap.isNull()) o = ObjectFor(id);
  if (!o) return;
  o->SetBitmap(bitmap, group);
  m_modified = true;
  // Once its last picture is gone, a picture object is dropped. This has to be the last step,
  // since o no longer points to anything afterwards.
  if (!o->HasContent()) RemoveObject(id);
}

void TMySkinEngine::SetObjectPosition(QPoint position, int32_t id) {
  // Looked up before ObjectFor creates the object, so that creation counts as a change even if the
  // new position equals the default 0, 0.
  const bool existed = FindObject(id) != nullptr;
  TMyObject* o = ObjectFor(id);
  if (!existed || o->Position() != position) {
    o->SetPosition(position);
    m_modified = true;
  }
}

void TMySkinEngine::SetObjectSize(QSize size, int32_t id) {
  const bool existed = FindObject(id) != nullptr;
  TMyObject* o = ObjectFor(id);
  if (!existed || o->Size() != size) {
    o->SetSize(size);
    m_modified = true;
  }
}

void TMySkinEngine::SetObjectFont(const TSkinFont& font, int32_t id) {
  ObjectFor(id)->SetFont(font);
  m_modified = true;
}

void TMySkinEngine::SetObjectAction(const TSkinAction& action, int32_t id) {
  ObjectFor(id)->SetAction(action);
  m_modified = true;
}

void TMySkinEngine::SetObjectOrientation(uint8_t orientation, int32_t id) {
  ObjectFor(id)->SetOrientation(orientation);
  m_modified = true;
}

void TMySkinEngine::RemoveObject(int32_t id) {
  // Destroys the object, so pointers to it from FindObject or GetBitmap must not be used
  // afterwards.
  std::erase_if(m_objects, [id](const std::unique_ptr<TMyObject>& o) { return o->Id() == id; });
}

void TMySkinEngine::SetBackgroundColor(TColor c) {
  m_backgroundColor = c;
  m_modified = true;
}

void TMySkinEngine::SetTransparentColor(TColor c) {
  m_transparentColor = c;
  m_modified = true;
}

void TMySkinEngine::SetModified(bool flag) {
  // OnChange reports a turn of the flag, not each edit. The other setters write m_modified
  // themselves, so a later SetModified(true) finds it already raised and stays quiet.
  if (flag == m_modified) return;
  m_modified = flag;
  if (OnChange) OnChange(*this);
}

TVideoWindowSkin VideoWindowSkinOf(const TMySkinEngine& engine, int32_t languageGroup) {
  TVideoWindowSkin skin;
  for (const auto& object : engine.Objects()) {
    if (!IsVideoWindowSkinObject(object->Id())) continue;
    QImage picture;
    // Objects with a picture neither for the language nor for group 0 are left out, so readers
    // should look pictures up by name and not by index.
    if (engine.GetBitmap(&picture, object->Id(), languageGroup))
      skin.pictures.emplace_back(SkinObjectName(object->Id()), picture);
  }
  skin.settings = engine.VideoWindowSettings();
  return skin;
}

bool ReadVideoWindowSkin(const std::string& fileName, int32_t languageGroup, TVideoWindowSkin& out) {
  // Emptied at once, so every failure below returns with no pictures and no settings.
  out = {};
  fd::TMyRegistry store;
  if (!fd::LoadProgramStoreFile(fileName, store, fd::kMaxStoreFileBytes)) {
    Log(fd::TLogSystem::kWarning, "No skin read from " + fileName);
    return false;
  }
  fd::TMemoryStream stream;
  // The opened store is written back to a stream because LoadFromStream is the engine's way in;
  // the file thus passes the same size limit and checks as any other skin.
  store.SaveToStream(stream);
  // LoadFromStream reads from the current position, which has to be the start of what was just
  // written.
  stream.Seek(0);
  TMySkinEngine engine;
  if (!engine.LoadFromStream(stream)) return false;
  // The pictures are deep copies and the settings a copied string, so the result stays usable
  // after the local engine is gone.
  out = VideoWindowSkinOf(engine, languageGroup);
  return true;
}

}  // namespace quorix::ui
