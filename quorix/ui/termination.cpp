#include "quorix/ui/termination.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QPointer>
#include <QSessionManager>
#include <QSocketNotifier>
#include <cerrno>
#include <string>

#include "quorix/foundation/log_system.h"

namespace quorix::ui {

namespace {

// Termination signals reach the program's thread through this pipe: the
// handler only writes the signal number.
int g_signalPipe[2] = {-1, -1};

extern "C" void OnTerminationSignal(int sig) {
  const int saved = errno;
  const char c = static_cast<char>(sig);
  if (g_signalPipe[1] >= 0) (void)!::write(g_signalPipe[1], &c, 1);
  errno = saved;
}

bool TakeSignals() {
  if (g_signalPipe[0] < 0 && ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = OnTerminationSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return ::sigaction(SIGTERM, &sa, nullptr) == 0 && ::sigaction(SIGINT, &sa, nullptr) == 0;
}

void RestoreSignals() {
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
}

}  // namespace

int CloseOpenDialogs() {
  int closed = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(w);
    if (!dialog || !dialog->isVisible()) continue;
    dialog->reject();
    ++closed;
  }
  return closed;
}

TTerminationGate::TTerminationGate() {
  m_signalsTaken = TakeSignals();
  if (m_signalsTaken) {
    m_notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TTerminationGate::ReadSignals);
  }
  // Saving must happen before the session manager moves on: a direct call.
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(
        app, &QGuiApplication::commitDataRequest, this,
        [this](QSessionManager&) { Request("the desktop session ends"); }, Qt::DirectConnection);
  }
}

TTerminationGate::~TTerminationGate() {
  if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
  RestoreSignals();
}

void TTerminationGate::ReadSignals() {
  char c = 0, last = 0;
  while (::read(g_signalPipe[0], &c, 1) == 1) last = c;
  if (last != 0) Request(last == SIGINT ? "SIGINT" : "SIGTERM");
}

void TTerminationGate::Request(const char* why) {
  if (!m_why) {
    m_why = why;
    // Dialogs opened from here on (a message after the one closed below,
    // a question on cancel) close as soon as they show.
    QCoreApplication::instance()->installEventFilter(this);
  }
  const int closed = CloseOpenDialogs();
  if (m_handler) {
    m_handler(why);
  } else {
    foundation::ProgramLog().Log(
        foundation::TLogSystem::kWarning, "Main",
        std::string("Asked to end during the start: ") + why + ", " + std::to_string(closed) + " dialog(s) closed");
  }
}

bool TTerminationGate::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Show) {
    if (auto* dialog = qobject_cast<QDialog*>(watched); dialog && dialog->isWindow()) {
      // After exec() has entered its loop.
      QMetaObject::invokeMethod(dialog, &QDialog::reject, Qt::QueuedConnection);
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace quorix::ui
