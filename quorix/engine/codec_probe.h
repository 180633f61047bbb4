#pragma once
// The codec probe: a helper program (codecprobe, beside the program or
// among the installed helpers) that sets every audio codec of the media
// library up once in a process of its own and prints which ones work. The
// engine starts it once the phone runs and hands its answer to the media
// library, so the first call offers exactly the codecs that work without
// the phone loading the codec libraries (FFmpeg, spandsp) that answering
// the question in the program would load. Until the answer has come, the
// media library finds out in the program itself, as it always did.
// Everything here runs on the engine's thread.
#include <QObject>
#include <QProcess>
#include <QTimer>
#include <functional>
#include <string>

namespace quorix::engine {

// The helper's output as an answer for the media library: its one line
// without the line end; empty when the output is none (nothing, more than
// one line, longer than kMaxCodecProbeAnswer, or a byte outside printable
// ASCII). Whether the ids in it make sense is the library's to say.
inline constexpr size_t kMaxCodecProbeAnswer = 4096;
std::string CodecProbeAnswer(const QByteArray& output);

class TCodecProbe : public QObject {
  Q_OBJECT

 public:
  // How long the helper may take before it is ended and no answer taken.
  static constexpr int kLimitMs = 60000;

  // answer runs once with a usable answer; failed runs once with the reason
  // otherwise (the helper missing, crashed, ended with an error, said
  // nothing usable or took too long). Neither runs after destruction.
  TCodecProbe(std::string program, std::function<void(const std::string&)> answer,
              std::function<void(const std::string&)> failed);
  // Ends a helper that still runs.
  ~TCodecProbe() override;

  void Start();
  bool Running() const { return m_process.state() != QProcess::NotRunning; }

 private:
  void Finish(const std::string& answer, const std::string& why);

  std::string m_program;
  std::function<void(const std::string&)> m_answer;
  std::function<void(const std::string&)> m_failed;
  QProcess m_process;
  QTimer m_limit;
  bool m_done = false;
};

}  // namespace quorix::engine
