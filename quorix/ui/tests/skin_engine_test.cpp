// The skin engine on ".ksk" stores written in kstore's text form, and the
// mask-colour region.
#include "quorix/ui/skin_engine.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <cstring>
#include <string>

#include "quorix/foundation/kstore_text.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/ui/mask_region.h"

namespace quorix::ui {
namespace {

namespace fd = quorix::foundation;

// Two hex digits stand for one byte, and the damaged-picture test relies on that when it works out
// a character position inside the text.
std::string Hex(const QByteArray& bytes) { return bytes.toHex().toStdString(); }

// A BMP file of one colour as kstore's binary value text.
std::string BmpValue(int width, int height, QRgb colour = qRgb(10, 20, 30)) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  // EXPECT_TRUE is used since ASSERT_TRUE needs a function returning void. A failed save is
  // reported, yet the helper still returns its text.
  EXPECT_TRUE(image.save(&buffer, "BMP"));
  return "hex:" + Hex(bytes);
}

// The store stream packed from kstore text.
fd::TMemoryStream Packed(const std::string& text) {
  // Text goes through a real store and its own writer, so the engine reads the same byte layout
  // that SaveToStream produces. A parse error is reported with its message and the test runs on.
  fd::TMyRegistry store;
  std::string error;
  EXPECT_TRUE(fd::PackStoreText(text, store, "", error)) << error;
  fd::TMemoryStream stream;
  store.SaveToStream(stream);
  // Reading has to begin at the header, so the stream is put back to its start after the write.
  stream.Seek(0);
  return stream;
}

// The stream dies on return, so whatever the tests look up afterwards must be held by the engine
// itself. The result is the engine's own verdict; the tests assert it.
bool Load(TMySkinEngine& engine, const std::string& text) {
  fd::TMemoryStream stream = Packed(text);
  return engine.LoadFromStream(stream);
}

// Holds for a fresh engine and equally after a refused load, which is how the tests show that a
// failed read leaves nothing half loaded behind.
void ExpectDefaults(const TMySkinEngine& e) {
  EXPECT_TRUE(e.Objects().empty());
  EXPECT_EQ(e.SkinGroups(), std::vector<std::string>{"0"});
  // The default order has one entry for each id from 100 to 197, which makes 98, and the entry for
  // an id sits at index id - 100. The size is asserted first because the lines below index into
  // the list; a failure leaves only this helper, not the calling test.
  ASSERT_EQ(e.CreationOrder().size(), 98u);
  EXPECT_EQ(e.CreationOrder().front(), "AA");
  EXPECT_EQ(e.CreationOrder()[54], "");  // id 154
  EXPECT_EQ(e.CreationOrder().back(), "ScriptBtn10");
  EXPECT_EQ(e.VersionMajor(), 1);
  EXPECT_EQ(e.BackgroundColor(), 0xFF000001u);
  // Red and blue are equal here, so this value reads the same in either byte order.
  EXPECT_EQ(e.TransparentColor(), 0xFF00FFu);
  EXPECT_FALSE(e.Verified());
  EXPECT_FALSE(e.Modified());
}

// The ids are samples, chosen largely at the ends of runs of one kind, where a table shifted by
// one entry would show.
TEST(SkinTables, NamesKindsAndFramesOfTheObjectTable) {
  struct Row {
    int32_t id;
    const char* name;
    TSkinObjectKind kind;
    int frames;
  };
  using K = TSkinObjectKind;
  // An id without an object, such as 154 or 198, has an empty name and still counts one frame, not
  // zero. Id 164 shows that a kind can exist without a name.
  const Row rows[] = {
      {1, "BgMainNoVideo", K::sokBackground, 1},
      {100, "AA", K::sokToggleButton, 5},
      {106, "Line1", K::sokLineButton, 6},
      {111, "Line6", K::sokLineButton, 6},
      {116, "Digit1", K::sokButton, 5},
      {125, "Digit0", K::sokButton, 5},
      {132, "MainLabelStatus", K::sokLabel, 1},
      {138, "Area4", K::sokArea, 1},
      {139, "TrackbarSpeaker", K::sokTrackbar, 2},
      {142, "GaugeMicro", K::sokGauge, 1},
      {149, "WVChkStartVideo", K::sokToggleButton, 5},
      {154, "", K::sokNone, 1},
      {164, "", K::sokWebBrowser, 1},
      {170, "BrowserButton5", K::sokBrowserButton, 5},
      {175, "MainVideoPanelLocal", K::sokVideoPanel, 1},
      {183, "BORDER_BOTTOM_RIGHT", K::sokBackground, 1},
      {188, "ScriptBtn01", K::sokScriptButton, 5},
      {197, "ScriptBtn10", K::sokScriptButton, 5},
      {198, "", K::sokNone, 1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(SkinObjectName(r.id), r.name) << r.id;
    EXPECT_EQ(SkinObjectKind(r.id), r.kind) << r.id;
    // The frame count hangs on the kind, not on the id, so it is asked for with the kind the
    // engine itself reports.
    EXPECT_EQ(SkinFrameCount(SkinObjectKind(r.id)), r.frames) << r.id;
  }
  // The sweep crosses both ends of both ranges, so the neighbours 147, 152, 175 and 184 are
  // checked to be outside.
  for (int32_t id = 140; id <= 190; ++id)
    EXPECT_EQ(IsVideoWindowSkinObject(id), (id >= 148 && id <= 151) || (id >= 176 && id <= 183)) << id;
}

TEST(SkinEngine, WhatIsNoStoreLoadsNothingAndLeavesTheDefaults) {
  TMySkinEngine engine;
  ExpectDefaults(engine);
  fd::TMemoryStream empty;
  EXPECT_FALSE(engine.LoadFromStream(empty));
  ExpectDefaults(engine);
  // Not empty, but no store either: the refusal must come from the content, not just from a length
  // of zero.
  fd::TMemoryStream wrong(std::string(2000, 'x'));
  EXPECT_FALSE(engine.LoadFromStream(wrong));
  ExpectDefaults(engine);
}

TEST(SkinEngine, LanguageGroupsKeepTheirPicturesAndTheLastGroupsPlaces) {
  TMySkinEngine engine;
  // The text names 1031 before 0 on purpose: the result must follow the order in which the engine
  // visits the groups, not the order of writing.
  ASSERT_TRUE(Load(engine,
                   "[\\Window_Main\\Objects\\1031]\n"
                   "binary Digit1 = " +
                       BmpValue(250, 30, qRgb(255, 0, 0)) +
                       "\n"
                       "int Digit1_X = 77\n"
                       "[\\Window_Main\\Objects\\0]\n"
                       "binary Digit1 = " +
                       BmpValue(250, 30, qRgb(0, 0, 255)) +
                       "\n"
                       "int Digit1_X = 5\n"
                       "binary Line1 = " +
                       BmpValue(600, 19) +
                       "\n"
                       "binary TrackbarMicro = " +
                       BmpValue(40, 100) +
                       "\n"
                       "binary TrackbarSpeaker = " +
                       BmpValue(40, 100) +
                       "\n"
                       "int TrackbarSpeaker_Width = 20\nint TrackbarSpeaker_Height = 90\n"
                       "[\\Window_Main\\Objects\\7]\n"
                       "[\\Window_Main\\Objects\\Deutsch]\n"
                       "binary Digit2 = " +
                       BmpValue(250, 30) + "\n"));
  // The order is that of text, not of numbers, or "7" would come before "1031". A group without
  // objects is still listed, while "Deutsch" is not.
  EXPECT_EQ(engine.SkinGroups(), (std::vector<std::string>{"0", "1031", "7"}));

  const TMyObject* digit = engine.FindObject(116);
  ASSERT_NE(digit, nullptr);
  EXPECT_EQ(digit->BitmapGroups(), (std::vector<int32_t>{0, 1031}));
  EXPECT_EQ(digit->Position().x(), 77);  // "1031" is visited after "0"
  // The width of one frame: the picture is 250 wide and a button has 5 frames, so 250 / 5 = 50.
  // The height is taken whole.
  EXPECT_EQ(digit->Size(), QSize(50, 30));
  QImage picture;
  ASSERT_TRUE(engine.GetBitmap(&picture, 116, 1031));
  EXPECT_EQ(picture.pixel(0, 0), qRgb(255, 0, 0));
  ASSERT_TRUE(engine.GetBitmap(&picture, 116, 1033));  // falls back to group 0
  EXPECT_EQ(picture.pixel(0, 0), qRgb(0, 0, 255));
  // GetBitmap hands out the whole strip with its five frames side by side, not a single frame of
  // 50.
  EXPECT_EQ(picture.width(), 250);

  // A line button has 6 frames, so 600 / 6 = 100.
  EXPECT_EQ(engine.FindObject(106)->Size(), QSize(100, 19));
  EXPECT_EQ(engine.FindObject(140)->Size(), QSize(0, 0));  // no _Width: the size is replaced by 0
  // The stored height of 90 wins over the picture's 100. The width alone would prove nothing, as
  // 40 / 2 frames is 20 as well.
  EXPECT_EQ(engine.FindObject(139)->Size(), QSize(20, 90));
  EXPECT_EQ(engine.FindObject(117), nullptr);  // the group that is no number is skipped
  EXPECT_FALSE(engine.GetBitmap(&picture, 117, 0));
  // Without a place to put the picture the call returns false, even though object 116 has one.
  EXPECT_FALSE(engine.GetBitmap(nullptr, 116, 0));
  // Filling the engine from a stream is not an edit.
  EXPECT_FALSE(engine.Modified());
}

TEST(SkinEngine, LabelsAreasAndBrowsersTakeTheirValuesCutToTheirFields) {
  const std::string longName(70, 'F');
  const std::string longParam(200, 'p');
  TMySkinEngine engine;
  ASSERT_TRUE(Load(engine,
                   "[\\Window_Main\\Objects\\0]\n"
                   "bool MainLabelStatus = true\nint MainLabelStatus_X = 3\n"
                   "string MainLabelStatus_FontName = \"" +
                       longName +
                       "\"\nbool MainLabelStatus_FontBold = true\n"
                       "bool MainLabelDisplay = false\nint MainLabelDisplay_X = 9\n"
                       "string MainLabelDisplay_FontName = \"Tahoma\"\n"
                       "bool Area1 = true\nint Area1_ActionType = 258\nstring Area1_ActionParam = \"" +
                       longParam +
                       "\"\n"
                       "bool WebBrowser = true\nbinary WebBrowser_Script = text:\"one\\r\\ntwo\\r\\n\"\n"
                       "bool MainVideoPanelRemote = true\nint MainVideoPanelRemote_Width = 176\n"));
  const TMyObject* label = engine.FindObject(132);
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(label->Defined());
  // 70 characters are cut to the 64 the field holds.
  EXPECT_EQ(label->Font().name, std::string(64, 'F'));
  // The store gives no font size, so the default of 8 stays.
  EXPECT_EQ(label->Font().size, 8);
  EXPECT_TRUE(label->Font().bold);
  // Neither side is stored, so both keep the default of 10; a trackbar in the same case gets 0
  // instead.
  EXPECT_EQ(label->Size(), QSize(10, 10));
  EXPECT_EQ(label->Position(), QPoint(3, 0));
  // A false value means no object at all, even with a position and a font stored beside it.
  EXPECT_EQ(engine.FindObject(133), nullptr);

  const TMyObject* area = engine.FindObject(135);
  ASSERT_NE(area, nullptr);
  // Only the low byte of the number is kept: 258 is 0x102, which leaves 2.
  EXPECT_EQ(area->Action().type, 2);
  EXPECT_EQ(area->Action().param, std::string(128, 'p'));
  // The line break after "two" ends that line and does not add an empty third one.
  EXPECT_EQ(engine.FindObject(162)->Script(), (std::vector<std::string>{"one", "two"}));
  // Each side falls back by itself: the width is stored, the height keeps its default of 10.
  EXPECT_EQ(engine.FindObject(174)->Size(), QSize(176, 10));
  // The font of an object that is not a label means none.
  EXPECT_EQ(TMyObject(116).Font().color, kSkinColorNone);
}

TEST(SkinEngine, HeaderCreationOrderAndVideoWindow) {
  TMySkinEngine engine;
  ASSERT_TRUE(Load(engine,
                   "[\\]\nstring Author = \"Ann\"\nint VersionMajor = 3\nint ViewTransparentColor = 255\n"
                   "binary ObjWinMainCreationOrder = hex:\n"
                   "bool Verified = true\n"
                   "[\\Window_Video\\Objects]\n"
                   "binary VideoWindowSettings = text:\"[VIDEO_WINDOW_SETTINGS]\\r\\nLocalVideoPosition=2\\r\\n\"\n"
                   "[\\Window_Video\\Objects\\0]\n"
                   "binary BORDER_TOP_LEFT = " +
                       BmpValue(12, 20) +
                       "\n"
                       "binary WVBtnClose = " +
                       BmpValue(150, 18) + "\nint WVBtnClose_X = 4\n"));
  EXPECT_EQ(engine.Author(), "Ann");
  EXPECT_EQ(engine.VersionMajor(), 3);
  EXPECT_EQ(engine.TransparentColor(), 255u);
  EXPECT_TRUE(engine.Verified());
  EXPECT_EQ(engine.CreationOrder().size(), 98u);  // the empty value keeps the default
  // The settings are kept as raw text, with their line breaks, and not taken apart here.
  EXPECT_EQ(engine.VideoWindowSettings(), "[VIDEO_WINDOW_SETTINGS]\r\nLocalVideoPosition=2\r\n");
  ASSERT_EQ(engine.Objects().size(), 2u);
  EXPECT_EQ(engine.Objects()[0]->Id(), 176);  // the borders are visited before the buttons
  // The close button has 5 frames, so 150 / 5 = 30.
  EXPECT_EQ(engine.Objects()[1]->Size(), QSize(30, 18));

  // A second load into the same engine replaces the first: the two video window objects are gone.
  // The names are taken in the order given, without sorting.
  ASSERT_TRUE(Load(engine, "[\\]\nbinary ObjWinMainCreationOrder = text:\"B\\r\\nA\"\n"));
  EXPECT_EQ(engine.CreationOrder(), (std::vector<std::string>{"B", "A"}));
  EXPECT_TRUE(engine.Objects().empty());
}

TEST(SkinEngine, DamagedFilesAndPicturesAreRefusedWithoutHarm) {
  const std::string good = "[\\Window_Main\\Objects\\0]\nbinary Digit1 = " + BmpValue(250, 30) + "\n";
  // One valid store is the source of the damaged copies below, so each is refused for its own
  // damage and not for a fault in the text.
  fd::TMemoryStream whole = Packed(good);

  // Cut short.
  fd::TMemoryStream cut(std::vector<uint8_t>(whole.Bytes().begin(), whole.Bytes().end() - 10));
  TMySkinEngine engine;
  EXPECT_FALSE(engine.LoadFromStream(cut));
  ExpectDefaults(engine);

  // A key that is its own grandparent: the key record of "Objects" is made
  // the child of "0", its own child.
  std::vector<uint8_t> cyclic = whole.Bytes();
  // Records start after the header, so offset 0 can stand for "not found", which the assertion
  // after the loop depends on.
  size_t objects = 0, zero = 0;
  // Records lie one behind the other, and the loop stops once a whole record no longer fits. The
  // step is at least one record, so it comes to an end.
  for (size_t off = fd::kStoreHeaderSize; off + fd::kStoreRecordSize <= cyclic.size();) {
    // The name starts 10 bytes into the record and is read up to its zero byte. Byte 8 tells a key
    // from a value and byte 9 gives the value's type.
    const std::string name(reinterpret_cast<const char*>(cyclic.data() + off + 10));
    if (cyclic[off + 8] == fd::kNodeKey && name == "Objects") objects = off;
    if (cyclic[off + 8] == fd::kNodeKey && name == "0") zero = off;
    int32_t size = 0, deflated = 0;
    // Copied byte by byte, since a record behind packed data may start at an offset that is not
    // aligned for an int32_t.
    std::memcpy(&size, cyclic.data() + off + 76, 4);
    std::memcpy(&deflated, cyclic.data() + off + 80, 4);
    // A binary value's packed bytes follow its record and must be skipped, or the next round would
    // take them for a record.
    off += fd::kStoreRecordSize + (cyclic[off + 9] == fd::kTypeBinary ? size_t(deflated) : 0);
  }
  ASSERT_TRUE(objects && zero);
  // The first four bytes of a record are its own id and the next four its parent's. Giving
  // "Objects" the id of "0" as parent closes a ring, so following parents from either key would
  // never reach the root.
  std::memcpy(cyclic.data() + objects + 4, cyclic.data() + zero, 4);
  fd::TMemoryStream cyclicStream(cyclic);
  EXPECT_FALSE(engine.LoadFromStream(cyclicStream));
  ExpectDefaults(engine);

  // Larger than any skin.
  std::vector<uint8_t> huge = whole.Bytes();
  // One byte over the limit. The front is still the whole valid store, followed by zeros.
  huge.resize(kSkinMaxStreamBytes + 1);
  fd::TMemoryStream hugeStream(std::move(huge));
  EXPECT_FALSE(engine.LoadFromStream(hugeStream));

  // Pictures that are no BMP, claim sides beyond the bound or are cut: the
  // object exists (its place was read) without a picture.
  std::string giant = BmpValue(8, 8);
  // A BMP file keeps its width at byte 18 as four bytes, low byte first. In the text that is
  // character 4 + 2 * 18 = 40, behind "hex:", and 100000 is 0x000186A0, hence a0 86 01 00.
  giant.replace(4 + 2 * 18, 8, "a0860100");  // width 100000
  std::string truncated = BmpValue(250, 30);
  // Half the text keeps the BMP header whole, so the sides look right and only the pixel rows run
  // out.
  truncated.resize(truncated.size() / 2);
  ASSERT_TRUE(Load(engine,
                   "[\\Window_Main\\Objects\\0]\nbinary Digit1 = text:\"not a picture\"\n"
                   "int Digit1_X = 2\nbinary Digit2 = " +
                       giant + "\nbinary Digit3 = " + truncated + "\nbinary Digit4 = " + BmpValue(250, 30) + "\n"));
  QImage picture;
  for (int32_t id : {116, 117, 118}) {
    ASSERT_NE(engine.FindObject(id), nullptr) << id;
    EXPECT_FALSE(engine.GetBitmap(&picture, id, 0)) << id;
  }
  // Three bad pictures do not stop the load: the good one after them is still read.
  EXPECT_TRUE(engine.GetBitmap(&picture, 119, 0));
}

TEST(SkinEngine, AddBitmapCreatesAndRemovesObjects) {
  TMySkinEngine engine;
  QImage picture(100, 10, QImage::Format_RGB32);
  picture.fill(Qt::red);
  // A null picture for an id that has no object must not create one.
  engine.AddBitmap(QImage(), 116, 0);
  EXPECT_EQ(engine.FindObject(116), nullptr);
  engine.AddBitmap(picture, 116, 0);
  // The same rule as when loading: 100 / 5 frames = 20.
  EXPECT_EQ(engine.FindObject(116)->Size(), QSize(20, 10));
  EXPECT_TRUE(engine.Modified());
  // Taking away the object's only picture removes the object itself.
  engine.AddBitmap(QImage(), 116, 0);
  EXPECT_EQ(engine.FindObject(116), nullptr);
  int changes = 0;
  // Attached only now, so that the edits above are not counted.
  engine.OnChange = [&](TMySkinEngine&) { ++changes; };
  engine.SetModified(false);
  // The flag is already false here, so this second call must not notify again.
  engine.SetModified(false);
  EXPECT_EQ(changes, 1);
}

TEST(MaskRegion, MaskColourPixelsBecomeTheRegionMovedByTheOffset) {
  QImage picture(6, 3, QImage::Format_RGB32);
  picture.fill(Qt::white);
  const QRgb magenta = qRgb(255, 0, 255);
  for (int x = 0; x < 6; ++x) picture.setPixel(x, 0, magenta);  // a whole row
  picture.setPixel(0, 1, magenta);                              // two runs in one row
  picture.setPixel(4, 1, magenta);
  picture.setPixel(5, 1, magenta);  // touching the right edge
  // Pixel (x, y) lands at (10 + x, 20 + y): the run starting at pixel (4, 1) begins at (14, 21).
  const QRegion region = RegionFromMaskColor(10, 20, picture, 0xFF00FF);
  struct Probe {
    int x, y;
    bool inside;
  };
  // The probes sit on both sides of the run ends: 11 lies in the gap of the second row, 16 just
  // past the right edge. (10, 22) is in the row without mask colour, and (0, 0) shows that the
  // region was moved, not stretched.
  const Probe probes[] = {{10, 20, true}, {15, 20, true}, {16, 20, false}, {10, 21, true},  {11, 21, false},
                          {14, 21, true}, {15, 21, true}, {16, 21, false}, {10, 22, false}, {0, 0, false}};
  for (const Probe& p : probes) EXPECT_EQ(region.contains(QPoint(p.x, p.y)), p.inside) << p.x << "," << p.y;
  // The third row has no mask pixel, so the height is 2 and not the picture's 3.
  EXPECT_EQ(region.boundingRect(), QRect(10, 20, 6, 2));

  // A colour that does not occur and a null picture both give an empty region.
  EXPECT_TRUE(RegionFromMaskColor(0, 0, picture, 0x123456).isEmpty());
  EXPECT_TRUE(RegionFromMaskColor(0, 0, QImage(), 0xFF00FF).isEmpty());
  // Red sits in the low byte of a colour value.
  picture.fill(qRgb(1, 2, 3));
  // 0x030201 is blue 3, green 2, red 1. Magenta could not show this order, as its red and blue are
  // equal.
  EXPECT_EQ(RegionFromMaskColor(0, 0, picture, 0x030201).boundingRect(), QRect(0, 0, 6, 3));
}

}  // namespace
}  // namespace quorix::ui
