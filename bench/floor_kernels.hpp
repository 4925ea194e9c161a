// Micro-kernels for the floor of one dual evaluation (see floor_kernels.cpp).
#pragma once

#include <cstdint>
#include <vector>

namespace floor_kernels {

// reps passes of g = (g + t1(j)) + t2(j) over len elements: 2*len*reps
// dependent additions.
double add_chain(const double *t1, const double *t2, int64_t len, int64_t reps);

// Two square roots and three divisions per element.
using SqrtDivFn = void (*)(const double *a, const double *b, const double *c,
                           double *out, int64_t len);
struct SqrtDivKernel {
  const char *name;
  SqrtDivFn fn;
};
// The variants this machine can run: scalar, then each vector width.
std::vector<SqrtDivKernel> sqrt_div_kernels();

// out(j) = sum of in[0..7](j): eight arrays read and one written.
void traffic(const double *const in[8], double *out, int64_t len);

} // namespace floor_kernels
