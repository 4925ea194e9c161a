// The two reduced forms of the Newton system (newton.hpp), each with its
// right-hand side and its back-substitution. With D_x = diag(hx),
// D_y = diag(dy) (the rows' eliminated elastic and slack variables) and the
// scalar hz of z:
//   rows    (order m): M = A D_x^-1 A^T + D_y, solved for dlam;
//   columns (order n): N = D_x + A^T D_y^-1 A, solved for dx.
// z couples the rows through a; it is taken out by a rank-one correction
// (rows: M^-1 a; columns: N^-1 b with b = A^T D_y^-1 a). The columns form
// divides by D_y, which tends to 0 on rows that hold (equality rows, active
// rows whose elastic variable is 0); the rows form has no such division.
#ifndef ASYMOPT_IPM_REDUCED_FORM_HPP
#define ASYMOPT_IPM_REDUCED_FORM_HPP

#include "evaluation.hpp"
#include "iterate.hpp"
#include "newton.hpp"
#include "problem.hpp"
#include "reduced_system.hpp"

#include <memory>

namespace asymopt_ipm {

class ReducedForm {
public:
  virtual ~ReducedForm() = default;
  // True for the rows form.
  virtual bool rows() const = 0;
  // Forms and factorizes the system at the diagonals; false when it is not
  // numerically positive definite.
  virtual bool factor(const Evaluation &ev, const Diagonals &dg) = 0;
  // The steps out.x, out.lam and out.z of the Newton direction with the
  // residuals rho (on rows without limits out.lam is left to the caller).
  virtual void solve(const Evaluation &ev, const Diagonals &dg,
                     const Residuals &rho, Direction &out) = 0;
};

// The forms over the system sys (of order m for rows, n for columns). C
// walks the coefficients by columns (columns.hpp); d and cols must outlive
// the form.
template <class C>
std::unique_ptr<ReducedForm> make_rows_form(const Problem &d, const C &cols,
                                            std::unique_ptr<ReducedSystem> sys);
template <class C>
std::unique_ptr<ReducedForm>
make_columns_form(const Problem &d, const C &cols,
                  std::unique_ptr<ReducedSystem> sys);

} // namespace asymopt_ipm

#endif
