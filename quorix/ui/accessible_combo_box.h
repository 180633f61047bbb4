#pragma once
// A drop-down as a screen reader should meet it: named by its accessible
// name or the label beside it, the entry it shows as its value, its list
// as its child. Qt's own interface on Linux names a drop-down by the entry
// it shows, whatever name it was given ("Yes" for "Account active").
// A leaf of its own (Qt only): the program and the set-up wizard library
// each install it through a factory of theirs.
class QAccessibleInterface;
class QComboBox;

namespace quorix::ui {

QAccessibleInterface* NewAccessibleComboBox(QComboBox* combo);

}  // namespace quorix::ui
