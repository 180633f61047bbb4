// The settings dialog's account page: one record copy per slot, shown in
// the controls and changed by them; OK saves what changed.
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStyle>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <memory>

#include "quorix/engine/account_target.h"
#include "quorix/foundation/announcements.h"
#include "quorix/foundation/call_lists.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/services.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/url_helper.h"
#include "quorix/ui/message_box.h"
#include "quorix/ui/settings_dialog.h"
#include "quorix/ui/settings_pages.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {

namespace fd = quorix::foundation;
using engine::TAccountSettings;

namespace {

constexpr int kMaxText = 255;

std::string Trimmed(const QString& text) { return text.trimmed().left(kMaxText).toStdString(); }

template <typename T>
T* Named(QWidget* parent, const char* name) {
  auto* w = new T(parent);
  w->setObjectName(name);
  return w;
}

// A wrapped label in a grid row: the grid gives it the height of one line
// of its widest wish, and the pages above it ask nothing of heights for a
// width. Each width it gets, it asks for the height its lines need there.
class WrappedHeight final : public QObject {
 public:
  explicit WrappedHeight(QLabel* label) : QObject(label), m_label(label) {
    label->setWordWrap(true);
    label->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == m_label && (e->type() == QEvent::Resize || e->type() == QEvent::FontChange ||
                               e->type() == QEvent::Show)) {
      const int needed = m_label->heightForWidth(m_label->width());
      if (needed > 0 && needed != m_label->minimumHeight()) m_label->setMinimumHeight(needed);
    }
    return false;
  }

 private:
  QLabel* m_label;
};

QComboBox* TwoChoice(QWidget* parent, const char* name) {
  auto* c = Named<QComboBox>(parent, name);
  c->addItems({QString(), QString()});
  return c;
}

QLineEdit* TextEdit(QWidget* parent, const char* name) {
  auto* e = Named<QLineEdit>(parent, name);
  e->setMaxLength(kMaxText);
  return e;
}

QSpinBox* PortSpin(QWidget* parent, const char* name) {
  auto* s = Named<QSpinBox>(parent, name);
  s->setRange(1, 65535);
  s->setMinimumWidth(70);
  return s;
}

void Log(const std::string& text) { fd::ProgramLog().Log(fd::TLogSystem::kMessage, "Settings", text); }

// A label and its field on one grid row; a second pair to the right.
void Row(QGridLayout* grid, int row, QWidget* label, QWidget* field, QWidget* label2 = nullptr,
         QWidget* field2 = nullptr) {
  grid->addWidget(label, row, 0);
  grid->addWidget(field, row, 1, 1, label2 ? 1 : 3);
  if (label2) {
    grid->addWidget(label2, row, 2);
    grid->addWidget(field2, row, 3);
  }
}

}  // namespace

std::string AccountLabel(const TAccountSettings& r) {
  if (!r.proxyName.empty()) return r.proxyName;
  if (!r.userName.empty() && !r.realm.empty()) return r.userName + "@" + r.realm;
  return std::string();
}

QString AccountRowText(const QString& prefix, const TAccountSettings& r) {
  return QString("%1 %2 - %3").arg(prefix).arg(AccountNumber(r.slot)).arg(Q(AccountLabel(r)));
}

void TfrmSettingsEditor::BuildAccountPage() {
  auto* page = Named<QWidget>(PageControlWorkSpace, "TabSheetWsAccount");
  m_accountTabs = Named<QTabWidget>(page, "PageControlAccount");
  m_accountTabs->addTab(BuildAccountMainTab(), QString());
  m_accountTabs->addTab(BuildAccountVoiceMailTab(), QString());
  m_accountTabs->addTab(BuildAccountAdvancedTab(), QString());
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_accountTabs);
  PageControlWorkSpace->addWidget(page);
  m_pages[0] = page;
  ConnectAccountControls();
}

QWidget* TfrmSettingsEditor::BuildAccountMainTab() {
  auto* tab = Named<QWidget>(nullptr, "WsAccountMain");
  gbAccountProxy = Named<QGroupBox>(tab, "gbAccountProxy");
  cmbAccountActive = TwoChoice(gbAccountProxy, "cmbAccountActive");
  cmbAccountPeer2Peer = TwoChoice(gbAccountProxy, "cmbAccountPeer2Peer");
  txtAccountProxyName = TextEdit(gbAccountProxy, "txtAccountProxyName");
  txtAccountDomainRealm = TextEdit(gbAccountProxy, "txtAccountDomainRealm");
  txtAccountProxyServer = TextEdit(gbAccountProxy, "txtAccountProxyServer");
  spinAccountProxyPort = PortSpin(gbAccountProxy, "spinAccountProxyPort");
  txtAccountOutboundProxy = TextEdit(gbAccountProxy, "txtAccountOutboundProxy");
  spinAccountOutboundProxyPort = PortSpin(gbAccountProxy, "spinAccountOutboundProxyPort");
  auto* proxy = new QGridLayout(gbAccountProxy);
  proxy->setColumnStretch(1, 1);
  Row(proxy, 0, Named<QLabel>(gbAccountProxy, "lblAccountActive"), cmbAccountActive,
      Named<QLabel>(gbAccountProxy, "lblPeer2Peer"), cmbAccountPeer2Peer);
  Row(proxy, 1, Named<QLabel>(gbAccountProxy, "lblAccountProxyName"), txtAccountProxyName);
  lblAccountDomainHint = Named<QLabel>(gbAccountProxy, "lblAccountDomainHint");
  new WrappedHeight(lblAccountDomainHint);
  lblAccountServerProblem = Named<QLabel>(gbAccountProxy, "lblAccountServerProblem");
  new WrappedHeight(lblAccountServerProblem);
  lblAccountServerProblem->setVisible(false);
  Row(proxy, 2, Named<QLabel>(gbAccountProxy, "lblAccountDomainRealm"), txtAccountDomainRealm);
  proxy->addWidget(lblAccountDomainHint, 3, 1, 1, 3);
  Row(proxy, 4, Named<QLabel>(gbAccountProxy, "lblAccountProxyServer"), txtAccountProxyServer,
      Named<QLabel>(gbAccountProxy, "lblAccountProxyPort"), spinAccountProxyPort);
  proxy->addWidget(lblAccountServerProblem, 5, 1, 1, 3);
  Row(proxy, 6, Named<QLabel>(gbAccountProxy, "lblAccountOutboundProxy"), txtAccountOutboundProxy,
      Named<QLabel>(gbAccountProxy, "lblAccountOutboundProxyPort"), spinAccountOutboundProxyPort);

  gbAccountCredentials = Named<QGroupBox>(tab, "gbAccountCredentials");
  lblAccountDisplayname = Named<QLabel>(gbAccountCredentials, "lblAccountDisplayname");
  lblAccountUsername = Named<QLabel>(gbAccountCredentials, "lblAccountUsername");
  lblAccountPassword = Named<QLabel>(gbAccountCredentials, "lblAccountPassword");
  lblAccountAuthUser = Named<QLabel>(gbAccountCredentials, "lblAccountAuthUser");
  lblAccountAnonymous = Named<QLabel>(gbAccountCredentials, "lblAccountAnonymous");
  txtAccountDisplayname = TextEdit(gbAccountCredentials, "txtAccountDisplayname");
  txtAccountUsername = TextEdit(gbAccountCredentials, "txtAccountUsername");
  txtAccountPassword = TextEdit(gbAccountCredentials, "txtAccountPassword");
  txtAccountPassword->setEchoMode(QLineEdit::Password);
  txtAccountAuthUser = TextEdit(gbAccountCredentials, "txtAccountAuthUser");
  cmbAccountAnonymous = TwoChoice(gbAccountCredentials, "cmbAccountAnonymous");
  auto* credentials = new QGridLayout(gbAccountCredentials);
  credentials->setColumnStretch(1, 1);
  Row(credentials, 0, lblAccountDisplayname, txtAccountDisplayname);
  Row(credentials, 1, lblAccountUsername, txtAccountUsername);
  Row(credentials, 2, lblAccountPassword, txtAccountPassword);
  Row(credentials, 3, lblAccountAuthUser, txtAccountAuthUser);
  Row(credentials, 4, lblAccountAnonymous, cmbAccountAnonymous);

  PanelClearAccount = Named<QWidget>(tab, "PanelClearAccount");
  btnClearAccount = Named<QPushButton>(PanelClearAccount, "btnClearAccount");
  auto* clear = new QHBoxLayout(PanelClearAccount);
  clear->setContentsMargins(0, 0, 0, 0);
  clear->addStretch();
  clear->addWidget(btnClearAccount);

  auto* layout = new QVBoxLayout(tab);
  layout->addWidget(gbAccountProxy);
  layout->addWidget(gbAccountCredentials);
  layout->addWidget(PanelClearAccount);
  layout->addStretch();
  return tab;
}

QWidget* TfrmSettingsEditor::BuildAccountVoiceMailTab() {
  auto* tab = Named<QWidget>(nullptr, "WsAccountAM");
  gbAccountVoiceMail = Named<QGroupBox>(tab, "gbAccountVoiceMail");
  gbAccountVoiceMail->setCheckable(true);
  QWidget* g = gbAccountVoiceMail;
  lblVM_StartAfterSeconds = Named<QLabel>(g, "lblVM_StartAfterSeconds");
  spinVoiceMailStartAfterSeconds = Named<QSpinBox>(g, "spinVoiceMailStartAfterSeconds");
  spinVoiceMailStartAfterSeconds->setRange(0, 45);
  lblVM_StartAfterSeconds_Seconds = Named<QLabel>(g, "lblVM_StartAfterSeconds_Seconds");
  radioUseRemoteMailBox = Named<QRadioButton>(g, "radioUseRemoteMailBox");
  lblVMForwardURL = Named<QLabel>(g, "lblVMForwardURL");
  txtVoiceMailForwardURL = TextEdit(g, "txtVoiceMailForwardURL");
  radioUseLocalMailBox = Named<QRadioButton>(g, "radioUseLocalMailBox");
  lblAnnouncementSchema = Named<QLabel>(g, "lblAnnouncementSchema");
  cmbAnnouncementSchema = Named<QComboBox>(g, "cmbAnnouncementSchema");
  lblRecordDuration = Named<QLabel>(g, "lblRecordDuration");
  spinRecordDuration = Named<QSpinBox>(g, "spinRecordDuration");
  spinRecordDuration->setRange(1, 3);
  auto* grid = new QGridLayout(g);
  grid->setColumnMinimumWidth(0, 16);
  grid->setColumnStretch(2, 1);
  auto* after = new QHBoxLayout;
  after->addWidget(lblVM_StartAfterSeconds);
  after->addWidget(spinVoiceMailStartAfterSeconds);
  after->addWidget(lblVM_StartAfterSeconds_Seconds);
  after->addStretch();
  grid->addLayout(after, 0, 0, 1, 3);
  grid->addWidget(radioUseRemoteMailBox, 1, 0, 1, 3);
  grid->addWidget(lblVMForwardURL, 2, 1);
  grid->addWidget(txtVoiceMailForwardURL, 2, 2);
  grid->addWidget(radioUseLocalMailBox, 3, 0, 1, 3);
  grid->addWidget(lblAnnouncementSchema, 4, 1);
  grid->addWidget(cmbAnnouncementSchema, 4, 2);
  grid->addWidget(lblRecordDuration, 5, 1);
  grid->addWidget(spinRecordDuration, 5, 2, Qt::AlignLeft);

  gbCheckVMURL = Named<QGroupBox>(tab, "gbCheckVMURL");
  txtCheckVoiceMailURL = TextEdit(gbCheckVMURL, "txtCheckVoiceMailURL");
  auto* check = new QVBoxLayout(gbCheckVMURL);
  check->addWidget(txtCheckVoiceMailURL);

  auto* layout = new QVBoxLayout(tab);
  layout->addWidget(gbAccountVoiceMail);
  layout->addWidget(gbCheckVMURL);
  layout->addStretch();
  return tab;
}

QWidget* TfrmSettingsEditor::BuildAccountAdvancedTab() {
  auto* tab = Named<QWidget>(nullptr, "WsAccountAdvanced");
  gbAccountAudioCodecs = Named<QGroupBox>(tab, "gbAccountAudioCodecs");
  TreeAccountAudioCodecRank = Named<QTreeWidget>(gbAccountAudioCodecs, "TreeAccountAudioCodecRank");
  TreeAccountAudioCodecRank->setHeaderHidden(true);
  TreeAccountAudioCodecRank->setRootIsDecorated(false);
  TreeAccountAudioCodecRank->setColumnCount(1);
  TreeAccountAudioCodecRank->setSelectionMode(QAbstractItemView::SingleSelection);
  TreeAccountAudioCodecRank->setSelectionBehavior(QAbstractItemView::SelectRows);
  btnAccountAudioCodecRankUp = Named<QPushButton>(gbAccountAudioCodecs, "btnAccountAudioCodecRankUp");
  btnAccountAudioCodecRankUp->setIcon(style()->standardIcon(QStyle::SP_ArrowUp));
  btnAccountAudioCodecRankDown = Named<QPushButton>(gbAccountAudioCodecs, "btnAccountAudioCodecRankDown");
  btnAccountAudioCodecRankDown->setIcon(style()->standardIcon(QStyle::SP_ArrowDown));
  btnAccountAudioCodecsDefault = Named<QPushButton>(gbAccountAudioCodecs, "btnAccountAudioCodecsDefault");
  ElPopupMenu1 = Named<QMenu>(btnAccountAudioCodecsDefault, "ElPopupMenu1");
  mnu_aac_broadband = ElPopupMenu1->addAction(QString());
  mnu_aac_broadband->setObjectName("mnu_aac_broadband");
  mnu_aac_narrowband = ElPopupMenu1->addAction(QString());
  mnu_aac_narrowband->setObjectName("mnu_aac_narrowband");
  btnAccountAudioCodecsDefault->setMenu(ElPopupMenu1);
  auto* buttons = new QVBoxLayout;
  buttons->addWidget(btnAccountAudioCodecRankUp);
  buttons->addWidget(btnAccountAudioCodecRankDown);
  buttons->addStretch();
  buttons->addWidget(btnAccountAudioCodecsDefault);
  auto* codecs = new QHBoxLayout(gbAccountAudioCodecs);
  codecs->addWidget(TreeAccountAudioCodecRank, 1);
  codecs->addLayout(buttons);

  auto* options = Named<QWidget>(tab, "PanelAccountOptions");
  cmbAccountUseLocalIP = TwoChoice(options, "cmbAccountUseLocalIP");
  cmbAccountUseDNS = TwoChoice(options, "cmbAccountUseDNS");
  cmbAccountPlayRingBack = TwoChoice(options, "cmbAccountPlayRingBack");
  cmbAccountDTMF = Named<QComboBox>(options, "cmbAccountDTMF");
  cmbAccountDTMF->addItems({QString(), QString(), QString()});
  auto* grid = new QGridLayout(options);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(3, 1);
  Row(grid, 0, Named<QLabel>(options, "lblAccountUseLocalIP"), cmbAccountUseLocalIP,
      Named<QLabel>(options, "lblAccountUseDNS"), cmbAccountUseDNS);
  Row(grid, 1, Named<QLabel>(options, "lblAccountPlayRingBack"), cmbAccountPlayRingBack,
      Named<QLabel>(options, "lblAccountDTMF"), cmbAccountDTMF);
  lblAccountsAdvHint = Named<QLabel>(tab, "lblAccountsAdvHint");
  lblAccountsAdvHint->setWordWrap(true);
  // Its links name addresses of the program's URL list; only web addresses
  // are opened.
  lblAccountsAdvHint->setTextFormat(Qt::RichText);
  connect(lblAccountsAdvHint, &QLabel::linkActivated, this, [this](const QString& name) {
    fd::OpenUrlByName(m_settings.UrlHelper, name.toStdString(), nullptr, fd::DesktopOpener());
  });

  auto* layout = new QVBoxLayout(tab);
  layout->addWidget(gbAccountAudioCodecs, 1);
  layout->addWidget(options);
  layout->addWidget(lblAccountsAdvHint);
  return tab;
}

void TfrmSettingsEditor::ConnectAccountControls() {
  for (QComboBox* c : {cmbAccountActive, cmbAccountPeer2Peer, cmbAccountAnonymous, cmbAccountUseLocalIP,
                       cmbAccountUseDNS, cmbAccountPlayRingBack, cmbAccountDTMF})
    connect(c, &QComboBox::currentIndexChanged, this, [this, c] { AccountStuffChanged(c); });
  // The announcement follows only the user's choice, so a stored choice that
  // matches no announcement is kept.
  connect(cmbAccountActive, &QComboBox::activated, this, [this] {
    if (const TAccountSettings* r = CurrentAccountRecord()) m_activeChosen.insert(r);
  });
  connect(cmbAnnouncementSchema, &QComboBox::activated, this, [this] { AccountStuffChanged(cmbAnnouncementSchema); });
  for (QLineEdit* e : {txtAccountProxyName, txtAccountDomainRealm, txtAccountProxyServer, txtAccountOutboundProxy,
                       txtAccountDisplayname, txtAccountUsername, txtAccountPassword, txtAccountAuthUser,
                       txtVoiceMailForwardURL, txtCheckVoiceMailURL})
    connect(e, &QLineEdit::textChanged, this, [this, e] { AccountStuffChanged(e); });
  for (QSpinBox* s : {spinAccountProxyPort, spinAccountOutboundProxyPort, spinVoiceMailStartAfterSeconds,
                      spinRecordDuration})
    connect(s, &QSpinBox::valueChanged, this, [this, s] { AccountStuffChanged(s); });
  connect(gbAccountVoiceMail, &QGroupBox::toggled, this, [this] { AccountStuffChanged(gbAccountVoiceMail); });
  for (QRadioButton* r : {radioUseRemoteMailBox, radioUseLocalMailBox})
    connect(r, &QRadioButton::toggled, this, [this, r](bool on) {
      if (on) AccountStuffChanged(r);
    });
  connect(txtAccountProxyServer, &QLineEdit::editingFinished, this, &TfrmSettingsEditor::TakePortFromServerText);
  connect(btnClearAccount, &QPushButton::clicked, this, &TfrmSettingsEditor::AskClearAccount);
  // The account's row in the navigation follows its tabs.
  connect(m_accountTabs, &QTabWidget::currentChanged, this, [this] {
    if (PageControlWorkSpace->currentWidget() == m_pages[0]) SyncNavigation(0);
  });

  connect(TreeAccountAudioCodecRank, &QTreeWidget::itemChanged, this, [this] {
    if (TAccountSettings* r = CurrentAccountRecord()) StoreCodecRanking(*r);
  });
  connect(TreeAccountAudioCodecRank, &QTreeWidget::currentItemChanged, this, &TfrmSettingsEditor::UpdateCodecButtons);
  connect(btnAccountAudioCodecRankUp, &QPushButton::clicked, this, [this] { MoveCodecRow(-1); });
  connect(btnAccountAudioCodecRankDown, &QPushButton::clicked, this, [this] { MoveCodecRow(1); });
  connect(mnu_aac_broadband, &QAction::triggered, this, [this] { SetDefaultRanking(true); });
  connect(mnu_aac_narrowband, &QAction::triggered, this, [this] { SetDefaultRanking(false); });
}

TAccountSettings* TfrmSettingsEditor::CurrentAccountRecord() {
  const int slot = MaxProxies() == 1 ? 0 : SelectedRow(lbProxySelect);
  return slot >= 0 && slot < int(m_records.size()) ? &m_records[size_t(slot)] : nullptr;
}

void TfrmSettingsEditor::AccountStuffChanged(QObject* sender) {
  TAccountSettings* r = CurrentAccountRecord();
  if (r == nullptr) return;
  const std::pair<QComboBox*, bool TAccountSettings::*> twoChoice[] = {
      {cmbAccountActive, &TAccountSettings::enabled},         {cmbAccountPeer2Peer, &TAccountSettings::peerToPeer},
      {cmbAccountAnonymous, &TAccountSettings::anonymousCalls}, {cmbAccountUseLocalIP, &TAccountSettings::useLocalIP},
      {cmbAccountUseDNS, &TAccountSettings::useDNS},         {cmbAccountPlayRingBack, &TAccountSettings::playRingBack},
  };
  for (const auto& [combo, field] : twoChoice)
    if (sender == combo) r->*field = combo->currentIndex() == 1;
  const std::pair<QLineEdit*, std::string TAccountSettings::*> texts[] = {
      {txtAccountProxyName, &TAccountSettings::proxyName},
      {txtAccountDomainRealm, &TAccountSettings::realm},
      {txtAccountProxyServer, &TAccountSettings::server},
      {txtAccountOutboundProxy, &TAccountSettings::outboundProxy},
      {txtAccountDisplayname, &TAccountSettings::displayName},
      {txtAccountUsername, &TAccountSettings::userName},
      {txtAccountPassword, &TAccountSettings::password},
      {txtAccountAuthUser, &TAccountSettings::authUserName},
      {txtVoiceMailForwardURL, &TAccountSettings::remoteForwardURL},
      {txtCheckVoiceMailURL, &TAccountSettings::remoteCheckVMURL},
  };
  for (const auto& [edit, field] : texts) {
    if (sender != edit) continue;
    const bool wasBlank = r->server.empty() && r->userName.empty();
    r->*field = Trimmed(edit->text());
    // A new account the user fills in is meant to work: it becomes active
    // (shown at once), unless the user chose otherwise here.
    if ((edit == txtAccountProxyServer || edit == txtAccountUsername) && wasBlank && !(r->*field).empty() &&
        !r->enabled && !m_activeChosen.count(r) && !r->readOnly)
      cmbAccountActive->setCurrentIndex(1);
    if (edit == txtAccountProxyName || edit == txtAccountDomainRealm || edit == txtAccountProxyServer ||
        edit == txtAccountUsername)
      UpdateAccountListText(*r);
  }
  if (sender == txtAccountProxyServer) ShowServerProblem();
  if (sender == spinAccountProxyPort) r->port = uint16_t(spinAccountProxyPort->value());
  if (sender == spinAccountOutboundProxyPort) r->outboundProxyPort = uint16_t(spinAccountOutboundProxyPort->value());
  if (sender == spinVoiceMailStartAfterSeconds) r->voiceMailActiveAfterSeconds = spinVoiceMailStartAfterSeconds->value();
  if (sender == spinRecordDuration) r->localRecordTime = spinRecordDuration->value();
  if (sender == gbAccountVoiceMail) {
    r->voiceMailEnabled = gbAccountVoiceMail->isChecked();
    UpdateVoiceMailControls();
  }
  if (sender == radioUseRemoteMailBox || sender == radioUseLocalMailBox) {
    r->voiceMailKind = sender == radioUseRemoteMailBox ? 1 : 2;
    UpdateVoiceMailControls();
  }
  if (sender == cmbAnnouncementSchema && cmbAnnouncementSchema->currentIndex() >= 0)
    r->announcementID = cmbAnnouncementSchema->currentData().toString().toStdString();
  if (sender == cmbAccountDTMF) {
    // The list's rows are the modes' numbers.
    r->dtmfMode = fd::DtmfModeToStr(cmbAccountDTMF->currentIndex());
  }
}

void TfrmSettingsEditor::TakePortFromServerText() {
  std::string host;
  uint16_t port = 0;
  if (!engine::SplitServerText(Trimmed(txtAccountProxyServer->text()), host, port) || port == 0) return;
  txtAccountProxyServer->setText(Q(host));
  spinAccountProxyPort->setValue(port);
}

namespace {

// The settings dialog's text that says why a server names no registrar.
const char* ServerProblemText(engine::TTargetProblem problem) {
  switch (problem) {
    case engine::TTargetProblem::NoHost:
      return "strCheckServer";
    case engine::TTargetProblem::BadPort:
      return "strCheckServerPort";
    case engine::TTargetProblem::BadText:
      return "strCheckServerText";
    case engine::TTargetProblem::None:
      break;
  }
  return nullptr;
}

}  // namespace

void TfrmSettingsEditor::ShowServerProblem() {
  const TAccountSettings* r = CurrentAccountRecord();
  // An empty server is no mistake while typing; OK says what is missing.
  const engine::TTargetProblem problem =
      r != nullptr && !r->server.empty() ? engine::TargetOf(*r).problem : engine::TTargetProblem::None;
  const char* text = ServerProblemText(problem);
  // The text also ends "Account %1: %2.": on its own it is a sentence.
  QString reason = text != nullptr ? LangText("SettingsDialog", text) : QString();
  if (!reason.isEmpty()) reason = reason.left(1).toUpper() + reason.mid(1) + '.';
  lblAccountServerProblem->setText(reason);
  lblAccountServerProblem->setVisible(text != nullptr);
}

void TfrmSettingsEditor::ShowAccount(int slot) {
  m_currentAccount = slot;
  if (slot < 0 || slot >= int(m_records.size()) || slot >= MaxProxies()) return;
  if (MaxProxies() > 1 && SelectedRow(lbProxySelect) != slot) {
    const QSignalBlocker block(lbProxySelect);
    lbProxySelect->setCurrentRow(slot);
  }
  TAccountSettings& r = m_records[size_t(slot)];
  const TAccountSettings shown = r;
  // Every shown value is written back as the controls hold it (texts
  // trimmed, the DTMF mode as its plain word), as a user's change would be.
  QWidget* const shownControls[] = {
      cmbAccountActive, cmbAccountPeer2Peer, cmbAccountAnonymous, cmbAccountUseLocalIP, cmbAccountUseDNS,
      cmbAccountPlayRingBack, cmbAccountDTMF, txtAccountProxyName, txtAccountProxyServer, spinAccountProxyPort,
      txtAccountDisplayname, txtAccountUsername, txtAccountPassword, txtAccountAuthUser, txtAccountDomainRealm,
      txtAccountOutboundProxy, spinAccountOutboundProxyPort, gbAccountVoiceMail, spinVoiceMailStartAfterSeconds,
      txtCheckVoiceMailURL, txtVoiceMailForwardURL, spinRecordDuration, radioUseRemoteMailBox,
      radioUseLocalMailBox};
  {
    std::vector<std::unique_ptr<QSignalBlocker>> blocks;
    for (QWidget* w : shownControls) blocks.push_back(std::make_unique<QSignalBlocker>(w));
    cmbAccountActive->setCurrentIndex(shown.enabled ? 1 : 0);
    cmbAccountPeer2Peer->setCurrentIndex(shown.peerToPeer ? 1 : 0);
    cmbAccountAnonymous->setCurrentIndex(shown.anonymousCalls ? 1 : 0);
    cmbAccountUseLocalIP->setCurrentIndex(shown.useLocalIP ? 1 : 0);
    cmbAccountUseDNS->setCurrentIndex(shown.useDNS ? 1 : 0);
    cmbAccountPlayRingBack->setCurrentIndex(shown.playRingBack ? 1 : 0);
    cmbAccountDTMF->setCurrentIndex(fd::StrToDtmfMode(shown.dtmfMode));
    txtAccountProxyName->setText(Q(shown.proxyName));
    txtAccountProxyServer->setText(Q(shown.server));
    spinAccountProxyPort->setValue(shown.port);
    txtAccountDisplayname->setText(Q(shown.displayName));
    txtAccountUsername->setText(Q(shown.userName));
    txtAccountPassword->setText(Q(shown.password));
    txtAccountAuthUser->setText(Q(shown.authUserName));
    txtAccountDomainRealm->setText(Q(shown.realm));
    txtAccountOutboundProxy->setText(Q(shown.outboundProxy));
    spinAccountOutboundProxyPort->setValue(shown.outboundProxyPort);
    gbAccountVoiceMail->setChecked(shown.voiceMailEnabled);
    spinVoiceMailStartAfterSeconds->setValue(shown.voiceMailActiveAfterSeconds);
    txtCheckVoiceMailURL->setText(Q(shown.remoteCheckVMURL));
    txtVoiceMailForwardURL->setText(Q(shown.remoteForwardURL));
    spinRecordDuration->setValue(shown.localRecordTime);
    if (shown.voiceMailKind == 1) radioUseRemoteMailBox->setChecked(true);
    else if (shown.voiceMailKind == 2) radioUseLocalMailBox->setChecked(true);
  }
  for (QWidget* w : shownControls)
    if (w != radioUseRemoteMailBox && w != radioUseLocalMailBox) AccountStuffChanged(w);
  ShowCodecRanking(r);
  FillAnnouncements(r);
  UpdateVoiceMailControls();

  const bool readOnly = r.readOnly;
  for (QWidget* w : {static_cast<QWidget*>(txtAccountProxyName), static_cast<QWidget*>(txtAccountDomainRealm),
                     static_cast<QWidget*>(txtAccountProxyServer), static_cast<QWidget*>(spinAccountProxyPort),
                     static_cast<QWidget*>(txtAccountOutboundProxy),
                     static_cast<QWidget*>(spinAccountOutboundProxyPort), static_cast<QWidget*>(cmbAccountPeer2Peer)})
    w->setEnabled(!readOnly);
  PanelClearAccount->setVisible(!readOnly);
  for (QWidget* w : {findChild<QWidget*>("cmbProviderPreConfig"), findChild<QWidget*>("btnProviderPreConfig")})
    if (w) w->setEnabled(!readOnly);
  gbAccountProxy->setVisible(!r.proxyDataReadOnly);
  for (QLabel* l : {lblAccountUsername, lblAccountPassword, lblAccountAuthUser, lblAccountDisplayname}) {
    QFont f = l->font();
    f.setBold(false);
    l->setFont(f);
  }
}

void TfrmSettingsEditor::FillAnnouncements(const TAccountSettings& r) {
  const QSignalBlocker block(cmbAnnouncementSchema);
  cmbAnnouncementSchema->clear();
  int match = -1;
  if (fd::TMyAnnouncements* announcements = m_context.announcements ? m_context.announcements() : nullptr) {
    fd::TMyAnnouncements& list = *announcements;
    for (int32_t i = 0; i < list.Count(); ++i) {
      const fd::TMyAnnouncementItem* item = list.GetItem(fd::CallItemKeyByIndex(i));
      if (item == nullptr) continue;
      const QString id = Q(fd::GuidToString(item->ID));
      cmbAnnouncementSchema->addItem(item->GetDesignation(), id);
      if (match < 0 && id.compare(Q(r.announcementID), Qt::CaseInsensitive) == 0) match = cmbAnnouncementSchema->count() - 1;
    }
  }
  if (cmbAnnouncementSchema->count() > 0) cmbAnnouncementSchema->setCurrentIndex(match >= 0 ? match : 0);
  FitDropDown(cmbAnnouncementSchema);
}

void TfrmSettingsEditor::UpdateVoiceMailControls() {
  const bool v = gbAccountVoiceMail->isChecked();
  const bool remote = v && radioUseRemoteMailBox->isChecked();
  const bool local = v && radioUseLocalMailBox->isChecked();
  // The group's check box would switch all its children; each follows its
  // own rule instead.
  for (QWidget* w : std::initializer_list<QWidget*>{lblVM_StartAfterSeconds, spinVoiceMailStartAfterSeconds,
                                                    lblVM_StartAfterSeconds_Seconds, radioUseRemoteMailBox,
                                                    radioUseLocalMailBox})
    w->setEnabled(v);
  for (QWidget* w : std::initializer_list<QWidget*>{lblVMForwardURL, txtVoiceMailForwardURL}) w->setEnabled(remote);
  for (QWidget* w : std::initializer_list<QWidget*>{lblAnnouncementSchema, cmbAnnouncementSchema, lblRecordDuration,
                                                    spinRecordDuration})
    w->setEnabled(local);
}

void TfrmSettingsEditor::AskClearAccount() {
  const TAccountSettings* r = CurrentAccountRecord();
  if (r == nullptr) return;
  // What is thrown away is named; Cancel of the dialog still brings it back.
  // No is the default and has the focus: Return, Space and Escape keep the
  // account.
  const QString text = LangText("SettingsDialog", "strClearAccountAsk").arg(AccountNumber(r->slot));
  OpenMessageDialog(
      text, mtConfirmation, MsgButton(mbYes) | MsgButton(mbNo), this, this,
      [this](int result) {
        if (result == mrYes) ClearAccount();
      },
      mbNo);
}

void TfrmSettingsEditor::ClearAccount() {
  TAccountSettings* r = CurrentAccountRecord();
  if (r == nullptr) return;
  const int slot = r->slot;
  *r = engine::InitAccountSettings(m_settings, *r, slot);
  // A cleared account is a new one: typed in again, it is switched on,
  // whatever the user chose for the account it was.
  m_activeChosen.erase(r);
  ShowAccount(slot);
  UpdateAccountListText(*r);
}

void TfrmSettingsEditor::FillAccountList() {
  if (MaxProxies() < 2) return;
  const int selected = SelectedRow(lbProxySelect);
  {
    const QSignalBlocker block(lbProxySelect);
    lbProxySelect->clear();
    for (const TAccountSettings& r : m_records) lbProxySelect->addItem(AccountRowText(m_proxyText, r));
    lbProxySelect->setCurrentRow(selected);
  }
  for (int slot = 0; slot < lbProxySelect->count(); ++slot) UpdateAccountIcon(slot);
}

void TfrmSettingsEditor::UpdateAccountIcon(int slot) {
  if (MaxProxies() < 2 || slot < 0 || slot >= lbProxySelect->count()) return;
  int image = 0;
  if (engine::TAccountManager* m = m_context.accounts ? m_context.accounts() : nullptr) {
    const TAccountSettings* live = m->GetAccountSettings(slot);
    if (live != nullptr && live->enabled)
      image = m->GetAccount(slot)->GetState() == engine::masRegistered ? 2 : 1;
  }
  lbProxySelect->item(slot)->setIcon(m_stateIcons[size_t(image)]);
  lbProxySelect->item(slot)->setData(Qt::UserRole, image);
}

void TfrmSettingsEditor::UpdateAccountListText(const TAccountSettings& r) {
  if (MaxProxies() < 2 || r.slot < 0 || r.slot >= lbProxySelect->count()) return;
  lbProxySelect->item(r.slot)->setText(AccountRowText(m_proxyText, r));
}

bool TfrmSettingsEditor::CheckSettings() {
  for (const TAccountSettings& r : m_records) {
    if (!r.enabled) continue;
    const char* problem = nullptr;
    QWidget* field = nullptr;
    if (r.peerToPeer) {
      if (r.userName.empty()) problem = "strCheckPeerUser", field = txtAccountUsername;
    } else if (const char* serverProblem = ServerProblemText(engine::TargetOf(r).problem)) {
      problem = serverProblem, field = txtAccountProxyServer;
    } else if (r.port == 0) {
      problem = "strCheckPort", field = spinAccountProxyPort;
    } else if (r.userName.empty()) {
      problem = "strCheckUser", field = txtAccountUsername;
    } else if (!r.outboundProxy.empty() && r.outboundProxyPort == 0) {
      problem = "strCheckProxyPort", field = spinAccountOutboundProxyPort;
    }
    if (problem == nullptr) continue;
    if (MaxProxies() > 1) lbProxySelect->setCurrentRow(r.slot);
    ShowWorkPage(0, 0, true);
    const QString text = LangText("SettingsDialog", "strCheckAccount")
                             .arg(AccountNumber(r.slot))
                             .arg(LangText("SettingsDialog", problem));
    Log("Account " + std::to_string(r.slot) + " not saved: " + problem);
    // The dialog stays open either way; the field gets the focus once the
    // message is read, if the dialog is still there.
    QPointer<QWidget> focus(field);
    OpenMessageDialog(text, mtWarning, MsgButton(mbOK), this, this, [focus](int) {
      if (focus) focus->setFocus();
    });
    return false;
  }
  return true;
}

void TfrmSettingsEditor::SaveAccounts() {
  engine::TAccountManager* manager = m_context.accounts ? m_context.accounts() : nullptr;
  for (const TAccountSettings& copy : m_records) {
    const TAccountSettings stored = engine::LoadAccountSettings(m_settings, copy.slot);
    const bool options = !engine::SameAccountOptions(copy, stored);
    const bool connection = !engine::SameAccountConnection(copy, stored);
    if (options) {
      engine::SaveAccountOptions(m_settings, copy, manager);
      Log("Account " + std::to_string(copy.slot) + ": options saved");
    }
    if (connection) {
      engine::SaveAccountSettings(m_settings, copy, manager);
      if (manager) manager->ReapplyAccount(copy.slot);
      Log("Account " + std::to_string(copy.slot) + ": connection saved, registering again");
    }
  }
}

}  // namespace quorix::ui
