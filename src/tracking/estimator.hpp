// FoCEstimator: the frequency-of-change estimator every leaf owns.
//
// A two-state Kalman filter over the interval between changes (state: interval and its
// drift). update(t) is handed the timestamp of each real change and returns the smoothed
// number of changes per time unit: 0.0 on the first call, then 1 / interval with the
// interval clamped to [0.0001, 100].
#pragma once

#include <optional>

#include "tracking/kalman.hpp"

namespace fenlo {

inline constexpr const char* kKalmanInversionMessage =
    "Failed to invert Kalman residual covariance matrix";

struct FoCEstimator {
  static FoCEstimator make(double initial);

  // Records one change; throws InternalFailure if the innovation covariance is singular.
  double update(double timestamp);

  std::optional<double> last_timestamp;
  Matrix<2, 1> x;
  Matrix<2, 2> p;
  Matrix<1, 2> h;
  Matrix<2, 2> q;
  Matrix<1, 1> r;
  // Working values of the last update.
  Matrix<2, 1> x_pred;
  Matrix<2, 2> p_pred;
  Matrix<1, 1> y;
  Matrix<1, 1> s;
  Matrix<2, 1> k;
};

}  // namespace fenlo
