#pragma once
// Requests to end the program from outside: SIGTERM, SIGINT and the end of
// the desktop session. They may come while a modal message box or dialog
// runs its own event loop, also during start-up: then every open dialog is
// closed as if cancelled, dialogs opened later close at once, and the
// program ends in its usual order.
#include <QObject>
#include <functional>

class QSocketNotifier;

namespace quorix::ui {

class TTerminationGate : public QObject {
  Q_OBJECT

 public:
  // Takes SIGTERM and SIGINT (restored by the destructor) and the
  // application's commit-data request. Needs the QApplication.
  TTerminationGate();
  ~TTerminationGate() override;

  // False when the signals could not be taken.
  bool SignalsTaken() const { return m_signalsTaken; }
  // Why the program was asked to end ("SIGTERM", "SIGINT", "the desktop
  // session ends"); null while it was not.
  const char* Requested() const { return m_why; }
  // Called with the reason of each request from now on; the first request
  // before it was set is not repeated (read Requested()).
  void SetHandler(std::function<void(const char* why)> handler) { m_handler = std::move(handler); }

  // What a request does, also for tests.
  void Request(const char* why);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ReadSignals();

  bool m_signalsTaken = false;
  const char* m_why = nullptr;
  std::function<void(const char*)> m_handler;
  QSocketNotifier* m_notifier = nullptr;
};

// Closes every visible dialog as if cancelled; its count.
int CloseOpenDialogs();

}  // namespace quorix::ui
