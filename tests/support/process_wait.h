// Waiting for a Qt process to end, whatever already saw it end.
#pragma once

#include <QProcess>

namespace qxtest {

// True when the process has ended within ms, also when it had ended before
// this call: QProcess::waitForFinished answers false for a process that is
// already finished, which a loop of short waits, waitForReadyRead or the
// event loop may have seen end.
inline bool WaitFinished(QProcess& process, int ms) {
  return process.state() == QProcess::NotRunning || process.waitForFinished(ms);
}

}  // namespace qxtest
