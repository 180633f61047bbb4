/*
 * Runs the helper program once and reports either its checked answer or the reason there is none.
 * Start launches the process together with a time limit; the process signals and the timer all end
 * in Finish, which lets only the first outcome through to a callback.
 */
#include "quorix/engine/codec_probe.h"

namespace quorix::engine {

std::string CodecProbeAnswer(const QByteArray& output) {
  QByteArray line = output;
  // Only one line end is removed: a second one, or a carriage return, fails the printable check
  // below.
  if (line.endsWith('\n')) line.chop(1);
  if (line.isEmpty() || static_cast<size_t>(line.size()) > kMaxCodecProbeAnswer) return {};
  for (char c : line) {
    if (c < ' ' || c > '~') return {};
  }
  return line.toStdString();
}

TCodecProbe::TCodecProbe(std::string program, std::function<void(const std::string&)> answer,
                         std::function<void(const std::string&)> failed)
    : m_program(std::move(program)), m_answer(std::move(answer)), m_failed(std::move(failed)) {
  // Its answer only: what it may say on stderr goes to the program's.
  m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  m_process.setStandardInputFile(QProcess::nullDevice());
  m_limit.setSingleShot(true);
  connect(&m_limit, &QTimer::timeout, this, [this] {
    m_process.kill();
    // The kill makes the process signal its end later; by then Finish has marked the probe done
    // and ignores it.
    Finish({}, "no answer within " + std::to_string(kLimitMs / 1000) + " s");
  });
  connect(&m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart)
      Finish({}, "cannot start " + m_program + ": " + m_process.errorString().toStdString());
  });
  connect(&m_process, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
    // More than an answer's worth is no answer; reading it all keeps the
    // check honest.
    const QByteArray output = m_process.readAllStandardOutput();
    // Checked first because the exit code means nothing after a crash.
    if (status != QProcess::NormalExit) return Finish({}, "the helper crashed");
    if (code != 0) return Finish({}, "the helper ended with " + std::to_string(code));
    const std::string answer = CodecProbeAnswer(output);
    Finish(answer, answer.empty() ? "the helper's answer is not one" : std::string());
  });
}

TCodecProbe::~TCodecProbe() {
  // Marked done and disconnected before the kill, because waitForFinished can emit finished and
  // would otherwise reach the callbacks.
  m_done = true;
  m_process.disconnect(this);
  if (m_process.state() != QProcess::NotRunning) {
    m_process.kill();
    m_process.waitForFinished(5000);
  }
}

void TCodecProbe::Start() {
  if (m_done || Running()) return;
  m_limit.start(kLimitMs);
  m_process.start(QString::fromStdString(m_program), {});
}

void TCodecProbe::Finish(const std::string& answer, const std::string& why) {
  if (m_done) return;
  // Set before a callback runs, so nothing it triggers can report twice.
  m_done = true;
  m_limit.stop();
  if (!answer.empty()) {
    if (m_answer) m_answer(answer);
  } else if (m_failed) {
    m_failed(why);
  }
}

}  // namespace quorix::engine
