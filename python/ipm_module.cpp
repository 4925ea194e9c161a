// The extension module asymopt_ipm._solver: solve, which hands contiguous
// buffers to asymopt_ipm_solve with the interpreter lock released, and
// build_info, asymopt_ipm_build_info's record as a dict. The package
// asymopt_ipm (asymopt_ipm/__init__.py) checks and converts the caller's arrays
// and allocates the outputs; this module only checks what it needs for memory
// safety (element type, contiguity, length) and runs asymopt_ipm_check before
// solving.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "asymopt_ipm.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// A buffer taken from a Python object and released on scope exit.
class Buffer {
public:
  Buffer() = default;
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
  // PyBuffer_Release needs the interpreter lock, so a Buffer must go out of scope only while the
  // lock is held.
  ~Buffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  // obj may be None when optional. kind 'd' = float64, 'q' = int64.
  bool take(PyObject *obj, const char *name, char kind, Py_ssize_t length,
            bool writable, bool optional) {
    // None leaves held_ false, which is how dbl() and i64() later come to return null for a
    // left-out argument.
    if (obj == Py_None && optional) return true;
    int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT;
    // With this flag a read-only object is refused by its own exporter, so an output can't land in
    // memory that must not change.
    if (writable) flags |= PyBUF_WRITABLE;
    if (PyObject_GetBuffer(obj, &view_, flags) < 0) return false;
    // Set before the type and length tests, so that the destructor also releases a view that one
    // of them rejects.
    held_ = true;
    // A null format means plain bytes by the buffer protocol; "B" then fails the type test below
    // and gives the TypeError.
    const char *f = view_.format ? view_.format : "B";
    // One byte-order or size prefix is skipped. A big-endian '>' is not, so such data fails the
    // comparison instead of being read with its bytes swapped.
    if (*f == '<' || *f == '=' || *f == '@') ++f;
    // A 64-bit integer may be reported as "q" or as "l", depending on the platform's C long. "l"
    // counts only at 8 bytes, since a long has 4 on some platforms.
    const bool ok_kind =
        kind == 'd' ? std::strcmp(f, "d") == 0
                    : (std::strcmp(f, "q") == 0 ||
                       (std::strcmp(f, "l") == 0 && view_.itemsize == 8));
    if (!ok_kind || view_.itemsize != 8) {
      PyErr_Format(PyExc_TypeError, "%s: expected a contiguous %s buffer", name,
                   kind == 'd' ? "float64" : "int64");
      return false;
    }
    // view_.len is in bytes. Only the total is compared, so a 3 by 4 array and a flat one of 12
    // elements both pass for length 12; the shape itself is not looked at.
    if (view_.len / 8 != length) {
      PyErr_Format(PyExc_ValueError, "%s: expected %zd elements, got %zd", name,
                   length, view_.len / 8);
      return false;
    }
    return true;
  }
  const double *dbl() const {
    return held_ ? static_cast<const double *>(view_.buf) : nullptr;
  }
  // Unlike dbl() this has no test of held_: solve calls it only for arguments 16 to 20, which are
  // not optional and so always hold a view by then.
  double *out() const { return static_cast<double *>(view_.buf); }
  const int64_t *i64() const {
    return held_ ? static_cast<const int64_t *>(view_.buf) : nullptr;
  }

private:
  Py_buffer view_{};
  bool held_ = false;
};

// A workspace held by a capsule, and whether a solve runs in it (the
// interpreter lock is released during a solve, and a workspace is not for
// two solves at once).
struct Held {
  asymopt_ipm_workspace *ws = nullptr;
  // Read and written only with the interpreter lock held, so a plain bool is enough.
  bool busy = false;
};

// A capsule stores this pointer and does not copy the text, so it must outlive every capsule.
// PyCapsule_GetPointer compares names, which rejects capsules of other origin.
const char *const kCapsuleName = "asymopt_ipm._solver.workspace";

// The capsule's destructor, run when its last reference goes. It frees the library's workspace
// first, then the Held that points to it.
void free_workspace(PyObject *capsule) {
  auto *held = static_cast<Held *>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (held == nullptr) return;
  asymopt_ipm_workspace_free(held->ws);
  delete held;
}

// The workspace of a capsule made by workspace(), not in use; null with an
// exception set otherwise.
Held *take_workspace(PyObject *capsule) {
  auto *held = static_cast<Held *>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (held == nullptr) return nullptr;
  if (held->busy) {
    PyErr_SetString(PyExc_RuntimeError,
                    "the solver is solving in another thread");
    return nullptr;
  }
  return held;
}

// Turns a code of asymopt_ipm_check into a format string for PyErr_Format. Each text must keep
// exactly one %lld, because solve passes the reported position as the single argument. Code 9
// (sizes or layout) falls to the default.
const char *check_message(int64_t code) {
  switch (code) {
  case 1:
    return "need xlow < alfa <= beta < xupp, all finite (variable %lld)";
  case 2:
    return "p0 and q0 must be finite and > 0 (variable %lld)";
  case 3:
    return "a, c and cl must be finite and >= 0 (row %lld)";
  case 4:
    return "need blo <= bhi, no NaN, blo < +inf, bhi > -inf (row %lld)";
  case 5:
    return "invalid sparse pattern (at %lld)";
  case 6:
    return "coefficients must be finite (entry %lld)";
  case 7:
    return "p, q must be >= 0 on rows with a finite bhi and <= 0 on rows with "
           "a finite blo (entry %lld)";
  case 8:
    return "a must be 0 on rows with a finite blo (row %lld)";
  default:
    return "invalid sizes or layout (%lld)";
  }
}

// Checks run from cheap to costly: scalars, then buffers, then asymopt_ipm_check on the values.
// The output arrays are written only by the library call at the end, so an error raised before it
// leaves them as they were.
PyObject *solve(PyObject *, PyObject *args) {
  long long n = 0, m = 0, layout = 0, system = 0, max_iter = 0, nnz = 0;
  long long blas_threads = 0, serial_openmp = 0;
  double tol = 0.0;
  // Borrowed references in the order of names below: 0 to 15 are inputs, 16 to 20 outputs. The
  // argument tuple keeps the objects, and the workspace capsule, alive through the solve.
  PyObject *o[21];
  PyObject *held = Py_None;
  long long warm = 1;
  if (!PyArg_ParseTuple(args, "LLLLdLLLLOOOOOOOOOOOOOOOOOOOOO|OL", &n, &m,
                        &layout, &system, &tol, &max_iter, &blas_threads,
                        &serial_openmp, &nnz, &o[0], &o[1], &o[2], &o[3], &o[4],
                        &o[5], &o[6], &o[7], &o[8], &o[9], &o[10], &o[11],
                        &o[12], &o[13], &o[14], &o[15], &o[16], &o[17], &o[18],
                        &o[19], &o[20], &held, &warm))
    return nullptr;
  Held *ws = nullptr;
  // A workspace in use by another thread raises here, before any buffer is taken.
  if (held != Py_None && (ws = take_workspace(held)) == nullptr) return nullptr;
  if (n < 0 || m < 0 || layout < 0 || layout > 2 || nnz < 0) {
    PyErr_SetString(PyExc_ValueError, "invalid sizes or layout");
    return nullptr;
  }
  // The options: the library takes any value, so a wrong one would pass unseen.
  if (system < ASYMOPT_IPM_AUTO || system > ASYMOPT_IPM_COLUMNS) {
    PyErr_Format(PyExc_ValueError,
                 "system must be 0 (auto), 1 (rows) or 2 (columns); got %lld",
                 system);
    return nullptr;
  }
  if (!(std::isfinite(tol) && tol > 0.0)) {
    // PyErr_Format has no conversion for floating-point values, so the number is printed to text
    // first. The longest %.17g output takes 24 characters and fits.
    char shown[32];
    std::snprintf(shown, sizeof shown, "%.17g", tol);
    PyErr_Format(PyExc_ValueError, "tol must be a finite number > 0; got %s",
                 shown);
    return nullptr;
  }
  if (max_iter < 0) {
    PyErr_Format(PyExc_ValueError, "max_iter must be >= 0; got %lld", max_iter);
    return nullptr;
  }
  const bool dense = layout == ASYMOPT_IPM_DENSE;
  // Number of elements of p, q and r: every row and variable pair when dense, otherwise the stored
  // entries. With m = 3 and n = 4, dense gives 12.
  const Py_ssize_t ncoef = dense ? static_cast<Py_ssize_t>(m * n) : nnz;
  // A sparse layout has one pointer more than it has rows (CSR) or columns (CSC). With m = 3 and n
  // = 4 that is 4 for CSR and 5 for CSC.
  const Py_ssize_t nptr = dense ? 0 : (layout == ASYMOPT_IPM_CSR ? m : n) + 1;
  Buffer b[21];
  const char *names[21] = {"xlow", "xupp", "alfa", "beta", "p0",  "q0",  "a",
                           "c",    "cl",   "blo",  "bhi",  "ptr", "idx", "p",
                           "q",    "r",    "x",    "y",    "w",   "lam", "z"};
  // Runs parallel to names and o, so a change to the argument order must be made in all three, in
  // the index tests of the loop and in the assignments to prob.
  const Py_ssize_t lengths[21] = {
      n,     n,     n,     n, n, n, m, m, m, m, m, nptr, dense ? 0 : nnz,
      ncoef, ncoef, ncoef, n, m, m, m, 1};
  for (int k = 0; k < 21; ++k) {
    // The optional arguments are a, cl, ptr, idx and r. ptr and idx are optional here only because
    // the dense layout has no use for them.
    const bool optional = k == 6 || k == 8 || k == 11 || k == 12 || k == 15;
    const char kind = (k == 11 || k == 12) ? 'q' : 'd';
    if (!b[k].take(o[k], names[k], kind, lengths[k], k >= 16, optional))
      return nullptr;
  }
  // The loop let None through for both. Without this test the next one would read through a null
  // pointer.
  if (!dense && (o[11] == Py_None || o[12] == Py_None)) {
    PyErr_SetString(PyExc_ValueError, "sparse layout needs ptr and idx");
    return nullptr;
  }
  // asymopt_ipm_check is not told nnz, so the agreement of ptr with the lengths of idx, p and q is
  // tested here. nptr is at least 1, so the last element exists.
  if (!dense && b[11].i64()[nptr - 1] != nnz) {
    PyErr_SetString(PyExc_ValueError,
                    "ptr[-1] must equal the number of entries");
    return nullptr;
  }
  asymopt_ipm_problem prob{};
  prob.n = n;
  prob.m = m;
  prob.xlow = b[0].dbl();
  prob.xupp = b[1].dbl();
  prob.alfa = b[2].dbl();
  prob.beta = b[3].dbl();
  prob.p0 = b[4].dbl();
  prob.q0 = b[5].dbl();
  prob.a = b[6].dbl();
  prob.c = b[7].dbl();
  prob.cl = b[8].dbl();
  prob.blo = b[9].dbl();
  prob.bhi = b[10].dbl();
  prob.layout = layout;
  prob.ptr = b[11].i64();
  prob.idx = b[12].i64();
  prob.p = b[13].dbl();
  prob.q = b[14].dbl();
  prob.r = b[15].dbl();
  int64_t where = 0;
  const int64_t code = asymopt_ipm_check(&prob, &where);
  if (code != 0) {
    PyErr_Format(PyExc_ValueError, check_message(code),
                 static_cast<long long>(where));
    return nullptr;
  }
  // A warm start needs both a workspace and a nonzero warm; without a workspace the flag is 0
  // whatever the caller passed.
  asymopt_ipm_options opts{tol,          max_iter,      system,
                           blas_threads, serial_openmp, ws != nullptr && warm};
  asymopt_ipm_info info{};
  // Must precede the release of the lock: from then on another thread can reach take_workspace
  // with the same capsule, and it has to find the flag set.
  if (ws != nullptr) ws->busy = true;
  PyThreadState *saved = PyEval_SaveThread();
  if (ws != nullptr) {
    // The library takes z before lam, while the Python arguments have lam (19) before z (20);
    // hence the swapped indices.
    asymopt_ipm_workspace_solve(ws->ws, &prob, &opts, b[16].out(), b[17].out(),
                                b[18].out(), b[20].out(), b[19].out(), &info);
  } else {
    asymopt_ipm_solve(&prob, &opts, b[16].out(), b[17].out(), b[18].out(),
                      b[20].out(), b[19].out(), &info);
  }
  PyEval_RestoreThread(saved);
  // Cleared only after the lock is back, so that no other thread sees the flag change midway.
  if (ws != nullptr) ws->busy = false;
  return Py_BuildValue("LLLdddL", static_cast<long long>(info.status),
                       static_cast<long long>(info.iterations),
                       static_cast<long long>(info.system), info.kkt,
                       info.factor_seconds, info.seconds,
                       static_cast<long long>(info.warm_start));
}

PyObject *workspace(PyObject *, PyObject *) {
  Held *held = new (std::nothrow) Held;
  if (held == nullptr ||
      (held->ws = asymopt_ipm_workspace_create()) == nullptr) {
    // held may be null here, for which delete does nothing.
    delete held;
    return PyErr_NoMemory();
  }
  PyObject *capsule = PyCapsule_New(held, kCapsuleName, free_workspace);
  // No capsule exists to run free_workspace, so both objects are released by hand. The null
  // returned carries the exception PyCapsule_New set.
  if (capsule == nullptr) {
    asymopt_ipm_workspace_free(held->ws);
    delete held;
  }
  return capsule;
}

// Refused while a solve runs, because take_workspace raises on a busy workspace; the point is
// therefore not copied while it is being changed.
PyObject *workspace_state(PyObject *, PyObject *args) {
  PyObject *held = nullptr;
  if (!PyArg_ParseTuple(args, "O", &held)) return nullptr;
  Held *ws = take_workspace(held);
  if (ws == nullptr) return nullptr;
  const int64_t length = asymopt_ipm_workspace_state_length(ws->ws);
  // The length counts doubles, hence the factor 8. The bytes object starts uninitialised and is
  // filled in place, which is allowed while nobody else holds a reference to it.
  PyObject *bytes =
      PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length * 8));
  if (bytes == nullptr) return nullptr;
  asymopt_ipm_workspace_get_state(
      ws->ws, reinterpret_cast<double *>(PyBytes_AS_STRING(bytes)));
  return bytes;
}

PyObject *workspace_set_state(PyObject *, PyObject *args) {
  PyObject *held = nullptr, *state = nullptr;
  if (!PyArg_ParseTuple(args, "OO", &held, &state)) return nullptr;
  Held *ws = take_workspace(held);
  if (ws == nullptr) return nullptr;
  Py_buffer view{};
  if (PyObject_GetBuffer(state, &view, PyBUF_C_CONTIGUOUS) < 0) return nullptr;
  // A length that is not a whole number of doubles gives False without calling the library: 20
  // bytes, for example, would otherwise be cut to 2 values.
  const int64_t ok = view.len % 8 != 0
                         ? 0
                         : asymopt_ipm_workspace_set_state(
                               ws->ws, static_cast<const double *>(view.buf),
                               static_cast<int64_t>(view.len / 8));
  PyBuffer_Release(&view);
  return PyBool_FromLong(static_cast<long>(ok));
}

PyObject *build_info(PyObject *, PyObject *) {
  asymopt_ipm_build info{};
  asymopt_ipm_build_info(&info);
  // The O conversion takes its own reference to Py_True or Py_False, so none is added by hand.
  return Py_BuildValue(
      "{s:s,s:s,s:s,s:s,s:O,s:s,s:s,s:L,s:L}", "factorization",
      info.factorization, "method", info.method, "version", info.version,
      "licence", info.licence, "gpl", info.gpl != 0 ? Py_True : Py_False,
      "blas", info.blas, "blas_config", info.blas_config, "blas_threads",
      static_cast<long long>(info.blas_threads), "openmp_threads",
      static_cast<long long>(info.openmp_threads));
}

PyMethodDef kMethods[] = {
    {"solve", solve, METH_VARARGS,
     "solve(n, m, layout, system, tol, max_iter, blas_threads, serial_openmp, "
     "nnz, xlow, "
     "xupp, alfa, beta, "
     "p0, q0, a, c, cl, blo, bhi, ptr, idx, p, q, r, x, y, w, lam, z"
     "[, workspace, warm]) -> "
     "(status, iterations, system, kkt, factor_seconds, seconds, warm); "
     "writes x, y, w, lam and z[0]; in the workspace, with warm starts "
     "unless warm is 0. Use "
     "asymopt_ipm.solve or asymopt_ipm.Solver."},
    {"workspace", workspace, METH_NOARGS,
     "workspace() -> a new workspace (a capsule) for solve."},
    {"workspace_state", workspace_state, METH_VARARGS,
     "workspace_state(workspace) -> bytes: the point the workspace holds "
     "(float64 values; empty when none)."},
    {"workspace_set_state", workspace_set_state, METH_VARARGS,
     "workspace_set_state(workspace, state) -> bool: sets the point from "
     "workspace_state's bytes; False (and no point) when they are not such "
     "a state."},
    {"build_info", build_info, METH_NOARGS,
     "build_info() -> dict: the sparse factorization built in, its version "
     "and licence, the BLAS and the thread counts. Use "
     "asymopt_ipm.build_info."},
    {nullptr, nullptr, 0, nullptr}};

// The size -1 says that the module has no per-module state and does not support being set up again
// in sub-interpreters.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT,
                       "asymopt_ipm._solver",
                       "Interior-point subproblem solver (raw buffers).",
                       -1,
                       kMethods,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr};

} // namespace

// The module with the solver's defaults (DEFAULT_TOL, DEFAULT_MAX_ITER) as
// attributes, so that the Python side reads them from the C header.
PyMODINIT_FUNC PyInit__solver(void) {
  PyObject *module = PyModule_Create(&kModule);
  if (module == nullptr) return nullptr;
  PyObject *tol = PyFloat_FromDouble(ASYMOPT_IPM_DEFAULT_TOL);
  // PyModule_AddObject takes over the reference only on success. On failure tol is still owned
  // here and must be released; Py_XDECREF also covers a null tol.
  if (tol == nullptr || PyModule_AddObject(module, "DEFAULT_TOL", tol) < 0) {
    Py_XDECREF(tol);
    Py_DECREF(module);
    return nullptr;
  }
  // This call makes its own integer object, and tol already belongs to the module, so only the
  // module is released on failure.
  if (PyModule_AddIntConstant(module, "DEFAULT_MAX_ITER",
                              ASYMOPT_IPM_DEFAULT_MAX_ITER) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
