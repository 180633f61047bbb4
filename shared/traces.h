#pragma once
// Optional trace files. Tracing is on for a library only while a file
// "enabletraces.txt" lies beside its module; otherwise every call costs one
// test of a cached flag.
#include <cstddef>
#include <string>

#include "shared/namespace.h"

namespace QX_SHARED_NS {

class CTraces {
 public:
  // A named scope writes "+- name" now and "+-" when it closes.
  explicit CTraces(const char* name);
  // An unnamed scope writes a closing line only when something was traced.
  CTraces();
  virtual ~CTraces();
  CTraces(const CTraces&) = delete;
  CTraces& operator=(const CTraces&) = delete;

  // One record, printf-style; it always ends with exactly one line break.
  void trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // A datagram as text: its length bounds the read, unprintable bytes are
  // escaped and digest responses are masked.
  void traceData(const void* data, size_t len);
  // The header block a library writes once at start-up.
  void writeHeader(const char* company);

  static bool enabled();

 private:
  bool m_written = false;
  bool m_active = false;  // tracing was on when the scope opened
  unsigned m_threadId = 0;
};

// Where the trace file lies and hooks for tests.
namespace traces {
// The module whose folder holds the marker file (resolved on first use).
std::string modulePath();
// The trace file in use; empty while tracing is off.
std::string filePath();
// Forget everything decided so far; the next use looks again. With a
// non-empty modulePath that path stands in for the module.
void resetForTests(const std::string& modulePath = std::string());
// Decides whether a folder may take the trace file (default: isDirWritable).
void setWritablePredicateForTests(bool (*writable)(const std::string& dir));
}  // namespace traces

}  // namespace QX_SHARED_NS
