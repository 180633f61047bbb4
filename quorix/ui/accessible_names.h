#pragma once
// Accessible names and descriptions of the windows' controls, for screen
// readers. One table, the language files' "Accessible" section, keyed by
// the control's objectName: "<name>" is its name ("@<label>": the text of
// that label of the same window), "<name>.Desc" its description. A new control gets its two lines there; the window
// tests name every control left without them.
#include <QString>
#include <QStringList>

class QWidget;

namespace quorix::ui {

// The language section of the table.
inline constexpr char kAccessibleSection[] = "Accessible";

// Names and describes every control below root (root included) that has a
// row, and lets text fields and lists take the focus with Tab. Call it when
// the window's texts are set, and again after a language change.
void ApplyAccessibleTexts(QWidget* root);

// Drop-downs named by their label, not by the entry they show (Qt's own
// interface on Linux), and menu entries that show a key beside their text
// named without it; installed once, by ApplyAccessibleTexts too.
void InstallAccessibleComboBoxes();

// A control a screen reader stops at: buttons, fields, boxes, sliders,
// bars, lists; not the parts Qt builds into its own controls.
bool IsAccessibleControl(const QWidget* w);
// The controls below root (their objectName, or their class when unnamed)
// without an accessible name a person can read (one with a letter or
// digit), or without a description; what the tests check.
QStringList ControlsWithoutAccessibleText(const QWidget* root);
// The text fields and lists below root that Tab does not reach.
QStringList FieldsTabDoesNotReach(const QWidget* root);

// The caption a person reads for a control: a button's own text, else the
// label beside it, else the title of a group that holds it alone; empty
// without one (a symbol is no caption).
QString VisibleCaption(QWidget* control);
// The controls shown below root whose accessible name does not say their
// caption (a screen reader's user hears another word than a sighted user
// reads), as "name: \"heard\" for \"read\"".
QStringList NamesThatLeaveOutTheirCaption(const QWidget* root);
// The names that more than one control shown below root has, each once.
QStringList NamesSharedByControls(const QWidget* root);

}  // namespace quorix::ui
