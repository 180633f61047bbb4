#pragma once
// The skin: named pictures, positions, fonts and actions of the phone
// window's and the video window's objects, read from a "$KStore$" store
// (the ".ksk" file) into one TMyObject per object id. A skin file is outside
// input: sizes are checked and capped, and a damaged skin loads nothing.
#include <QImage>
#include <QPoint>
#include <QSize>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quorix/foundation/byte_stream.h"
#include "quorix/foundation/common_tools.h"

namespace quorix::ui {

using foundation::TColor;

enum class TSkinObjectKind : uint8_t {
  sokNone = 0,
  sokBackground = 1,
  sokButton = 2,
  sokTrackbar = 4,
  sokToggleButton = 5,
  sokLineButton = 6,
  sokLabel = 7,
  sokArea = 8,
  sokGauge = 9,
  sokVideoPanel = 10,
  sokWebBrowser = 11,
  sokBrowserButton = 12,
  sokScriptButton = 13,
};

// The name of an object id (the stem of its value names); empty for ids
// without one.
std::string SkinObjectName(int32_t id);
TSkinObjectKind SkinObjectKind(int32_t id);
// The four buttons and eight borders of the video window.
bool IsVideoWindowSkinObject(int32_t id);
// Frames side by side in one of the kind's pictures.
int SkinFrameCount(TSkinObjectKind kind);

constexpr TColor kSkinColorNone = 0x1FFFFFFF;
constexpr TColor kSkinDefaultBackground = 0xFF000001;  // the desktop's colour
constexpr TColor kSkinDefaultTransparent = 0xFF00FF;   // magenta
constexpr size_t kSkinFontNameMax = 64;
constexpr size_t kSkinActionParamMax = 128;

// Bounds on what a skin file may make the program hold.
constexpr size_t kSkinMaxStreamBytes = 32u << 20;
constexpr int32_t kSkinMaxPictureBytes = 16 << 20;  // one inflated picture
constexpr int32_t kSkinMaxTextBytes = 1 << 20;      // scripts, lines, settings
constexpr int kSkinMaxPictureSide = 4096;

struct TSkinFont {
  std::string name;
  int32_t size = 0;
  TColor color = kSkinColorNone;
  bool bold = false, italic = false, underline = false, strikeOut = false;
  bool operator==(const TSkinFont&) const = default;
};

struct TSkinAction {
  uint8_t type = 0;
  std::string param;
  bool operator==(const TSkinAction&) const = default;
};

class TMyObject {
 public:
  explicit TMyObject(int32_t id);

  int32_t Id() const { return m_id; }
  TSkinObjectKind Kind() const { return m_kind; }
  QPoint Position() const { return m_position; }
  QSize Size() const { return m_size; }
  uint8_t Orientation() const { return m_orientation; }
  const TSkinFont& Font() const { return m_font; }
  const TSkinAction& Action() const { return m_action; }
  bool Defined() const { return m_defined; }
  const std::vector<std::string>& Script() const { return m_script; }
  // The group keys that hold a picture, in the order they were added.
  std::vector<int32_t> BitmapGroups() const;

  // A non-empty picture is copied into the group's item and sets the size
  // (one frame wide); an empty one deletes the group's item.
  void SetBitmap(const QImage& bitmap, int32_t group);
  // The group's own picture (no fallback); null when it has none.
  const QImage* GetBitmap(int32_t group) const;
  void DeleteBitmap(int32_t group);
  void SetPosition(QPoint p) { m_position = p; }
  void SetSize(QSize s) { m_size = s; }
  void SetOrientation(uint8_t o) { m_orientation = o; }
  void SetFont(const TSkinFont& f) { m_font = f; }
  void SetAction(const TSkinAction& a) { m_action = a; }
  void SetDefined(bool d) { m_defined = d; }
  void SetScript(std::vector<std::string> lines) { m_script = std::move(lines); }
  bool HasContent() const;

 private:
  struct Item {
    int32_t group;
    QImage picture;
  };
  const int32_t m_id;
  const TSkinObjectKind m_kind;
  QPoint m_position{0, 0};
  QSize m_size{0, 0};
  uint8_t m_orientation = 1;
  TSkinFont m_font;
  TSkinAction m_action;
  bool m_defined = false;
  std::vector<Item> m_bitmaps;
  std::vector<std::string> m_script;
};

class TMySkinEngine {
 public:
  TMySkinEngine();
  TMySkinEngine(const TMySkinEngine&) = delete;
  TMySkinEngine& operator=(const TMySkinEngine&) = delete;

  // Loads the "$KStore$" store held in the stream (from its position).
  // False, with the engine cleared, when it is no readable store or larger
  // than kSkinMaxStreamBytes.
  bool LoadFromStream(foundation::TMemoryStream& stream);
  void Clear();

  TMyObject* FindObject(int32_t id);
  const TMyObject* FindObject(int32_t id) const;
  // The object's picture of the group, else of group 0; false (target
  // untouched) when there is none.
  bool GetBitmap(QImage* target, int32_t id, int32_t group) const;
  void AddBitmap(const QImage& bitmap, int32_t id, int32_t group);
  void SetObjectPosition(QPoint position, int32_t id);
  void SetObjectSize(QSize size, int32_t id);
  void SetObjectFont(const TSkinFont& font, int32_t id);
  void SetObjectAction(const TSkinAction& action, int32_t id);
  void SetObjectOrientation(uint8_t orientation, int32_t id);
  void RemoveObject(int32_t id);
  void SetBackgroundColor(TColor c);
  void SetTransparentColor(TColor c);
  void SetModified(bool flag);

  // In creation order.
  const std::vector<std::unique_ptr<TMyObject>>& Objects() const { return m_objects; }
  // Language-group names, sorted without regard to case.
  const std::vector<std::string>& SkinGroups() const { return m_groups; }
  const std::vector<std::string>& CreationOrder() const { return m_creationOrder; }
  // The video window's INI text (section "VIDEO_WINDOW_SETTINGS").
  const std::string& VideoWindowSettings() const { return m_videoWindowSettings; }
  const std::string& Author() const { return m_author; }
  const std::string& Company() const { return m_company; }
  const std::string& Copyright() const { return m_copyright; }
  int32_t VersionMajor() const { return m_versionMajor; }
  int32_t VersionMinor() const { return m_versionMinor; }
  TColor BackgroundColor() const { return m_backgroundColor; }
  TColor TransparentColor() const { return m_transparentColor; }
  QPoint AttachedPos() const { return m_attachedPos; }
  bool Verified() const { return m_verified; }
  bool Modified() const { return m_modified; }

  std::function<void(TMySkinEngine&)> OnChange;

 private:
  TMyObject* ObjectFor(int32_t id);  // created when absent
  void SetModifiedFlag() { m_modified = true; }

  std::vector<std::unique_ptr<TMyObject>> m_objects;
  std::vector<std::string> m_groups;
  std::vector<std::string> m_creationOrder;
  std::string m_videoWindowSettings;
  std::string m_author, m_company, m_copyright;
  int32_t m_versionMajor = 1, m_versionMinor = 0;
  TColor m_backgroundColor = kSkinDefaultBackground;
  TColor m_transparentColor = kSkinDefaultTransparent;
  QPoint m_attachedPos{0, 0};
  bool m_verified = false;
  bool m_modified = false;

  friend class TSkinLoader;
};

// What the video window takes from a skin: its pictures for one language
// (named after their objects) and its settings text.
struct TVideoWindowSkin {
  std::vector<std::pair<std::string, QImage>> pictures;
  std::string settings;
};
// Reads the enciphered skin file (found with LocateDataFile(".ksk")); false,
// with out emptied, when it is missing or damaged.
bool ReadVideoWindowSkin(const std::string& fileName, int32_t languageGroup, TVideoWindowSkin& out);
TVideoWindowSkin VideoWindowSkinOf(const TMySkinEngine& engine, int32_t languageGroup);

// A BMP file's picture as 32-bit RGB; null for anything that is no BMP, or
// whose sides are not within 1..kSkinMaxPictureSide.
QImage SkinPictureFromBmp(const std::vector<uint8_t>& bytes);

}  // namespace quorix::ui
