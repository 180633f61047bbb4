#include "tesmar/g728/g728_analysis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace tesmar::g728 {

bool levinson(const double* r, int order, double* p, int midOrder, double* midP, double* firstReflection) {
  if (order < 1 || order > kMaxAnalysisOrder || midOrder > kMidAnalysisOrder) return false;
  std::array<double, kMaxAnalysisOrder + 1> a{};
  std::array<double, kMaxAnalysisOrder + 1> prev{};
  std::array<double, kMidAnalysisOrder + 1> mid{};
  double k1 = 0;
  double error = r[0];
  if (!(error > 0)) return false;
  for (int m = 1; m <= order; ++m) {
    double acc = r[m];
    for (int i = 1; i < m; ++i) acc -= a[i] * r[m - i];
    const double k = acc / error;
    if (!(std::fabs(k) < 1.0)) return false;
    prev = a;
    a[m] = k;
    for (int i = 1; i < m; ++i) a[i] = prev[i] - k * prev[m - i];
    error *= 1.0 - k * k;
    if (!(error > 0)) return false;
    if (m == 1) k1 = k;
    if (m == midOrder) std::copy(a.begin(), a.begin() + m + 1, mid.begin());
  }
  for (int i = 1; i <= order; ++i) p[i] = a[i];
  if (midP != nullptr) {
    for (int i = 1; i <= midOrder; ++i) midP[i] = mid[i];
  }
  if (firstReflection != nullptr) *firstReflection = k1;
  return true;
}

HybridWindow::HybridWindow(const int16_t* table, int nonRecursive, int update, int order, double decayPerUpdate,
                           double initial)
    : m_n(nonRecursive), m_l(update), m_m(order), m_decay(decayPerUpdate) {
  const size_t length = static_cast<size_t>(m_n + m_l + m_m);
  m_window.resize(length);
  for (size_t i = 0; i < length; ++i) m_window[i] = table[i] / 32768.0;
  m_history.assign(length, initial);
  m_recursive.assign(static_cast<size_t>(m_m + 1), 0.0);
}

void HybridWindow::push(double x) {
  std::memmove(&m_history[1], &m_history[0], (m_history.size() - 1) * sizeof(double));
  m_history[0] = x;
}

void HybridWindow::analyse(double* r) {
  const size_t length = m_history.size();
  std::vector<double>& w = m_scratch;
  w.resize(length);
  for (size_t a = 0; a < length; ++a) w[a] = m_window[a] * m_history[a];
  for (int i = 0; i <= m_m; ++i) {
    const size_t lag = static_cast<size_t>(i);
    // The samples that have just left the non-recursive part join the
    // recursive part, whose older share has decayed.
    double entering = 0;
    for (size_t a = static_cast<size_t>(m_n); a < static_cast<size_t>(m_n + m_l); ++a) entering += w[a] * w[a + lag];
    m_recursive[lag] = m_decay * m_recursive[lag] + entering;
    double recent = 0;
    for (size_t a = 0; a < static_cast<size_t>(m_n); ++a) recent += w[a] * w[a + lag];
    r[i] = m_recursive[lag] + recent;
  }
  r[0] *= kWhiteNoiseCorrection;
}

}  // namespace tesmar::g728
