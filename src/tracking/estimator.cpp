/*
 * Runs one Kalman step for each recorded change: it predicts with a constant-drift transition over
 * the elapsed time, measures that elapsed time, corrects, clamps the interval, and returns its
 * reciprocal.
 */
#include "tracking/estimator.hpp"

#include <cmath>

#include "common/error.hpp"

namespace fenlo {

FoCEstimator FoCEstimator::make(double initial) {
  FoCEstimator e;
  e.x.m = {{{initial}, {0.0}}};
  e.p.m = {{{30.0, 0.0}, {0.0, 100.0}}};
  e.h.m = {{{1.0, 0.0}}};
  e.q.m = {{{0.05, 1.0}, {1.0, 20.0}}};
  e.r.m = {{{0.05}}};
  return e;
}

double FoCEstimator::update(double timestamp) {
  if (!last_timestamp) {
    last_timestamp = timestamp;
    // The first change only sets the time base, because there is no earlier change to measure
    // from.
    return 0.0;
  }
  const double dt = timestamp - *last_timestamp;
  last_timestamp = timestamp;

  Matrix<2, 2> f;
  f.m = {{{1.0, dt}, {0.0, 1.0}}};
  kalman_predict(x, p, f, q, x_pred, p_pred);
  Matrix<1, 1> z;
  // The measurement is the observed interval itself: changes at t=5 and then t=7 measure 2.
  z(0, 0) = dt;
  kalman_innovation(z, h, r, x_pred, p_pred, y, s);
  auto s_inv = inverse(s);
  if (!s_inv) fail(kKalmanInversionMessage);
  kalman_correct(h, x_pred, p_pred, y, *s_inv, k, x, p);

  // The clamp is stored: the next prediction starts from the clamped interval. NaN stays.
  double& interval = x(0, 0);
  if (interval < 0.0001) interval = 0.0001;
  if (interval > 100.0) interval = 100.0;
  return 1.0 / interval;
}

}  // namespace fenlo
