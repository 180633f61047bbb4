#pragma once
// The backward analyses of G.728: the hybrid window and the Levinson-Durbin
// recursion that turn past signal into predictor coefficients.
#include <cstdint>
#include <vector>

namespace tesmar::g728 {

constexpr int kMaxAnalysisOrder = 50;
constexpr int kMidAnalysisOrder = 10;
constexpr double kWhiteNoiseCorrection = 257.0 / 256.0;

// Levinson-Durbin recursion on r[0..order] (order at most 50). Writes the
// predictor p[1..order] (x(n) is predicted as the sum of p[i] x(n-i)); when
// wanted, also the order-midOrder predictor met on the way (midOrder at
// most 10) and the first reflection coefficient. An ill-conditioned r (not
// positive definite in this arithmetic) changes nothing and answers false:
// the caller keeps its previous filter.
bool levinson(const double* r, int order, double* p, int midOrder = 0, double* midP = nullptr,
              double* firstReflection = nullptr);

// The hybrid window: the newest `nonRecursive` samples are weighted by the
// table's rise, everything older by a geometric decay whose share of the
// autocorrelation is carried forward recursively (decayPerUpdate is the
// square of the decay over `update` samples). The table holds the window
// for the newest nonRecursive + update + order samples, newest first.
// analyse() must be called once every `update` samples.
class HybridWindow {
 public:
  HybridWindow(const int16_t* table, int nonRecursive, int update, int order, double decayPerUpdate, double initial);

  void push(double x);  // the newest sample
  // Windowed autocorrelation at lags 0..order, white-noise corrected.
  void analyse(double* r);

 private:
  int m_n, m_l, m_m;
  double m_decay;
  std::vector<double> m_window;
  std::vector<double> m_history;  // newest first
  std::vector<double> m_recursive;
  std::vector<double> m_scratch;
};

}  // namespace tesmar::g728
