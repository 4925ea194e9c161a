// The sparse reduced system factorized by Eigen's simplicial LDL^T
// (SimplicialLDLT; MPL-2.0, header only, built in its MPL-2.0-only mode) in
// the fill-reducing order of Eigen's AMD. The default build's choice for
// systems whose factorization needs few flops (sparse_system.cpp): there a
// multifrontal library's work per front and per call outweighs the
// arithmetic.
//
// On construction the pattern of S is analysed once (ordering, elimination
// tree, column counts of the factor); each Newton iteration sums the
// products into S's fixed pattern and factorizes it numerically.
#define EIGEN_MPL2_ONLY
#include "sparse_factorizations.hpp"

#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace asymopt_ipm {
namespace {

using Index = int64_t;
using Matrix = Eigen::SparseMatrix<double, Eigen::ColMajor, Index>;

// Eigen's factorization, with the column counts of the factor (found by the
// analysis) in reach.
class Ldlt final : public Eigen::SimplicialLDLT<Matrix, Eigen::Lower,
                                                Eigen::AMDOrdering<Index>> {
public:
  // The flops of one numeric factorization: sum over the columns of L of
  // the square of their number of entries below the diagonal.
  double flops() const {
    double sum = 0.0;
    for (Index j = 0; j < m_nonZerosPerCol.size(); ++j) {
      const auto c = static_cast<double>(m_nonZerosPerCol[j]);
      sum += c * c;
    }
    return sum;
  }
};

class SimplicialSystem final : public ReducedSystem {
public:
  // pat's lower triangle as the matrix S, its values zero, and the places
  // of S's diagonal and of the products in it.
  explicit SimplicialSystem(const SparsePattern &pat)
      : order_(pat.order), s_(pat.order, pat.order) {
    std::vector<Eigen::Triplet<double, Index>> entries;
    entries.reserve(pat.lidx.size());
    for (Index c = 0; c < order_; ++c)
      for (Index t = pat.lptr[c]; t < pat.lptr[c + 1]; ++t)
        entries.emplace_back(pat.lidx[t], c, 0.0);
    s_.setFromTriplets(entries.begin(), entries.end());
    s_.makeCompressed();
    ldlt_.analyzePattern(s_);
    work_.resize(order_);
  }

  // The analysis's flops of one factorization.
  double flops() const { return ldlt_.flops(); }

  // Takes the pattern's groups for the sums, and the places in s_ (the same
  // order as pat's lower pattern: compressed columns, each sorted).
  void keep(SparsePattern pat) {
    lower_places(pat, &diag_, &place_);
    pat.gidx = {};
    pat.lptr = {};
    pat.lidx = {};
    pat_ = std::move(pat);
  }

  bool factor(const double *avals, const double *d, const double *e) override {
    factored_ = false;
    if (order_ == 0) return true;
    sum_products(pat_, diag_.data(), place_.data(), avals, d, e, s_.valuePtr(),
                 s_.nonZeros());
    ldlt_.factorize(s_);
    if (ldlt_.info() != Eigen::Success) return false;
    // Without pivoting a matrix that is not positive definite shows as a
    // pivot that is not positive.
    const auto &dvec = ldlt_.vectorD();
    for (Index k = 0; k < order_; ++k)
      if (!(dvec[k] > 0.0)) return false;
    factored_ = true;
    return true;
  }

  void solve(double *rhs) override {
    if (order_ == 0) return;
    Eigen::Map<Eigen::VectorXd> b(rhs, order_);
    if (!factored_) {
      b.setConstant(NAN);
      return;
    }
    work_ = ldlt_.solve(b);
    b = work_;
  }

private:
  Index order_;
  SparsePattern pat_;
  std::vector<int64_t> diag_;  // place of S_ii in s_'s values
  std::vector<int64_t> place_; // place of each product, group by group
  Matrix s_;                   // lower triangle of S
  Ldlt ldlt_;
  Eigen::VectorXd work_;
  bool factored_ = false;
};

} // namespace

const char *simplicial_method() {
  static const std::string text =
      "Eigen " + std::to_string(EIGEN_WORLD_VERSION) + "." +
      std::to_string(EIGEN_MAJOR_VERSION) + "." +
      std::to_string(EIGEN_MINOR_VERSION) +
      "'s simplicial LDL^T where a factorization needs few flops, else "
      "MUMPS's multifrontal LDL^T (sequential)";
  return text.c_str();
}

std::unique_ptr<ReducedSystem> make_simplicial_system(SparsePattern &pat,
                                                      double max_flops) {
  auto sys = std::make_unique<SimplicialSystem>(pat);
  if (sys->flops() > max_flops) return nullptr;
  sys->keep(std::move(pat));
  return sys;
}

} // namespace asymopt_ipm
