/*
 * Checks that inverse gives no value for a singular 2x2 matrix and that an invertible one times
 * its inverse gives identity within 1e-15.
 */
#include "tracking/kalman.hpp"

#include <gtest/gtest.h>

namespace fenlo {
namespace {

TEST(Kalman, InverseOfSingularMatrixIsAbsent) {
  Matrix<2, 2> singular;
  // The second row is twice the first, so the determinant 1*4 - 2*2 is 0.
  singular.m = {{{1.0, 2.0}, {2.0, 4.0}}};
  EXPECT_FALSE(inverse(singular).has_value());
  Matrix<2, 2> a;
  a.m = {{{0.0, 2.0}, {4.0, 1.0}}};  // needs pivoting
  auto inv = inverse(a);
  ASSERT_TRUE(inv.has_value());
  const Matrix<2, 2> id = a * *inv;
  EXPECT_NEAR(id(0, 0), 1.0, 1e-15);
  EXPECT_NEAR(id(0, 1), 0.0, 1e-15);
  EXPECT_NEAR(id(1, 0), 0.0, 1e-15);
  EXPECT_NEAR(id(1, 1), 1.0, 1e-15);
}

}  // namespace
}  // namespace fenlo
