#pragma once
// Drop-downs whose entries are data of unbounded length, such as the sound
// server's device descriptions: a box the page keeps narrow cuts them, so
// the open list is made as wide as its longest entry and each entry and
// the box carry their whole text as a tool tip (which a screen reader
// takes as the description).
#include <QComboBox>
#include <QString>

namespace quorix::ui {

// The least width of a drop-down's open list (Qt makes it no narrower than
// the box): `needed`, its longest entry with the list's margins, but never
// wider than the screen's `available` width when one is known (> 0).
int WholeEntriesWidth(int needed, int available);

// Keeps the box's open list wide enough for every entry and gives the
// entries without a tool tip of their own their text as one, and the box
// the entry it shows; follows later fills and choices by itself. Call once.
void ShowWholeEntries(QComboBox* combo);

// The tool tip of an entry that has a second name (a device's node name,
// or ALSA's description): the text shown, then the other name on its own
// line when it says more.
QString EntryToolTip(const QString& text, const QString& otherName);

// A drop-down for such data: where the box is narrower than the entry it
// shows, the entry ends in "…" instead of being cut off mid-letter.
class TElidingComboBox : public QComboBox {
 public:
  using QComboBox::QComboBox;
  // The text the closed box shows: the current entry, elided to its field.
  QString ShownText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString ShownText(const QStyleOptionComboBox& option) const;
};

}  // namespace quorix::ui
