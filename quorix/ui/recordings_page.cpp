// The recordings page of the history and contacts window and the player
// below its pages: the WAV recordings and the enciphered voice messages of
// the recording folder, newest first, with their lengths; playing them (and
// a call record's voice message) on the ring device, and deleting them.
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QSlider>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "platform/wav_file.h"
#include "quorix/engine/data_table.h"
#include "quorix/engine/engine_datasets.h"
#include "quorix/engine/my_audio_stream.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/pmc_cipher.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/ui/call_history_window.h"
#include "quorix/ui/list_pictures.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {

namespace fd = quorix::foundation;
namespace en = quorix::engine;

namespace {

// The "WAV" value of a voice-message file (a store enciphered with the
// program's key). readable: the file could be read and deciphered.
bool ReadVoiceMessage(const std::string& path, fd::TMemoryStream& wav, bool* readable) {
  fd::TMyRegistry store;
  *readable = fd::LoadRegistryFile(path, store, fd::StoreKeyText(), fd::kStoreFileMarker);
  if (!*readable) return false;
  store.CloseKey();
  return store.ReadBinaryData("WAV", wav) && wav.Size() > 0;
}

// Whole seconds of a sound image; false when it is no readable sound.
bool SoundSeconds(const std::vector<uint8_t>& bytes, int64_t* seconds) {
  std::vector<int16_t> samples;
  std::string error;
  if (!qx::parseWav(bytes.data(), bytes.size(), &samples, &error) &&
      !en::DecodeSound(bytes.data(), bytes.size(), 0, &samples, &error))
    return false;
  *seconds = int64_t(samples.size() / qx::kWavSampleRate);
  return true;
}

fd::TDateTime FileDate(const std::string& path) {
  const QFileInfo info(Q(path));
  if (!info.exists()) return 0;
  const QDateTime t = info.lastModified();
  return double(QDate(1899, 12, 30).daysTo(t.date())) + double(t.time().msecsSinceStartOfDay()) / 86400000.0;
}

}  // namespace

QWidget* TfrmCallHistoryContacts::CreateRecordingsPage() {
  auto* page = new QWidget;
  page->setObjectName("TabSheetRecordings");
  auto* column = new QVBoxLayout(page);
  ListViewRecordings = new QTreeWidget(page);
  ListViewRecordings->setObjectName("ListViewRecordings");
  ListViewRecordings->setColumnCount(3);
  ListViewRecordings->setHeaderHidden(true);
  ListViewRecordings->setRootIsDecorated(false);
  ListViewRecordings->setColumnWidth(0, 280);
  ListViewRecordings->setColumnWidth(1, 160);
  column->addWidget(ListViewRecordings);
  connect(ListViewRecordings, &QTreeWidget::itemDoubleClicked, this, [this] { PlaySelectedRecording(); });
  return page;
}

QWidget* TfrmCallHistoryContacts::CreatePlayer() {
  PanelPlayer = new QWidget(this);
  PanelPlayer->setObjectName("PanelPlayer");
  auto* row = new QHBoxLayout(PanelPlayer);
  row->setContentsMargins(0, 2, 0, 2);
  PanelPlayerButtons = new QWidget(PanelPlayer);
  PanelPlayerButtons->setObjectName("PanelPlayerButtons");
  auto* buttons = new QHBoxLayout(PanelPlayerButtons);
  buttons->setContentsMargins(0, 0, 0, 0);
  const auto button = [&](QToolButton*& b, const char* name, TListButton picture) {
    b = new QToolButton(PanelPlayerButtons);
    b->setObjectName(name);
    b->setIcon(ListButtonPicture(picture));
    b->setAutoRaise(true);
    buttons->addWidget(b);
  };
  button(btnPlay, "btnPlay", TListButton::Play);
  button(btnStop, "btnStop", TListButton::Stop);
  button(btnDelete, "btnDelete", TListButton::Delete);
  lblProgress = new QLabel(kIdleProgress, PanelPlayerButtons);
  lblProgress->setObjectName("lblProgress");
  lblProgress->setMinimumWidth(110);
  lblProgress->setAlignment(Qt::AlignCenter);
  buttons->addWidget(lblProgress);
  row->addWidget(PanelPlayerButtons);
  TrackBarPosition = new QSlider(Qt::Horizontal, PanelPlayer);
  TrackBarPosition->setObjectName("TrackBarPosition");
  TrackBarPosition->setEnabled(false);
  row->addWidget(TrackBarPosition, 1);
  auto* speaker = new QLabel(PanelPlayer);
  speaker->setObjectName("ImageSpeaker");
  speaker->setPixmap(ListButtonPicture(TListButton::Speaker).pixmap(16, 16));
  row->addWidget(speaker);
  TrackBarVolume = new QSlider(Qt::Horizontal, PanelPlayer);
  TrackBarVolume->setObjectName("TrackBarVolume");
  TrackBarVolume->setRange(0, kVolumeMax);
  TrackBarVolume->setValue(kVolumeMax);
  TrackBarVolume->setFixedWidth(100);
  row->addWidget(TrackBarVolume);

  m_bar = {.owner = this,
           .position = TrackBarPosition,
           .progress = lblProgress,
           .volume = TrackBarVolume,
           .ringDevice = m_ctx.ringDevice,
           .started = [this] { m_playingFile = m_loadedFile; },
           .stopped = [this] { m_playingFile.clear(); }};
  m_player = MakeBarPlayer(m_bar);
  connect(btnPlay, &QToolButton::clicked, this, &TfrmCallHistoryContacts::PlayClicked);
  connect(btnStop, &QToolButton::clicked, this, &TfrmCallHistoryContacts::StopPlayer);
  connect(btnDelete, &QToolButton::clicked, this, &TfrmCallHistoryContacts::DeleteClicked);
  return PanelPlayer;
}

// ---- The list -----------------------------------------------------------------------------

void TfrmCallHistoryContacts::RefreshAudioFiles() {
  ListViewRecordings->clear();
  if (m_folder.empty()) return;
  QDir dir(Q(m_folder));
  const QStringList names =
      dir.entryList({"*.wav", "*.kvm"}, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  for (const QString& name : names) AddAudioFile(name);
}

void TfrmCallHistoryContacts::AddAudioFile(const QString& fileName) {
  const QString ext = QFileInfo(fileName).suffix().toUpper();
  const int kind = ext == "WAV" ? rkRecording : ext == "KVM" ? rkVoiceMessage : 0;
  if (kind == 0 || fileName.contains(u'/')) return;
  // A file is listed once, however often it is announced.
  for (int i = 0; i < ListViewRecordings->topLevelItemCount(); ++i)
    if (ListViewRecordings->topLevelItem(i)->data(0, kFileRole).toString() == fileName) return;
  auto* item = new QTreeWidgetItem(QStringList{QString(), QString(), QString()});
  item->setIcon(0, HistoryWindowPicture(kind == rkRecording ? 5 : 6));
  item->setData(0, kKindRole, kind);
  item->setData(0, kFileRole, fileName);
  const double date = FileDate(m_folder + fileName.toStdString());
  item->setData(0, kDateRole, date);
  // Newest first.
  int at = 0;
  while (at < ListViewRecordings->topLevelItemCount() &&
         ListViewRecordings->topLevelItem(at)->data(0, kDateRole).toDouble() >= date)
    ++at;
  ListViewRecordings->insertTopLevelItem(at, item);
  SetRecordingCaption(item);
  SetRecordingDate(item);
  SetRecordingLength(item);
}

void TfrmCallHistoryContacts::RemoveAudioFile(const QString& fileName) {
  for (int i = 0; i < ListViewRecordings->topLevelItemCount(); ++i) {
    if (ListViewRecordings->topLevelItem(i)->data(0, kFileRole).toString() != fileName) continue;
    delete ListViewRecordings->takeTopLevelItem(i);
    return;
  }
}

void TfrmCallHistoryContacts::SetRecordingCaption(QTreeWidgetItem* item) {
  const int kind = item->data(0, kKindRole).toInt();
  QString caption = LangText("CallHistory", kind == rkRecording ? "strRecordingFile" : "strVoiceMailFile");
  if (caption.isEmpty()) caption = item->data(0, kFileRole).toString();
  item->setText(0, caption);
}

void TfrmCallHistoryContacts::SetRecordingDate(QTreeWidgetItem* item) {
  item->setText(1, DateTimeDisplayText(item->data(0, kDateRole).toDouble()));
}

void TfrmCallHistoryContacts::SetRecordingLength(QTreeWidgetItem* item) {
  const std::string path = m_folder + item->data(0, kFileRole).toString().toStdString();
  int64_t seconds = 0;
  if (item->data(0, kKindRole).toInt() == rkRecording) {
    std::vector<uint8_t> bytes;
    const bool ok = fd::ReadWholeFile(path, bytes, qx::kWavMaxFileBytes) && SoundSeconds(bytes, &seconds);
    item->setText(2, ok ? Q(fd::FormatDuration(seconds)) : QStringLiteral("???"));
    return;
  }
  if (!QFileInfo::exists(Q(path))) return;
  fd::TMemoryStream wav;
  bool readable = false;
  const bool has = ReadVoiceMessage(path, wav, &readable);
  // A file that cannot be read keeps an empty column.
  if (!readable) return;
  item->setText(2, has && SoundSeconds(wav.Bytes(), &seconds) ? Q(fd::FormatDuration(seconds)) : QStringLiteral("???"));
}

// ---- Playing --------------------------------------------------------------------------------

void TfrmCallHistoryContacts::PlayClicked() {
  if (PageControl->currentIndex() == pgCallHistory)
    PlayFocusedVoiceMessage();
  else if (PageControl->currentIndex() == pgRecordings)
    PlaySelectedRecording();
}

void TfrmCallHistoryContacts::PlayVoiceMessageFile(const QString& fileName) {
  const std::string path = m_folder + fileName.toStdString();
  if (!QFileInfo::exists(Q(path))) return;
  fd::TMemoryStream wav;
  bool readable = false;
  if (!ReadVoiceMessage(path, wav, &readable)) return;
  m_player->Stop();
  if (!m_player->LoadFromStream(wav)) return;
  m_loadedFile = fileName;
  StartPlayback();
}

void TfrmCallHistoryContacts::PlayFocusedVoiceMessage() {
  const int row = FocusedCall();
  if (row < 0) return;
  const QString id = m_callsModel->Table().Text(row, "AmRecordID");
  // A row without a message names no file.
  if (id.isEmpty() || !m_ctx.datasets || m_ctx.datasets->VoiceMessageFile(id).empty()) return;
  PlayVoiceMessageFile(id + ".kvm");
}

void TfrmCallHistoryContacts::PlaySelectedRecording() {
  QTreeWidgetItem* item = ListViewRecordings->currentItem();
  if (!item) return;
  const QString name = item->data(0, kFileRole).toString();
  if (item->data(0, kKindRole).toInt() == rkVoiceMessage) {
    PlayVoiceMessageFile(name);
    return;
  }
  const std::string path = m_folder + name.toStdString();
  // Playing it again while it plays does not start it over.
  if (!QFileInfo::exists(Q(path)) || name == m_playingFile) return;
  std::vector<uint8_t> bytes;
  if (!fd::ReadWholeFile(path, bytes, qx::kWavMaxFileBytes)) return;
  m_player->Stop();
  if (!m_player->LoadFromStream(fd::TMemoryStream(std::move(bytes)))) return;
  m_loadedFile = name;
  StartPlayback();
}

void TfrmCallHistoryContacts::StartPlayback() {
  if (m_ctx.ringDevice) m_player->SetDeviceID(m_ctx.ringDevice());
  PlayOnBar(*m_player, m_bar);
}

void TfrmCallHistoryContacts::StopPlayer() {
  if (m_player) m_player->Stop();
}

// ---- Deleting -----------------------------------------------------------------------------

void TfrmCallHistoryContacts::DeleteClicked() {
  if (PageControl->currentIndex() == pgRecordings) {
    DeleteSelectedRecording();
    return;
  }
  if (PageControl->currentIndex() != pgCallHistory) return;
  const int row = FocusedCall();
  if (row < 0) return;
  const QString id = m_callsModel->Table().Text(row, "AmRecordID");
  if (id.isEmpty()) return;
  if (m_playingFile == id + ".kvm") m_player->Stop();
  DeleteVoiceMessage(id);
  // The record stays, and stays the focused one.
  FocusCall(row);
}

void TfrmCallHistoryContacts::DeleteVoiceMessage(const QString& id) {
  // The grid keeps its row while the record changes.
  m_busy = true;
  if (m_ctx.datasets) m_ctx.datasets->DeleteVoiceMessage(id);
  m_busy = false;
  RemoveAudioFile(id + ".kvm");
}

void TfrmCallHistoryContacts::DeleteSelectedRecording() {
  QTreeWidgetItem* item = ListViewRecordings->currentItem();
  if (!item) return;
  const QString name = item->data(0, kFileRole).toString();
  if (name == m_playingFile) m_player->Stop();
  if (item->data(0, kKindRole).toInt() == rkRecording) {
    if (m_ctx.datasets) m_ctx.datasets->DeleteRecordingFile(name);
    RemoveAudioFile(name);
  } else {
    DeleteVoiceMessage(QFileInfo(name).completeBaseName());
  }
}

}  // namespace quorix::ui
