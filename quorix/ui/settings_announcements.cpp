// The announcements page of the settings dialog and its link to the
// announcement wizard.
#include "quorix/ui/settings_announcements.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPainter>
#include <QPushButton>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "quorix/engine/my_audio_stream.h"
#include "quorix/foundation/announcements.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/services.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/xml_list.h"
#include "quorix/ui/announcement_wizard.h"
#include "quorix/ui/message_box.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {

namespace fd = quorix::foundation;

namespace {

// Shows the announcements as a flat tree and turns clicks into changes of the list that the
// context returns. Each row carries its announcement's GUID as text and is resolved back through
// it when needed, so no item pointer is kept between events. Adding and editing go through one
// wizard held in a static slot: when it finishes, the page copies its data into the list, and a
// queued call then takes the wizard down. Previews run on one player owned by the page, unloaded
// before the wizard opens, before a deletion and before another preview. A stored change ends in a
// save followed by AnnouncementsChanged.
constexpr int kGuidRole = Qt::UserRole;

QString PageText(const char* ident) { return LangText("SettingsDialog", ident); }

// Static, so all page objects share the one slot. The QPointer becomes null by itself when the
// wizard is destroyed, so callers see null instead of a dangling pointer.
QPointer<TfrmAMAnnouncementWizard>& WizardSlot() {
  static QPointer<TfrmAMAnnouncementWizard> wizard;
  return wizard;
}

// The tool buttons' pictures: 0 add, 1 edit, 2 delete (Qt greys them when
// the button is disabled).
QIcon ToolPicture(int kind) {
  QPixmap pm(16, 16);
  // A new QPixmap starts with undefined pixels, so it is cleared before anything is drawn.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  if (kind == 0) {
    p.setPen(QPen(QColor(40, 150, 60), 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(8, 3, 8, 13);
    p.drawLine(3, 8, 13, 8);
  } else if (kind == 1) {
    p.setPen(QPen(QColor(60, 90, 170), 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(4, 12, 12, 4);
    p.setPen(QPen(QColor(60, 90, 170), 1));
    p.drawLine(2, 14, 5, 13);
  } else {
    p.setPen(QPen(QColor(190, 40, 40), 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(4, 4, 12, 12);
    p.drawLine(12, 4, 4, 12);
  }
  return QIcon(pm);
}

// The samples of a WAV image (its header found by its chunks), as bytes.
std::vector<uint8_t> SamplesOf(const fd::TMemoryStream& wav) {
  std::vector<int16_t> samples;
  std::string error;
  std::vector<uint8_t> out;
  // An empty stream and a failed decode both give an empty vector; the error text is dropped, so a
  // caller cannot tell the two apart.
  if (wav.Size() == 0 || !engine::DecodeSound(wav.Bytes().data(), wav.Size(), 0, &samples, &error)) return out;
  out.reserve(samples.size() * 2);
  for (int16_t s : samples) {
    // Low byte first, whatever the host's byte order: the sample -2 is 0xFFFE and becomes FE, FF.
    out.push_back(uint8_t(uint16_t(s) & 0xFF));
    out.push_back(uint8_t(uint16_t(s) >> 8));
  }
  return out;
}

// Raw samples into the stream as a WAV image.
void WriteWave(const std::vector<uint8_t>& samples, fd::TMemoryStream& stream) {
  // The stream of an edited item still holds its former recording, so it is emptied first; it is
  // rewound at the end for the next reader.
  stream.Clear();
  const fd::TMemoryStream pcm(samples);
  fd::WriteWaveFile(&pcm, &stream);
  stream.Seek(0);
}

}  // namespace

// Builds the widgets and wires the player before the first fill. FillAnnouncements ends in
// UpdateControlStates, which touches the three tool buttons, so they must exist by then.
TAnnouncementsPage::TAnnouncementsPage(TAnnouncementsPageContext context, QWidget* parent)
    : QWidget(parent), m_context(std::move(context)), m_player(std::make_unique<engine::TMyAudioStream>()) {
  setObjectName("TabSheetWsAM");
  WsAM = new QTabWidget(this);
  WsAM->setObjectName("WsAM");
  auto* tab = new QWidget;
  tab->setObjectName("WsAMMain");
  // The tab starts without a text; ApplyLanguage supplies it, at construction as well as on a
  // later language change.
  WsAM->addTab(tab, QString());

  gbAMAnnouncements = new QGroupBox(tab);
  gbAMAnnouncements->setObjectName("gbAMAnnouncements");
  TreeAmAnnouncements = new QTreeWidget(gbAMAnnouncements);
  TreeAmAnnouncements->setObjectName("TreeAmAnnouncements");
  TreeAmAnnouncements->setColumnCount(1);
  TreeAmAnnouncements->setHeaderHidden(true);
  TreeAmAnnouncements->setRootIsDecorated(false);
  TreeAmAnnouncements->setSelectionMode(QAbstractItemView::SingleSelection);
  TreeAmAnnouncements->setFocusPolicy(Qt::StrongFocus);
  TreeAmAnnouncements->setStyleSheet("QTreeView::item:focus { outline: none; }");
  connect(TreeAmAnnouncements, &QTreeWidget::currentItemChanged, this, [this] { UpdateControlStates(); });
  connect(TreeAmAnnouncements, &QTreeWidget::itemDoubleClicked, this, [this] {
    // A double click obeys the Edit button's state, so it does nothing on a built-in announcement
    // or while a wizard is open.
    if (tbAmAnnouncementEdit->isEnabled()) EditAnnouncement();
  });

  const auto toolButton = [this](const char* name, int picture) {
    auto* b = new QToolButton(gbAMAnnouncements);
    b->setObjectName(name);
    b->setIcon(ToolPicture(picture));
    b->setAutoRaise(true);
    // One handler serves the three buttons; the captured pointer tells it which one was clicked.
    connect(b, &QToolButton::clicked, this, [this, b] { tbAmAnnouncementBtnClick(b); });
    return b;
  };
  tbAmAnnouncementAdd = toolButton("tbAmAnnouncementAdd", 0);
  tbAmAnnouncementEdit = toolButton("tbAmAnnouncementEdit", 1);
  tbAmAnnouncementDelete = toolButton("tbAmAnnouncementDelete", 2);
  btnPlayAnnouncement1 = new QPushButton(gbAMAnnouncements);
  btnPlayAnnouncement1->setObjectName("btnPlayAnnouncement1");
  btnPlayAnnouncement2 = new QPushButton(gbAMAnnouncements);
  btnPlayAnnouncement2->setObjectName("btnPlayAnnouncement2");
  // Push buttons inside a QDialog are auto-default unless told otherwise; switched off, these two
  // do not become the dialog's default button.
  for (QPushButton* b : {btnPlayAnnouncement1, btnPlayAnnouncement2}) b->setAutoDefault(false);
  connect(btnPlayAnnouncement1, &QPushButton::clicked, this, [this] { PlayAnnouncement(1); });
  connect(btnPlayAnnouncement2, &QPushButton::clicked, this, [this] { PlayAnnouncement(2); });

  auto* tools = new QHBoxLayout;
  tools->setSpacing(2);
  tools->addWidget(tbAmAnnouncementAdd);
  tools->addWidget(tbAmAnnouncementEdit);
  tools->addWidget(tbAmAnnouncementDelete);
  tools->addStretch();
  auto* play = new QHBoxLayout;
  play->addWidget(btnPlayAnnouncement1);
  play->addWidget(btnPlayAnnouncement2);
  play->addStretch();
  auto* group = new QVBoxLayout(gbAMAnnouncements);
  group->addLayout(tools);
  group->addWidget(TreeAmAnnouncements, 1);
  group->addLayout(play);
  auto* tabLayout = new QVBoxLayout(tab);
  tabLayout->addWidget(gbAMAnnouncements);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(WsAM);

  // Plays on the ring device, asked at every start.
  m_player->SetDeviceMode(engine::TMyAudioStream::TDeviceMode::AskAtStart);
  // The settings are fetched on each call rather than once, and without them the device is
  // kNoDevice.
  m_player->OnGetDevice = [this](int& device) {
    fd::TMyNewAudioSettings* audio = m_context.audio ? m_context.audio() : nullptr;
    device = audio ? audio->GetRingDeviceID() : engine::TMyAudioStream::kNoDevice;
  };
  // What PlayingPart and PlayingId report ends with the sound. PlayAnnouncement sets both again
  // once a new preview is running.
  m_player->OnStop = [this] {
    m_playingPart = 0;
    m_playingId = fd::TGuid{};
  };

  ApplyLanguage();
  FillAnnouncements();
}

TAnnouncementsPage::~TAnnouncementsPage() {
  // The callback writes to members of this page, so it is detached before Unload can report a stop
  // to an object being torn down.
  m_player->OnStop = nullptr;
  m_player->Unload();
  // A wizard of this dialog goes with it, before anything it reports to.
  if (TfrmAMAnnouncementWizard* w = OpenWizard(); w != nullptr && w->parent() == window()) {
    // Disconnected before the delete, so that nothing the dying wizard emits can post a close to
    // this page.
    w->disconnect(this);
    delete w;
  }
}

TfrmAMAnnouncementWizard* TAnnouncementsPage::OpenWizard() { return WizardSlot(); }

// Asks the context anew on each call and caches nothing. Null means there is no list, and the
// callers test for it.
fd::TMyAnnouncements* TAnnouncementsPage::List() const {
  return m_context.announcements ? m_context.announcements() : nullptr;
}

void TAnnouncementsPage::ApplyLanguage() {
  WsAM->setTabText(0, PageText("TabAM_Announcements"));
  gbAMAnnouncements->setTitle(PageText("gbAMAnnouncements"));
  tbAmAnnouncementAdd->setToolTip(PageText("tbAmAnnouncementAdd"));
  tbAmAnnouncementEdit->setToolTip(PageText("tbAmAnnouncementEdit"));
  tbAmAnnouncementDelete->setToolTip(PageText("tbAmAnnouncementDelete"));
  btnPlayAnnouncement1->setText(PageText("btnPlayAnnouncement1"));
  btnPlayAnnouncement2->setText(PageText("btnPlayAnnouncement2"));
  // The built-in announcement's designation is a language text.
  if (fd::TMyAnnouncements* list = List())
    for (int i = 0; i < TreeAmAnnouncements->topLevelItemCount(); ++i) {
      QTreeWidgetItem* row = TreeAmAnnouncements->topLevelItem(i);
      fd::TGuid id{};
      // A row whose GUID text does not parse, or whose announcement has left the list, keeps the
      // text it has.
      if (!fd::ParseGuidText(row->data(0, kGuidRole).toString(), id)) continue;
      if (const fd::TMyAnnouncementItem* item = list->FindByID(id)) row->setText(0, item->GetDesignation());
    }
  if (TfrmAMAnnouncementWizard* w = OpenWizard()) w->ApplyLanguage();
}

void TAnnouncementsPage::FillAnnouncements() {
  // Repainting is off during the rebuild, so the list is not drawn half filled.
  TreeAmAnnouncements->setUpdatesEnabled(false);
  TreeAmAnnouncements->clear();
  if (fd::TMyAnnouncements* list = List())
    for (int32_t i = 0; i < list->Count(); ++i)
      if (const fd::TMyAnnouncementItem* item = list->GetItem(fd::CallItemKeyByIndex(i)))
        AddAnnouncementItem(*item, false);
  TreeAmAnnouncements->setUpdatesEnabled(true);
  // Without a current row FocusedAnnouncement answers null and nothing could be edited or played,
  // so the first row is made current.
  if (TreeAmAnnouncements->topLevelItemCount() > 0) {
    TreeAmAnnouncements->setCurrentItem(TreeAmAnnouncements->topLevelItem(0));
    TreeAmAnnouncements->setFocus();
  }
  // Called outright, because an empty list need not report a change of the current row.
  UpdateControlStates();
}

// Appends a row at the end. A bulk fill passes false, so that focus and scroll position do not
// jump with each row.
void TAnnouncementsPage::AddAnnouncementItem(const fd::TMyAnnouncementItem& announcement, bool select) {
  auto* row = new QTreeWidgetItem(TreeAmAnnouncements);
  row->setText(0, announcement.GetDesignation());
  row->setData(0, kGuidRole, QString::fromStdString(fd::GuidToString(announcement.ID)));
  if (!select) return;
  TreeAmAnnouncements->setCurrentItem(row);
  TreeAmAnnouncements->setFocus();
  TreeAmAnnouncements->scrollToItem(row);
}

// A linear search comparing GUID texts; it works because AddAnnouncementItem wrote them with the
// same GuidToString. Null when no row carries the id.
QTreeWidgetItem* TAnnouncementsPage::RowOf(const fd::TGuid& id) const {
  const QString text = QString::fromStdString(fd::GuidToString(id));
  for (int i = 0; i < TreeAmAnnouncements->topLevelItemCount(); ++i)
    if (TreeAmAnnouncements->topLevelItem(i)->data(0, kGuidRole).toString() == text)
      return TreeAmAnnouncements->topLevelItem(i);
  return nullptr;
}

// Goes by the tree's current item, not its selection. The result points into the list and is meant
// for immediate use; it is null without a row, without a list, or when the id is no longer found.
fd::TMyAnnouncementItem* TAnnouncementsPage::FocusedAnnouncement() const {
  const QTreeWidgetItem* row = TreeAmAnnouncements->currentItem();
  fd::TMyAnnouncements* list = List();
  fd::TGuid id{};
  if (row == nullptr || list == nullptr || !fd::ParseGuidText(row->data(0, kGuidRole).toString(), id)) return nullptr;
  return list->FindByID(id);
}

// Must run after each opening or closing of the wizard, since an open one disables Edit and
// Delete. Add stays enabled because, with a wizard open, it brings that wizard to the front.
void TAnnouncementsPage::UpdateControlStates() {
  const fd::TMyAnnouncementItem* focused = FocusedAnnouncement();
  const bool editable = focused != nullptr && OpenWizard() == nullptr && !focused->IsBuiltIn();
  tbAmAnnouncementEdit->setEnabled(editable);
  tbAmAnnouncementDelete->setEnabled(editable);
  tbAmAnnouncementAdd->setEnabled(true);
}

void TAnnouncementsPage::tbAmAnnouncementBtnClick(QToolButton* sender) {
  if (sender == tbAmAnnouncementAdd)
    NewAnnouncement();
  else if (sender == tbAmAnnouncementEdit)
    EditAnnouncement();
  else if (sender == tbAmAnnouncementDelete)
    DeleteAnnouncement();
}

void TAnnouncementsPage::NewAnnouncement() {
  // The permission is tested at the click and not in UpdateControlStates, so the button stays
  // enabled and the user gets a message instead of a dead control.
  if (!m_context.settings.Vars.AllowCustomVmAnnouncements) {
    ShowNotAllowedPrompt();
    return;
  }
  // A wizard that is already open is not replaced, whatever it is working on; the click only
  // raises it.
  if (OpenWizard() == nullptr) OpenWizardFor(nullptr);
  if (TfrmAMAnnouncementWizard* w = OpenWizard()) {
    w->raise();
    w->activateWindow();
  }
  UpdateControlStates();
}

void TAnnouncementsPage::EditAnnouncement() {
  if (!m_context.settings.Vars.AllowCustomVmAnnouncements) {
    ShowNotAllowedPrompt();
    return;
  }
  if (OpenWizard() == nullptr) {
    const fd::TMyAnnouncementItem* focused = FocusedAnnouncement();
    // The built-in announcement comes from the resources: never edited.
    if (focused == nullptr || focused->IsBuiltIn()) return;
    OpenWizardFor(focused);
  }
  if (TfrmAMAnnouncementWizard* w = OpenWizard()) {
    w->raise();
    w->activateWindow();
  }
  UpdateControlStates();
}

// With null the wizard starts empty under a fresh GUID. Otherwise it gets copies of the recordings
// and the designation, so the list's item stays as it is until AnnouncementWizardFinished writes
// them back. The play buttons stay disabled until WMAnnouncementWizardClosed.
void TAnnouncementsPage::OpenWizardFor(const fd::TMyAnnouncementItem* edited) {
  m_player->Unload();
  btnPlayAnnouncement1->setEnabled(false);
  btnPlayAnnouncement2->setEnabled(false);
  fd::TSettingsModel& settings = m_context.settings;
  TAnnouncementWizardContext c{.vars = settings.Vars};
  // The function is copied into the lambdas, which therefore hold no reference to this page. Each
  // call asks for the settings again; without them the devices answer -99 and the volume 100.
  const auto audio = m_context.audio;
  c.inputDevice = [audio] {
    fd::TMyNewAudioSettings* a = audio ? audio() : nullptr;
    return a ? a->GetInputDeviceID() : -99;
  };
  c.ringDevice = [audio] {
    fd::TMyNewAudioSettings* a = audio ? audio() : nullptr;
    return a ? a->GetRingDeviceID() : -99;
  };
  c.volume = [audio] {
    fd::TMyNewAudioSettings* a = audio ? audio() : nullptr;
    return a ? a->GetSpeakerAttenuation() : 100;
  };
  const auto announcements = m_context.announcements;
  // The excepted GUID is passed on to the uniqueness check; without a list the designation comes
  // back unchanged.
  c.uniqueDesignation = [announcements](const QString& designation, const fd::TGuid& except) {
    fd::TMyAnnouncements* list = announcements ? announcements() : nullptr;
    return list ? fd::UniqueAnnouncementDesignation(*list, designation, except) : designation;
  };
  auto* wizard = new TfrmAMAnnouncementWizard(std::move(c), window());
  WizardSlot() = wizard;
  // Finishing first stores the data, while the wizard still exists, and then posts its removal.
  // CloseEvent posts the removal alone, so what was entered is dropped.
  connect(wizard, &TfrmAMAnnouncementWizard::FinishEvent, this, [this] {
    AnnouncementWizardFinished();
    PostWizardClosed();
  });
  connect(wizard, &TfrmAMAnnouncementWizard::CloseEvent, this, &TAnnouncementsPage::PostWizardClosed);
  if (edited != nullptr) {
    // The stream getters are called on a non-const item, but SamplesOf takes the streams as const,
    // so they are only read.
    fd::TMyAnnouncementItem& item = const_cast<fd::TMyAnnouncementItem&>(*edited);
    wizard->Announcement(1) = SamplesOf(item.GetAnnouncement1Stream());
    wizard->Announcement(2) = SamplesOf(item.GetAnnouncement2Stream());
  }
  wizard->show();
  wizard->ShowStep(0);
  if (edited != nullptr) {
    wizard->SetDesignation(edited->GetDesignation());
    wizard->Guid = edited->ID;
    wizard->EditMode = true;
  } else {
    // Through a change, so that the wizard's check runs.
    wizard->SetDesignation(" ");
    wizard->SetDesignation(QString());
    wizard->Guid = fd::NewGuid();
    wizard->EditMode = false;
  }
}

void TAnnouncementsPage::AnnouncementWizardFinished() {
  TfrmAMAnnouncementWizard* w = OpenWizard();
  fd::TMyAnnouncements* list = List();
  if (w == nullptr || list == nullptr) return;
  const fd::TGuid id = w->Guid;
  const QString designation = w->Designation();
  // The new item is filled in place and its row added last, because the row copies the item's GUID
  // and designation.
  if (!w->EditMode) {
    fd::TMyAnnouncementItem* item = list->Add();
    item->ID = id;
    item->SetDesignation(designation);
    WriteWave(w->Announcement(1), item->GetAnnouncement1Stream());
    WriteWave(w->Announcement(2), item->GetAnnouncement2Stream());
    AddAnnouncementItem(*item, true);
  } else {
    // Looked up again by GUID, as the list may have changed while the wizard was open. If the item
    // or its row is gone, nothing is written and Changed is not reached.
    fd::TMyAnnouncementItem* item = list->FindByID(id);
    QTreeWidgetItem* row = RowOf(id);
    if (item == nullptr || row == nullptr || item->IsBuiltIn()) return;
    item->SetDesignation(designation);
    WriteWave(w->Announcement(1), item->GetAnnouncement1Stream());
    WriteWave(w->Announcement(2), item->GetAnnouncement2Stream());
    row->setText(0, item->GetDesignation());
    TreeAmAnnouncements->setCurrentItem(row);
    TreeAmAnnouncements->setFocus();
    TreeAmAnnouncements->scrollToItem(row);
  }
  Changed();
}

// Queued on this page as the receiver, so Qt drops the call if the page is destroyed before it
// arrives.
void TAnnouncementsPage::PostWizardClosed() {
  QMetaObject::invokeMethod(this, &TAnnouncementsPage::WMAnnouncementWizardClosed, Qt::QueuedConnection);
}

void TAnnouncementsPage::WMAnnouncementWizardClosed() {
  if (TfrmAMAnnouncementWizard* w = OpenWizard()) {
    // Disconnected first, so that hiding the wizard cannot post another close to this page.
    w->disconnect(this);
    w->hide();
    w->deleteLater();
  }
  // Emptied now and not when deleteLater takes effect: OpenWizard must already answer null in
  // UpdateControlStates below, or Edit and Delete would stay disabled.
  WizardSlot() = nullptr;
  btnPlayAnnouncement1->setEnabled(true);
  btnPlayAnnouncement2->setEnabled(true);
  UpdateControlStates();
}

void TAnnouncementsPage::DeleteAnnouncement() {
  fd::TMyAnnouncementItem* item = FocusedAnnouncement();
  fd::TMyAnnouncements* list = List();
  if (item == nullptr || list == nullptr || item->IsBuiltIn() || OpenWizard() != nullptr) return;
  m_player->Unload();
  // The row is found before Remove, while the item's ID can still be read.
  QTreeWidgetItem* row = RowOf(item->ID);
  // When the list refuses the removal the row stays, so the tree and the list keep agreeing.
  if (!list->Remove(item)) return;
  delete row;
  Changed();
  UpdateControlStates();
}

void TAnnouncementsPage::PlayAnnouncement(int part) {
  const fd::TMyAnnouncementItem* item = FocusedAnnouncement();
  fd::TMyAnnouncements* list = List();
  if (item == nullptr || list == nullptr) return;
  fd::TMemoryStream scratch;
  // An empty recording plays nothing and leaves a running preview alone.
  if (!fd::GetAnnouncementAudio(*list, item->ID, part, false, scratch)) return;
  const fd::TGuid id = item->ID;
  // A second click on the same button for the same announcement stops it. With part 1 playing,
  // another click on 1 unloads the player, while a click on 2 switches to part 2.
  if (m_player->IsPlaying() && part == m_playingPart && id == m_playingId) {
    m_player->Unload();
    return;
  }
  m_player->Unload();
  m_player->SetLoop(false);
  m_player->SetFadeIn(false);
  if (!m_player->LoadFromStream(scratch)) return;
  fd::TMyNewAudioSettings* audio = m_context.audio ? m_context.audio() : nullptr;
  m_player->SetVolume(audio ? audio->GetSpeakerAttenuation() : 100);
  m_player->Play();
  // The part and GUID are recorded only once the sound is running, so a failed start leaves no
  // preview on record.
  if (!m_player->IsPlaying()) return;
  m_playingPart = part;
  m_playingId = id;
  m_previewKind = kPreviewAnnouncement;
}

void TAnnouncementsPage::ShowNotAllowedPrompt() {
  TMessageForm* box = OpenMessageDialog(Q(fd::GetLangStr(9)), mtWarning, MsgButton(mbOK), window());
  // The box may have no default button. Text 1 is also the caption of the settings dialog's OK
  // button.
  if (box->DefaultButton) box->DefaultButton->setText(Q(fd::GetLangStr(1)));
}

void TAnnouncementsPage::Changed() {
  // The save comes before the signal, so receivers run after the list has been handed on for
  // writing.
  if (m_context.saveAnnouncements) m_context.saveAnnouncements();
  emit AnnouncementsChanged();
}

}  // namespace quorix::ui
