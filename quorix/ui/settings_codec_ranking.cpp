// The codec ranking of the account page: the order in which an account
// offers its audio codecs, and which it offers at all.
#include <QPushButton>
#include <QSignalBlocker>
#include <QStringList>
#include <QTreeWidget>
#include <algorithm>
#include <cstdlib>

#include "quorix/foundation/codec_settings.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/ui/settings_dialog.h"

namespace quorix::ui {

namespace fd = quorix::foundation;
using engine::TAccountSettings;

namespace {

// Converts an account's codec ranking between its stored text, signed ids separated by spaces, and
// the checkable rows of a tree. The position is the rank; a positive id is offered, a negative one
// is listed but switched off. ShowCodecRanking merges the record with the default ranking and
// fills the tree, and StoreCodecRanking writes the tree back. Moving a row or restoring the
// defaults updates the record at once.
constexpr int kIdRole = Qt::UserRole;
constexpr size_t kMaxRankingText = 255;

// The numbers of a ranking text; a piece that is no number is kept as 0,
// which names no codec but still takes its place.
std::vector<int> RankingIds(const std::string& text) {
  std::vector<int> ids;
  for (const QString& piece : QString::fromStdString(text).split(' ', Qt::SkipEmptyParts)) ids.push_back(piece.toInt());
  return ids;
}

QString CodecCaption(int id) {
  // Ranking ids lie 1000 above the numbers CodecName takes: id 1008 asks for the name of 8. A
  // codec without a name shows its id.
  const std::string name = fd::CodecName(id - 1000);
  return name.empty() ? QString::number(id) : QString::fromStdString(name);
}

}  // namespace

// The defaults decide which codecs are listed: an id they lack is ignored, and one the ranking
// lacks stays, unchecked. With defaults "1 2 3" and ranking "3 -1", 3 is checked and moved to the
// front, then 1 is left unchecked at place 1, giving 3 on, 1 off, 2 off.
std::vector<TCodecRow> RankCodecRows(const std::string& ranking, const std::string& defaults) {
  std::vector<TCodecRow> rows;
  for (int id : RankingIds(defaults))
    if (id != 0) rows.push_back({std::abs(id), false});
  const std::vector<int> ranked = RankingIds(ranking);
  for (size_t i = 0; i < ranked.size(); ++i) {
    const int a = ranked[i];
    if (a == 0) continue;
    auto it = std::find_if(rows.begin(), rows.end(), [a](const TCodecRow& r) { return r.id == std::abs(a); });
    if (it == rows.end()) continue;
    it->checked = a > 0;
    // A position past the last row leaves the row where it is.
    if (i >= rows.size()) continue;
    // Copied before the erase, which invalidates the iterator. The erase leaves one row fewer, so
    // i is at most the new end and the insert stays in range.
    const TCodecRow row = *it;
    rows.erase(it);
    rows.insert(rows.begin() + std::ptrdiff_t(i), row);
  }
  return rows;
}

std::string CodecRowsToRanking(const std::vector<TCodecRow>& rows) {
  QStringList parts;
  // The sign carries the check mark: 8 checked and 3 unchecked give "8 -3".
  for (const TCodecRow& r : rows) parts << QString::number(r.checked ? std::abs(r.id) : -std::abs(r.id));
  return parts.join(' ').trimmed().left(kMaxRankingText).toStdString();
}

void TfrmSettingsEditor::ShowCodecRanking(const TAccountSettings& record) {
  fd::TCodecSettings codecs(m_settings.Store());
  const std::string defaults = codecs.DefaultCodecRanking(m_settings.Vars.DefaultUseBroadBand);
  {
    // Filling the tree would otherwise report each check state as if the user had clicked it.
    const QSignalBlocker block(TreeAccountAudioCodecRank);
    TreeAccountAudioCodecRank->clear();
    for (const TCodecRow& row : RankCodecRows(record.audioCodecRank, defaults)) {
      auto* item = new QTreeWidgetItem(TreeAccountAudioCodecRank, {CodecCaption(row.id)});
      item->setData(0, kIdRole, row.id);
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
      item->setCheckState(0, row.checked ? Qt::Checked : Qt::Unchecked);
    }
    if (TreeAccountAudioCodecRank->topLevelItemCount() > 0) {
      TreeAccountAudioCodecRank->setCurrentItem(TreeAccountAudioCodecRank->topLevelItem(0));
      TreeAccountAudioCodecRank->topLevelItem(0)->setSelected(true);
    }
  }
  // The blocked signals included the change of the current row, so the buttons are updated by
  // hand.
  UpdateCodecButtons();
}

void TfrmSettingsEditor::StoreCodecRanking(TAccountSettings& record) {
  std::vector<TCodecRow> rows;
  for (int i = 0; i < TreeAccountAudioCodecRank->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = TreeAccountAudioCodecRank->topLevelItem(i);
    rows.push_back({item->data(0, kIdRole).toInt(), item->checkState(0) == Qt::Checked});
  }
  record.audioCodecRank = CodecRowsToRanking(rows);
}

void TfrmSettingsEditor::UpdateCodecButtons() {
  const int n = TreeAccountAudioCodecRank->topLevelItemCount();
  // Without a current row the index is -1, which disables both buttons.
  const int k = TreeAccountAudioCodecRank->indexOfTopLevelItem(TreeAccountAudioCodecRank->currentItem());
  btnAccountAudioCodecRankUp->setEnabled(k > 0);
  btnAccountAudioCodecRankDown->setEnabled(k >= 0 && k < n - 1);
}

void TfrmSettingsEditor::MoveCodecRow(int delta) {
  QTreeWidget* tree = TreeAccountAudioCodecRank;
  const int k = tree->indexOfTopLevelItem(tree->currentItem());
  const int to = k + delta;
  if (k < 0 || to < 0 || to >= tree->topLevelItemCount()) return;
  {
    const QSignalBlocker block(tree);
    // Taking the item out does not delete it, so its id and check mark survive the move.
    QTreeWidgetItem* item = tree->takeTopLevelItem(k);
    tree->insertTopLevelItem(to, item);
    tree->setCurrentItem(item);
    item->setSelected(true);
    tree->scrollToItem(item);
  }
  UpdateCodecButtons();
  if (TAccountSettings* r = CurrentAccountRecord()) StoreCodecRanking(*r);
}

void TfrmSettingsEditor::SetDefaultRanking(bool broadband) {
  TAccountSettings* r = CurrentAccountRecord();
  if (r == nullptr) return;
  r->audioCodecRank = fd::TCodecSettings(m_settings.Store()).DefaultCodecRanking(broadband);
  ShowCodecRanking(*r);
  // The tree was filled by merging with the program's default ranking, which need not be the one
  // asked for here; storing it back makes the record equal to what is shown.
  StoreCodecRanking(*r);
}

}  // namespace quorix::ui
