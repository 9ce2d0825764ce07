// Small fixed-size matrices and the linear Kalman filter steps built from them.
//
// Matrices are dense and row-major; products sum over the inner index in ascending order,
// so the rounding of every step is fixed by the order in which the steps multiply.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

namespace fenlo {

template <std::size_t R, std::size_t C>
struct Matrix {
  std::array<std::array<double, C>, R> m{};

  double& operator()(std::size_t r, std::size_t c) { return m[r][c]; }
  double operator()(std::size_t r, std::size_t c) const { return m[r][c]; }
};

template <std::size_t R, std::size_t K, std::size_t C>
Matrix<R, C> operator*(const Matrix<R, K>& a, const Matrix<K, C>& b) {
  Matrix<R, C> out;
  for (std::size_t r = 0; r < R; ++r) {
    for (std::size_t c = 0; c < C; ++c) {
      double sum = 0.0;
      for (std::size_t k = 0; k < K; ++k) sum += a(r, k) * b(k, c);
      out(r, c) = sum;
    }
  }
  return out;
}

template <std::size_t R, std::size_t C>
Matrix<R, C> operator+(const Matrix<R, C>& a, const Matrix<R, C>& b) {
  Matrix<R, C> out;
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t c = 0; c < C; ++c) out(r, c) = a(r, c) + b(r, c);
  return out;
}

template <std::size_t R, std::size_t C>
Matrix<R, C> operator-(const Matrix<R, C>& a, const Matrix<R, C>& b) {
  Matrix<R, C> out;
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t c = 0; c < C; ++c) out(r, c) = a(r, c) - b(r, c);
  return out;
}

template <std::size_t R, std::size_t C>
Matrix<C, R> transpose(const Matrix<R, C>& a) {
  Matrix<C, R> out;
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t c = 0; c < C; ++c) out(c, r) = a(r, c);
  return out;
}

// Inverse by LU decomposition with partial pivoting; nothing when the matrix is singular.
template <std::size_t N>
std::optional<Matrix<N, N>> inverse(const Matrix<N, N>& a) {
  Matrix<N, N> lu = a;
  std::array<std::size_t, N> perm{};
  for (std::size_t i = 0; i < N; ++i) perm[i] = i;
  for (std::size_t k = 0; k < N; ++k) {
    std::size_t pivot = k;
    for (std::size_t r = k + 1; r < N; ++r) {
      double v = lu(r, k) < 0 ? -lu(r, k) : lu(r, k);
      double best = lu(pivot, k) < 0 ? -lu(pivot, k) : lu(pivot, k);
      if (v > best) pivot = r;
    }
    if (lu(pivot, k) == 0.0) return std::nullopt;
    if (pivot != k) {
      std::swap(lu.m[pivot], lu.m[k]);
      std::swap(perm[pivot], perm[k]);
    }
    for (std::size_t r = k + 1; r < N; ++r) {
      lu(r, k) /= lu(k, k);
      for (std::size_t c = k + 1; c < N; ++c) lu(r, c) -= lu(r, k) * lu(k, c);
    }
  }
  Matrix<N, N> inv;
  for (std::size_t col = 0; col < N; ++col) {
    std::array<double, N> x{};
    for (std::size_t r = 0; r < N; ++r) {
      double v = perm[r] == col ? 1.0 : 0.0;
      for (std::size_t c = 0; c < r; ++c) v -= lu(r, c) * x[c];
      x[r] = v;
    }
    for (std::size_t r = N; r-- > 0;) {
      double v = x[r];
      for (std::size_t c = r + 1; c < N; ++c) v -= lu(r, c) * x[c];
      x[r] = v / lu(r, r);
    }
    for (std::size_t r = 0; r < N; ++r) inv(r, col) = x[r];
  }
  return inv;
}

// x⁻ = F·x and P⁻ = (F·P)·Fᵀ + Q.
template <std::size_t N>
void kalman_predict(const Matrix<N, 1>& x, const Matrix<N, N>& p, const Matrix<N, N>& f,
                    const Matrix<N, N>& q, Matrix<N, 1>& x_pred, Matrix<N, N>& p_pred) {
  x_pred = f * x;
  p_pred = (f * p) * transpose(f) + q;
}

// Innovation y = z − H·x⁻ and its covariance S = (H·P⁻)·Hᵀ + R.
template <std::size_t N, std::size_t M>
void kalman_innovation(const Matrix<M, 1>& z, const Matrix<M, N>& h, const Matrix<M, M>& r,
                       const Matrix<N, 1>& x_pred, const Matrix<N, N>& p_pred,
                       Matrix<M, 1>& y, Matrix<M, M>& s) {
  y = z - h * x_pred;
  s = (h * p_pred) * transpose(h) + r;
}

// Gain K = (P⁻·Hᵀ)·S⁻¹, then x = x⁻ + K·y and P = P⁻ − (K·H)·P⁻.
template <std::size_t N, std::size_t M>
void kalman_correct(const Matrix<M, N>& h, const Matrix<N, 1>& x_pred, const Matrix<N, N>& p_pred,
                    const Matrix<M, 1>& y, const Matrix<M, M>& s_inv, Matrix<N, M>& k,
                    Matrix<N, 1>& x, Matrix<N, N>& p) {
  k = (p_pred * transpose(h)) * s_inv;
  x = x_pred + k * y;
  p = p_pred - (k * h) * p_pred;
}

}  // namespace fenlo
