// The extension module `asymopt_dist`: the MMA step with exact sums over
// design variables split across processes. The partial sums of all
// processes are combined by a Python callable `reduce(buf)`, which replaces
// the int64 array `buf` in place by its element-wise sum over the processes
// (with mpi4py: comm.Allreduce(MPI.IN_PLACE, buf, op=MPI.SUM)); without it
// the call works on one process.
#define ASYMOPT_IMPORT_NUMPY
#include "numpy_api.hpp"

#include "convert.hpp"
#include "count.hpp"

#include "asymopt.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace asymopt_py {
namespace {

const char kModuleDoc[] =
    "The MMA step with exact sums, for a design vector split over processes.\n"
    "\n"
    "Arrays are float64 (int64 for iyfree), used in place; n is the local\n"
    "number of design variables. Every sum over design variables is\n"
    "accumulated exactly in integers and rounded once (to nearest, ties to\n"
    "even); reduce(buf) must replace the int64 array buf in place by its\n"
    "element-wise sum over all processes. reduce=None means one process.\n"
    "A sum with a NaN term, or with +inf and -inf terms, is NaN; with\n"
    "infinities of one sign, that infinity; an exact zero is +0.0.";

// The Python reducer behind the C one. The words live in `owner` (the work
// array of the call); the buffer handed to Python is a view of them that
// keeps `owner` alive, so a callable that holds on to it holds valid memory.
struct PyReducer {
  PyObject *callable;
  PyObject *owner;
};

int call_python_reducer(int64_t *words, int64_t count, void *context) {
  const PyReducer *const r = static_cast<PyReducer *>(context);
  npy_intp dims[1] = {static_cast<npy_intp>(count)};
  Ref view = Ref::steal(PyArray_New(&PyArray_Type, 1, dims, NPY_INT64, nullptr,
                                    words, 0, NPY_ARRAY_CARRAY, nullptr));
  if (!view) return -1;
  Py_INCREF(r->owner);
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject *>(view.get()),
                            r->owner) < 0)
    return -1;
  const Ref result = Ref::steal(PyObject_CallOneArg(r->callable, view.get()));
  return result ? 0 : -1;
}

// Runs a core entry with the reducer for `reduce` (None: no reducer). A
// non-zero status with a Python exception pending is that exception; any
// other non-zero status becomes a RuntimeError.
template <class Entry>
bool run_with_reducer(PyObject *reduce, PyObject *work, Entry &&entry) {
  if (reduce != Py_None && !PyCallable_Check(reduce)) {
    PyErr_SetString(PyExc_TypeError, "reduce must be callable or None");
    return false;
  }
  PyReducer bridge{reduce, work};
  const int status = reduce == Py_None ? entry(nullptr, nullptr)
                                       : entry(call_python_reducer, &bridge);
  if (status == 0) return true;
  if (!PyErr_Occurred())
    PyErr_Format(PyExc_RuntimeError, "reduction failed with status %d", status);
  return false;
}

// A zeroed int64 work array of `words` elements (at least one).
Ref work_array(int64_t words) {
  npy_intp dims[1] = {static_cast<npy_intp>(words > 0 ? words : 1)};
  return Ref::steal(PyArray_ZEROS(1, dims, NPY_INT64, 0));
}

PyObject *dist_sums(PyObject *, PyObject *args, PyObject *kwds) {
  static const char *keywords[] = {"terms", "reduce", nullptr};
  PyObject *terms_obj = nullptr;
  PyObject *reduce = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:asymopt_dist.sums",
                                   const_cast<char **>(keywords), &terms_obj,
                                   &reduce))
    return nullptr;
  const Ref terms =
      Ref::steal(PyArray_FromAny(terms_obj, PyArray_DescrFromType(NPY_DOUBLE),
                                 2, 2, NPY_ARRAY_IN_ARRAY, nullptr));
  if (!terms) return nullptr;
  PyArrayObject *const t = reinterpret_cast<PyArrayObject *>(terms.get());
  const int64_t k = PyArray_DIM(t, 0);
  const int64_t n = PyArray_DIM(t, 1);
  npy_intp dims[1] = {static_cast<npy_intp>(k)};
  Ref sums = Ref::steal(PyArray_ZEROS(1, dims, NPY_DOUBLE, 0));
  const Ref work = work_array(k * ASYMOPT_DIST_WORDS);
  if (!sums || !work) return nullptr;
  const bool ok =
      run_with_reducer(reduce, work.get(), [&](asymopt_reducer r, void *ctx) {
        return asymopt_dist_sums(
            &k, &n, static_cast<const double *>(PyArray_DATA(t)),
            static_cast<double *>(
                PyArray_DATA(reinterpret_cast<PyArrayObject *>(sums.get()))),
            static_cast<int64_t *>(
                PyArray_DATA(reinterpret_cast<PyArrayObject *>(work.get()))),
            r, ctx);
      });
  if (!ok) return nullptr;
  return sums.release();
}

// ---------------------------------------------------------------------------
// The step routines: arguments by position or keyword, then reduce=None.

enum class Kind : char { integer, real, darray, qarray };
using asymopt::table::Need;

struct Arg {
  const char *name;
  Kind kind;
  Need need;
  bool written;
  bool history; // read only when iter > 2
};

constexpr int kMaxArgs = 33;

struct Signature {
  const char *name;
  const char *n_from; // the array whose length is the local n
  Arg args[kMaxArgs];
  int count;
  bool exact;  // exact sums: takes reduce=None and work space
  bool counts; // runs the dual solver: takes limit_hits=None
};

constexpr Arg I(const char *n) { return {n, Kind::integer, Need::none, 0, 0}; }
constexpr Arg R(const char *n) { return {n, Kind::real, Need::none, 0, 0}; }
constexpr Arg D(const char *n, Need need, bool written = false,
                bool history = false) {
  return {n, Kind::darray, need, written, history};
}
constexpr Arg Q(const char *n, Need need) {
  return {n, Kind::qarray, need, true, false};
}

constexpr bool W = true;

const Signature kMmasub = {"mmasub",
                           "xval",
                           {I("iter"),
                            I("m"),
                            R("geps"),
                            Q("iyfree", Need::m),
                            D("xval", Need::n),
                            D("xmma", Need::n, W),
                            D("xmin", Need::n),
                            D("xmax", Need::n),
                            D("xold1", Need::n, false, true),
                            D("xold2", Need::n, false, true),
                            D("xlow", Need::n, W),
                            D("xupp", Need::n, W),
                            D("alfa", Need::n, W),
                            D("beta", Need::n, W),
                            D("a", Need::m),
                            D("b", Need::m, W),
                            D("c", Need::m),
                            D("y", Need::m, W),
                            D("ulam", Need::m, W),
                            R("f0val"),
                            D("fval", Need::m),
                            D("fmax", Need::m),
                            D("df0dx", Need::n),
                            D("dfdx", Need::mn),
                            D("p_mma", Need::mn, W),
                            D("q", Need::mn, W),
                            D("p0", Need::n, W),
                            D("q0", Need::n, W),
                            D("uu", Need::m, W),
                            D("gradf", Need::m, W),
                            D("dsrch", Need::m, W),
                            D("hessf", Need::packed_m, W)},
                           32,
                           true,
                           true};

const Signature kGensub = {
    "gensub",
    "xval",
    {I("m"), D("xval", Need::n), R("f0val"), D("df0dx", Need::n),
     D("fmax", Need::m), D("fval", Need::m), D("dfdx", Need::mn),
     D("p_mma", Need::mn, W), D("q", Need::mn, W), D("b", Need::m, W),
     D("p0", Need::n, W), D("q0", Need::n, W), D("xlow", Need::n),
     D("xupp", Need::n)},
    14,
    true,
    false};

const Signature kMaxim = {"maxim",
                          "x",
                          {I("m"),
                           R("geps"),
                           Q("iyfree", Need::m),
                           D("gradf", Need::m, W),
                           D("dsrch", Need::m, W),
                           D("hessf", Need::packed_m, W),
                           D("x", Need::n, W),
                           D("y", Need::m, W),
                           D("ulam", Need::m, W),
                           D("uu", Need::m, W),
                           D("xlow", Need::n),
                           D("xupp", Need::n),
                           D("alfa", Need::n),
                           D("beta", Need::n),
                           D("a", Need::m),
                           D("b", Need::m),
                           D("c", Need::m),
                           D("p_mma", Need::mn),
                           D("q", Need::mn),
                           D("p0", Need::n),
                           D("q0", Need::n)},
                          21,
                          true,
                          true};

// The same routines with the ordered sums of asymopt.mma on one process.
constexpr Signature ordered(const Signature &exact, const char *name) {
  Signature s = exact;
  s.name = name;
  s.exact = false;
  return s;
}
const Signature kOrderedMmasub = ordered(kMmasub, "ordered_mmasub");
const Signature kOrderedGensub = ordered(kGensub, "ordered_gensub");
const Signature kOrderedMaxim = ordered(kMaxim, "ordered_maxim");

// The converted arguments of one call, by position.
struct Values {
  int64_t integer[kMaxArgs] = {};
  double real[kMaxArgs] = {};
  void *data[kMaxArgs] = {};
  npy_intp size[kMaxArgs] = {};
  int64_t m = 0, n = 0;
  PyObject *reduce = Py_None;
  PyObject *limit_hits = Py_None;
  int64_t *hits = nullptr; // element 0 of limit_hits, or null
};

template <std::size_t... K>
bool parse(PyObject *args, PyObject *kwds, const Signature &sig,
           PyObject **objs, Values &v, std::index_sequence<K...>) {
  std::string format = std::string(static_cast<size_t>(sig.count), 'O') + "|";
  const char *keywords[kMaxArgs + 3] = {};
  PyObject **slots[kMaxArgs + 2] = {};
  for (int i = 0; i < sig.count; ++i) {
    keywords[i] = sig.args[i].name;
    slots[i] = &objs[i];
  }
  // The optional arguments follow the last argument of the routine; the
  // parser reads one address per "O" of the format, the remaining addresses
  // are not read.
  int k = sig.count;
  if (sig.exact) {
    keywords[k] = "reduce";
    slots[k++] = &v.reduce;
    format += 'O';
  }
  if (sig.counts) {
    keywords[k] = "limit_hits";
    slots[k++] = &v.limit_hits;
    format += 'O';
  }
  format += std::string(":asymopt_dist.") + sig.name;
  return PyArg_ParseTupleAndKeywords(args, kwds, format.c_str(),
                                     const_cast<char **>(keywords),
                                     slots[K]...) != 0;
}

// An array argument used in place: a NumPy array of exactly float64 (int64),
// native byte order, aligned, contiguous, and writeable when the routine
// writes it. Anything else raises TypeError: a copy would lose the results.
bool array_argument(const Signature &sig, const Arg &arg, PyObject *obj,
                    void **data, npy_intp *size) {
  const int type = arg.kind == Kind::darray ? NPY_DOUBLE : NPY_INT64;
  const char *type_name = arg.kind == Kind::darray ? "float64" : "int64";
  if (!PyArray_Check(obj)) {
    PyErr_Format(PyExc_TypeError,
                 "asymopt_dist.%s(): %s must be a numpy array of %s", sig.name,
                 arg.name, type_name);
    return false;
  }
  PyArrayObject *const arr = reinterpret_cast<PyArrayObject *>(obj);
  const bool contiguous =
      PyArray_IS_C_CONTIGUOUS(arr) || PyArray_IS_F_CONTIGUOUS(arr);
  if (PyArray_TYPE(arr) != type || !PyArray_ISNOTSWAPPED(arr) ||
      !PyArray_ISALIGNED(arr) || !contiguous ||
      (arg.written && !PyArray_ISWRITEABLE(arr))) {
    PyErr_Format(PyExc_TypeError,
                 "asymopt_dist.%s(): %s must be a contiguous, aligned%s numpy "
                 "array of %s in native byte order (it is used in place)",
                 sig.name, arg.name, arg.written ? ", writeable" : "",
                 type_name);
    return false;
  }
  *data = PyArray_DATA(arr);
  *size = PyArray_SIZE(arr);
  return true;
}

bool convert(const Signature &sig, PyObject *args, PyObject *kwds, Values &v) {
  PyObject *objs[kMaxArgs] = {};
  if (!parse(args, kwds, sig, objs, v,
             std::make_index_sequence<kMaxArgs + 2>{}))
    return false;
  if (v.limit_hits != Py_None) {
    // The count is written to element 0 of an int64 array used in place.
    static constexpr Arg hits = {"limit_hits", Kind::qarray, Need::none, true,
                                 false};
    void *data = nullptr;
    npy_intp size = 0;
    if (!array_argument(sig, hits, v.limit_hits, &data, &size)) return false;
    if (size < 1) {
      PyErr_Format(PyExc_ValueError,
                   "asymopt_dist.%s(): limit_hits has no element", sig.name);
      return false;
    }
    v.hits = static_cast<int64_t *>(data);
  }
  int64_t iter = 0;
  for (int i = 0; i < sig.count; ++i) {
    const Arg &arg = sig.args[i];
    switch (arg.kind) {
    case Kind::integer: {
      const Ref index = Ref::steal(PyNumber_Index(objs[i]));
      if (!index) return false;
      v.integer[i] = PyLong_AsLongLong(index.get());
      if (v.integer[i] == -1 && PyErr_Occurred()) return false;
      if (std::strcmp(arg.name, "m") == 0) v.m = v.integer[i];
      if (std::strcmp(arg.name, "iter") == 0) iter = v.integer[i];
      v.data[i] = &v.integer[i];
      break;
    }
    case Kind::real:
      v.real[i] = PyFloat_AsDouble(objs[i]);
      if (v.real[i] == -1.0 && PyErr_Occurred()) return false;
      v.data[i] = &v.real[i];
      break;
    case Kind::darray:
    case Kind::qarray:
      if (!array_argument(sig, arg, objs[i], &v.data[i], &v.size[i]))
        return false;
      if (std::strcmp(arg.name, sig.n_from) == 0) v.n = v.size[i];
      break;
    }
  }
  for (int i = 0; i < sig.count; ++i) {
    const Arg &arg = sig.args[i];
    if (arg.kind == Kind::integer || arg.kind == Kind::real) continue;
    if (arg.history && iter <= 2) continue;
    const Count need = needed_elements(arg.need, v.m, v.n);
    if (covers(v.size[i], need)) continue;
    PyErr_Format(PyExc_ValueError,
                 "asymopt_dist.%s(): %s has %lld elements, %s needed (m = "
                 "%lld, n = len(%s) = %lld)",
                 sig.name, arg.name, static_cast<long long>(v.size[i]),
                 to_decimal(need).c_str(), static_cast<long long>(v.m),
                 sig.n_from, static_cast<long long>(v.n));
    return false;
  }
  return true;
}

template <class T> T *at(Values &v, int i) {
  return static_cast<T *>(v.data[i]);
}

// Runs one step routine: converts, allocates the work space, calls the core
// entry with the Python reducer and returns the scalar result.
template <class Call>
PyObject *step_routine(const Signature &sig, PyObject *args, PyObject *kwds,
                       Call &&call) {
  Values v;
  if (!convert(sig, args, kwds, v)) return nullptr;
  double result = 0;
  if (!sig.exact) {
    call(v, nullptr, nullptr, nullptr, result);
    return PyFloat_FromDouble(result);
  }
  const Ref work = work_array(asymopt_dist_work_size(&v.m));
  if (!work) return nullptr;
  int64_t *const words = static_cast<int64_t *>(
      PyArray_DATA(reinterpret_cast<PyArrayObject *>(work.get())));
  const bool ok =
      run_with_reducer(v.reduce, work.get(), [&](asymopt_reducer r, void *c) {
        return call(v, words, r, c, result);
      });
  if (!ok) return nullptr;
  return PyFloat_FromDouble(result);
}

PyObject *dist_mmasub(PyObject *, PyObject *args, PyObject *kwds) {
  return step_routine(
      kMmasub, args, kwds,
      [](Values &v, int64_t *work, asymopt_reducer r, void *c, double &z) {
        return asymopt_dist_mmasub(
            at<int64_t>(v, 0), &v.m, &v.n, at<double>(v, 2), at<int64_t>(v, 3),
            at<double>(v, 4), at<double>(v, 5), at<double>(v, 6),
            at<double>(v, 7), at<double>(v, 8), at<double>(v, 9),
            at<double>(v, 10), at<double>(v, 11), at<double>(v, 12),
            at<double>(v, 13), at<double>(v, 14), at<double>(v, 15),
            at<double>(v, 16), at<double>(v, 17), &z, at<double>(v, 18),
            at<double>(v, 19), at<double>(v, 20), at<double>(v, 21),
            at<double>(v, 22), at<double>(v, 23), at<double>(v, 24),
            at<double>(v, 25), at<double>(v, 26), at<double>(v, 27),
            at<double>(v, 28), at<double>(v, 29), at<double>(v, 30),
            at<double>(v, 31), v.hits, work, r, c);
      });
}

PyObject *dist_gensub(PyObject *, PyObject *args, PyObject *kwds) {
  return step_routine(
      kGensub, args, kwds,
      [](Values &v, int64_t *work, asymopt_reducer r, void *c, double &r0) {
        return asymopt_dist_gensub(
            &v.m, &v.n, at<double>(v, 1), nullptr, nullptr, at<double>(v, 2),
            at<double>(v, 3), at<double>(v, 4), at<double>(v, 5),
            at<double>(v, 6), at<double>(v, 7), at<double>(v, 8),
            at<double>(v, 9), at<double>(v, 10), at<double>(v, 11), &r0,
            at<double>(v, 12), at<double>(v, 13), work, r, c);
      });
}

PyObject *dist_maxim(PyObject *, PyObject *args, PyObject *kwds) {
  return step_routine(
      kMaxim, args, kwds,
      [](Values &v, int64_t *work, asymopt_reducer r, void *c, double &z) {
        return asymopt_dist_maxim(
            &v.m, &v.n, at<double>(v, 1), at<int64_t>(v, 2), at<double>(v, 3),
            at<double>(v, 4), at<double>(v, 5), at<double>(v, 6),
            at<double>(v, 7), &z, at<double>(v, 8), at<double>(v, 9),
            at<double>(v, 10), at<double>(v, 11), at<double>(v, 12),
            at<double>(v, 13), at<double>(v, 14), at<double>(v, 15),
            at<double>(v, 16), at<double>(v, 17), at<double>(v, 18),
            at<double>(v, 19), at<double>(v, 20), v.hits, work, r, c);
      });
}

PyObject *ordered_mmasub(PyObject *, PyObject *args, PyObject *kwds) {
  return step_routine(
      kOrderedMmasub, args, kwds,
      [](Values &v, int64_t *, asymopt_reducer, void *, double &z) {
        asymopt_mmasub_counted(
            at<int64_t>(v, 0), &v.m, &v.n, at<double>(v, 2), at<int64_t>(v, 3),
            at<double>(v, 4), at<double>(v, 5), at<double>(v, 6),
            at<double>(v, 7), at<double>(v, 8), at<double>(v, 9),
            at<double>(v, 10), at<double>(v, 11), at<double>(v, 12),
            at<double>(v, 13), at<double>(v, 14), at<double>(v, 15),
            at<double>(v, 16), at<double>(v, 17), &z, at<double>(v, 18),
            at<double>(v, 19), at<double>(v, 20), at<double>(v, 21),
            at<double>(v, 22), at<double>(v, 23), at<double>(v, 24),
            at<double>(v, 25), at<double>(v, 26), at<double>(v, 27),
            at<double>(v, 28), at<double>(v, 29), at<double>(v, 30),
            at<double>(v, 31), v.hits);
        return 0;
      });
}

PyObject *ordered_gensub(PyObject *, PyObject *args, PyObject *kwds) {
  return step_routine(
      kOrderedGensub, args, kwds,
      [](Values &v, int64_t *, asymopt_reducer, void *, double &r0) {
        asymopt_gensub(&v.m, &v.n, at<double>(v, 1), nullptr, nullptr,
                       at<double>(v, 2), at<double>(v, 3), at<double>(v, 4),
                       at<double>(v, 5), at<double>(v, 6), at<double>(v, 7),
                       at<double>(v, 8), at<double>(v, 9), at<double>(v, 10),
                       at<double>(v, 11), &r0, at<double>(v, 12),
                       at<double>(v, 13));
        return 0;
      });
}

PyObject *ordered_maxim(PyObject *, PyObject *args, PyObject *kwds) {
  return step_routine(
      kOrderedMaxim, args, kwds,
      [](Values &v, int64_t *, asymopt_reducer, void *, double &z) {
        asymopt_maxim_counted(
            &v.m, &v.n, at<double>(v, 1), at<int64_t>(v, 2), at<double>(v, 3),
            at<double>(v, 4), at<double>(v, 5), at<double>(v, 6),
            at<double>(v, 7), &z, at<double>(v, 8), at<double>(v, 9),
            at<double>(v, 10), at<double>(v, 11), at<double>(v, 12),
            at<double>(v, 13), at<double>(v, 14), at<double>(v, 15),
            at<double>(v, 16), at<double>(v, 17), at<double>(v, 18),
            at<double>(v, 19), at<double>(v, 20), v.hits);
        return 0;
      });
}

PyCFunction as_function(PyObject *(*f)(PyObject *, PyObject *, PyObject *)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

#define LIMIT_HITS_DOC                                                         \
  "\n\nlimit_hits=None prints \" WARNING IN SUBROUTINE SUBSPA\" for each\n"    \
  "subspace iteration that ends on its iteration limit, as asymopt.mma\n"      \
  "does; with a writeable int64 array, nothing is printed and\n"               \
  "limit_hits[0] is set to the number of such iterations in this call."

PyMethodDef kMethods[] = {
    {"mmasub", as_function(dist_mmasub), METH_VARARGS | METH_KEYWORDS,
     "mmasub(iter, m, geps, iyfree, xval, xmma, xmin, xmax, xold1, xold2,\n"
     "       xlow, xupp, alfa, beta, a, b, c, y, ulam, f0val, fval, fmax,\n"
     "       df0dx, dfdx, p_mma, q, p0, q0, uu, gradf, dsrch, hessf,\n"
     "       reduce=None, limit_hits=None) -> z\n\n"
     "One MMA step as asymopt.mma.mmasub, on the local slice of the\n"
     "design (n = len(xval)), with exact sums; returns z." LIMIT_HITS_DOC},
    {"gensub", as_function(dist_gensub), METH_VARARGS | METH_KEYWORDS,
     "gensub(m, xval, f0val, df0dx, fmax, fval, dfdx, p_mma, q, b, p0, q0,\n"
     "       xlow, xupp, reduce=None) -> r0\n\n"
     "The subproblem as asymopt.mma.gensub, b and r0 summed exactly over\n"
     "all processes in one reduction; returns r0."},
    {"maxim", as_function(dist_maxim), METH_VARARGS | METH_KEYWORDS,
     "maxim(m, geps, iyfree, gradf, dsrch, hessf, x, y, ulam, uu, xlow,\n"
     "      xupp, alfa, beta, a, b, c, p_mma, q, p0, q0, reduce=None,\n"
     "      limit_hits=None) -> z\n\n"
     "The dual solve as asymopt.mma.maxim (n = len(x)), with exact sums\n"
     "and one reduction per evaluation point; returns z." LIMIT_HITS_DOC},
    {"ordered_mmasub", as_function(ordered_mmasub),
     METH_VARARGS | METH_KEYWORDS,
     "ordered_mmasub(iter, m, geps, iyfree, xval, xmma, xmin, xmax, xold1,\n"
     "       xold2, xlow, xupp, alfa, beta, a, b, c, y, ulam, f0val, fval,\n"
     "       fmax, df0dx, dfdx, p_mma, q, p0, q0, uu, gradf, dsrch, hessf,\n"
     "       limit_hits=None) -> z\n\n"
     "asymopt.mma.mmasub bit for bit (n = len(xval)), on one process with\n"
     "its ordered sums; returns z." LIMIT_HITS_DOC},
    {"ordered_gensub", as_function(ordered_gensub),
     METH_VARARGS | METH_KEYWORDS,
     "ordered_gensub(m, xval, f0val, df0dx, fmax, fval, dfdx, p_mma, q, b,\n"
     "       p0, q0, xlow, xupp) -> r0\n\n"
     "asymopt.mma.gensub bit for bit (n = len(xval)), on one process with\n"
     "its ordered sums; returns r0."},
    {"ordered_maxim", as_function(ordered_maxim), METH_VARARGS | METH_KEYWORDS,
     "ordered_maxim(m, geps, iyfree, gradf, dsrch, hessf, x, y, ulam, uu,\n"
     "       xlow, xupp, alfa, beta, a, b, c, p_mma, q, p0, q0,\n"
     "       limit_hits=None) -> z\n\n"
     "asymopt.mma.maxim bit for bit (n = len(x)), on one process with its\n"
     "ordered sums; returns z." LIMIT_HITS_DOC},
    {"sums", as_function(dist_sums), METH_VARARGS | METH_KEYWORDS,
     "sums(terms, reduce=None) -> ndarray\n\n"
     "Row sums of the 2-D float64 array terms (k, n_local) over all\n"
     "processes, each correctly rounded; one call of reduce."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT,
                       "asymopt_dist",
                       kModuleDoc,
                       -1,
                       kMethods,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr};

PyObject *init_module() {
  if (_import_array() < 0) return nullptr;
  Ref module = Ref::steal(PyModule_Create(&kModule));
  if (!module) return nullptr;
  if (PyModule_AddIntConstant(module.get(), "WORDS", ASYMOPT_DIST_WORDS) < 0)
    return nullptr;
  return module.release();
}

} // namespace
} // namespace asymopt_py

PyMODINIT_FUNC PyInit_asymopt_dist(void) { return asymopt_py::init_module(); }
