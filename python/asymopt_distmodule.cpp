// The extension module `asymopt_dist`: the MMA step with exact sums over
// design variables split across processes, and the same step with the
// ordered sums of asymopt.mma and a counter in place of the warning line. The
// partial sums of all processes are combined by a Python callable
// `reduce(buf)`, which replaces the int64 array `buf` in place by its
// element-wise sum over the processes (with mpi4py:
// comm.Allreduce(MPI.IN_PLACE, buf, op=MPI.SUM)); without it the call works
// on one process.
//
// The entries are those of the entry table (routine_table.hpp): each takes
// the arguments of one routine of asymopt.mma, by position or keyword, less
// the ones this module fills in itself (n, the length of one array; the
// scalar the routine writes, which the entry returns; the arguments the
// routine does not read), then the keywords of its extras.
#define ASYMOPT_IMPORT_NUMPY
#include "numpy_api.hpp"

#include "convert.hpp"
#include "count.hpp"
#include "routine_table.hpp"

#include "asymopt.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace asymopt_py {
namespace {

using namespace asymopt::table;

const char kModuleDoc[] =
    "The MMA step with exact sums, for a design vector split over processes,\n"
    "and the same step with asymopt.mma's ordered sums (ordered_*).\n"
    "\n"
    "Arrays are float64 (int64 for iyfree and limit_hits), used in place; n\n"
    "is the local number of design variables. Every sum over design\n"
    "variables is accumulated exactly in integers and rounded once (to\n"
    "nearest, ties to even); reduce(buf) must replace the int64 array buf in\n"
    "place by its element-wise sum over all processes. reduce=None means one\n"
    "process. A sum with a NaN term, or with +inf and -inf terms, is NaN; "
    "with\n"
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
template <class Run>
bool run_with_reducer(PyObject *reduce, PyObject *work, Run &&run) {
  if (reduce != Py_None && !PyCallable_Check(reduce)) {
    PyErr_SetString(PyExc_TypeError, "reduce must be callable or None");
    return false;
  }
  PyReducer bridge{reduce, work};
  const int status = reduce == Py_None ? run(nullptr, nullptr)
                                       : run(call_python_reducer, &bridge);
  if (status == 0) return true;
  if (!PyErr_Occurred())
    PyErr_Format(PyExc_RuntimeError, "reduction failed with status %d", status);
  return false;
}

// An int64 work array of `words` elements (at least one). The core does not
// read what it holds on entry.
Ref work_array(int64_t words) {
  npy_intp dims[1] = {static_cast<npy_intp>(words > 0 ? words : 1)};
  return Ref::steal(PyArray_EMPTY(1, dims, NPY_INT64, 0));
}

int64_t *words_of(const Ref &array) {
  return static_cast<int64_t *>(
      PyArray_DATA(reinterpret_cast<PyArrayObject *>(array.get())));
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
            words_of(work), r, ctx);
      });
  if (!ok) return nullptr;
  return sums.release();
}

// ---------------------------------------------------------------------------
// The entries of the table.

constexpr int kMaxParams = kMaxArgs + kMaxExtras;

// Where the value of an entry's parameter comes from.
enum class From : char {
  python,     // an argument of the Python call
  n,          // the length of the entry's n_from array
  result,     // the scalar the routine writes: returned
  unread,     // an argument the routine does not read: null
  limit_hits, // the keyword limit_hits: element 0 of the array, or null
  work,       // a work array of asymopt_dist_work_size(m) words
  reduce,     // the reducer (handed to the invoker apart)
  context     // the reducer's context
};

// Everything a call of one entry needs from its row, built once at import.
struct Plan {
  const Entry *entry = nullptr;
  From from[kMaxParams] = {};
  int params = 0;
  // The Python arguments: their parameter positions, then the optional
  // keywords reduce and limit_hits.
  int python[kMaxParams] = {};
  int python_count = 0;
  const char *keywords[kMaxParams + 3] = {};
  std::string format;
  int m_pos = -1, iter_pos = -1, n_from_pos = -1, context_pos = -1;
  bool reduces = false, counts = false;
  std::string doc;
};

Plan g_plans[kEntryCount];

// The count m_mma is spelt m in this module.
const char *python_name(const Arg &a) {
  return std::strcmp(a.name, "m_mma") == 0 ? "m" : a.name;
}

From from_argument(const Arg &a) {
  if (std::strcmp(a.name, "n") == 0) return From::n;
  if (a.role == Role::unread) return From::unread;
  if (a.kind == Kind::real && is_written(a.role)) return From::result;
  return From::python;
}

From from_extra(Extra x) {
  switch (x) {
  case Extra::limit_hits:
    return From::limit_hits;
  case Extra::work:
    return From::work;
  case Extra::reduce:
    return From::reduce;
  case Extra::context:
  case Extra::none:
    break;
  }
  return From::context;
}

// One line per group of words, continued lines indented by `indent`, lines
// held to 72 characters.
void append_wrapped(std::string &doc, const std::string &word,
                    std::size_t indent) {
  const std::size_t line_start = doc.rfind('\n') + 1;
  if (doc.size() - line_start + word.size() > 72) {
    if (doc.back() == ' ') doc.pop_back();
    doc += "\n" + std::string(indent, ' ');
  }
  doc += word;
}

// The routine that an entry runs, as its doc string says it.
struct Summary {
  const char *entry;
  const char *text;
};

const Summary kSummaries[] = {
    {"mmasub", "One MMA step as asymopt.mma.mmasub, on the local slice of the\n"
               "design, with exact sums."},
    {"gensub", "The subproblem as asymopt.mma.gensub, b and r0 summed exactly\n"
               "over all processes in one reduction."},
    {"maxim", "The dual solve as asymopt.mma.maxim, with exact sums and one\n"
              "reduction per evaluation point."},
    {"ordered_mmasub", "asymopt.mma.mmasub bit for bit, on one process."},
    {"ordered_gensub", "asymopt.mma.gensub bit for bit, on one process."},
    {"ordered_maxim", "asymopt.mma.maxim bit for bit, on one process."},
};

const char kLimitHitsDoc[] =
    "limit_hits=None prints \" WARNING IN SUBROUTINE SUBSPA\" for each\n"
    "subspace iteration that ends on its iteration limit, as asymopt.mma\n"
    "does; with a writeable int64 array, nothing is printed and\n"
    "limit_hits[0] is set to the number of such iterations in this call.";

std::string entry_doc(const Plan &p) {
  const Entry &e = *p.entry;
  const Routine &r = routine_of(e);
  std::string doc = std::string(e.name) + "(";
  const std::size_t indent = doc.size();
  for (int k = 0; k < p.python_count; ++k)
    append_wrapped(doc, std::string(python_name(r.args[p.python[k]])) + ", ",
                   indent);
  if (p.reduces) append_wrapped(doc, "reduce=None, ", indent);
  if (p.counts) append_wrapped(doc, "limit_hits=None, ", indent);
  doc.resize(doc.size() - 2);
  doc += ")";
  const char *result = nullptr;
  for (int i = 0; i < p.params; ++i)
    if (p.from[i] == From::result) result = r.args[i].name;
  if (result) doc += std::string(" -> ") + result;
  for (const Summary &s : kSummaries)
    if (std::strcmp(s.entry, e.name) == 0) doc += std::string("\n\n") + s.text;
  doc += std::string(" n = len(") + e.n_from + ").";
  if (result) doc += std::string(" Returns ") + result + ".";
  if (p.counts) doc += std::string("\n\n") + kLimitHitsDoc;
  return doc;
}

void build_plan(const Entry &e, Plan &p) {
  p.entry = &e;
  const Routine &r = routine_of(e);
  const int k = arg_count(r);
  p.params = e.binding.arity;
  for (int i = 0; i < k; ++i) {
    const Arg &a = r.args[i];
    p.from[i] = from_argument(a);
    if (std::strcmp(a.name, e.n_from) == 0) p.n_from_pos = i;
    if (p.from[i] != From::python) continue;
    if (std::strcmp(a.name, "m_mma") == 0) p.m_pos = i;
    if (std::strcmp(a.name, "iter") == 0) p.iter_pos = i;
    p.keywords[p.python_count] = python_name(a);
    p.python[p.python_count++] = i;
  }
  p.format = std::string(static_cast<std::size_t>(p.python_count), 'O') + "|";
  int keyword = p.python_count;
  for (int i = k; i < p.params; ++i) {
    p.from[i] = from_extra(e.extras[i - k]);
    if (p.from[i] == From::context) p.context_pos = i;
    if (p.from[i] == From::reduce) p.reduces = true;
    if (p.from[i] == From::limit_hits) p.counts = true;
  }
  // The optional keywords in a fixed order, whatever the order of the extras.
  if (p.reduces) {
    p.keywords[keyword++] = "reduce";
    p.format += 'O';
  }
  if (p.counts) {
    p.keywords[keyword++] = "limit_hits";
    p.format += 'O';
  }
  p.format += std::string(":asymopt_dist.") + e.name;
  p.doc = entry_doc(p);
}

// The values of one call by parameter position, and the optional keywords.
struct Values {
  PyObject *objs[kMaxParams] = {}; // borrowed from the call
  int64_t integer[kMaxParams] = {};
  double real[kMaxParams] = {};
  void *data[kMaxParams] = {};
  npy_intp size[kMaxParams] = {};
  int64_t m = 0, n = 0, iter = 0;
  double result = 0;
  PyObject *reduce = Py_None;
  PyObject *limit_hits = Py_None;
  int64_t *hits = nullptr;
};

// The keyword parser is variadic; it reads one address per "O" of the
// format and ignores the rest, so every entry passes kMaxParams + 2.
template <std::size_t... K>
bool parse(PyObject *args, PyObject *kwds, const Plan &p, Values &v,
           std::index_sequence<K...>) {
  PyObject **slots[kMaxParams + 2] = {};
  for (int k = 0; k < p.python_count; ++k) slots[k] = &v.objs[p.python[k]];
  int k = p.python_count;
  if (p.reduces) slots[k++] = &v.reduce;
  if (p.counts) slots[k++] = &v.limit_hits;
  return PyArg_ParseTupleAndKeywords(args, kwds, p.format.c_str(),
                                     const_cast<char **>(p.keywords),
                                     slots[K]...) != 0;
}

// An array argument used in place: a NumPy array of exactly float64 (int64),
// native byte order, aligned, contiguous, and writeable when the routine
// writes it. Anything else raises TypeError: a copy would lose the results.
bool array_argument(const char *entry, const char *name, bool integer,
                    bool written, PyObject *obj, void **data, npy_intp *size) {
  const int type = integer ? NPY_INT64 : NPY_DOUBLE;
  const char *type_name = integer ? "int64" : "float64";
  if (!PyArray_Check(obj)) {
    PyErr_Format(PyExc_TypeError,
                 "asymopt_dist.%s(): %s must be a numpy array of %s", entry,
                 name, type_name);
    return false;
  }
  PyArrayObject *const arr = reinterpret_cast<PyArrayObject *>(obj);
  const bool contiguous =
      PyArray_IS_C_CONTIGUOUS(arr) || PyArray_IS_F_CONTIGUOUS(arr);
  if (PyArray_TYPE(arr) != type || !PyArray_ISNOTSWAPPED(arr) ||
      !PyArray_ISALIGNED(arr) || !contiguous ||
      (written && !PyArray_ISWRITEABLE(arr))) {
    PyErr_Format(PyExc_TypeError,
                 "asymopt_dist.%s(): %s must be a contiguous, aligned%s numpy "
                 "array of %s in native byte order (it is used in place)",
                 entry, name, written ? ", writeable" : "", type_name);
    return false;
  }
  *data = PyArray_DATA(arr);
  *size = PyArray_SIZE(arr);
  return true;
}

// Converts the Python arguments in declared order, then checks the lengths
// of the arrays the routine touches and the counter limit_hits.
bool convert(const Plan &p, Values &v) {
  const Entry &e = *p.entry;
  const Routine &r = routine_of(e);
  for (int k = 0; k < p.python_count; ++k) {
    const int pos = p.python[k];
    const Arg &a = r.args[pos];
    PyObject *const obj = v.objs[pos];
    switch (a.kind) {
    case Kind::integer: {
      const Ref index = Ref::steal(PyNumber_Index(obj));
      if (!index) return false;
      v.integer[pos] = PyLong_AsLongLong(index.get());
      if (v.integer[pos] == -1 && PyErr_Occurred()) return false;
      v.data[pos] = &v.integer[pos];
      break;
    }
    case Kind::real:
      v.real[pos] = PyFloat_AsDouble(obj);
      if (v.real[pos] == -1.0 && PyErr_Occurred()) return false;
      v.data[pos] = &v.real[pos];
      break;
    case Kind::darray:
    case Kind::qarray:
      if (!array_argument(e.name, a.name, a.kind == Kind::qarray,
                          is_written(a.role), obj, &v.data[pos], &v.size[pos]))
        return false;
      break;
    }
  }
  v.m = p.m_pos >= 0 ? v.integer[p.m_pos] : 0;
  v.iter = p.iter_pos >= 0 ? v.integer[p.iter_pos] : 0;
  v.n = v.size[p.n_from_pos];
  for (int k = 0; k < p.python_count; ++k) {
    const int pos = p.python[k];
    const Arg &a = r.args[pos];
    if (!is_array_kind(a.kind)) continue;
    if (a.when == When::iter_gt_2 && v.iter <= 2) continue;
    const Count need = needed_elements(a.need, v.m, v.n);
    if (covers(v.size[pos], need)) continue;
    PyErr_Format(PyExc_ValueError,
                 "asymopt_dist.%s(): %s has %lld elements, %s needed (m = "
                 "%lld, n = len(%s) = %lld)",
                 e.name, a.name, static_cast<long long>(v.size[pos]),
                 to_decimal(need).c_str(), static_cast<long long>(v.m),
                 e.n_from, static_cast<long long>(v.n));
    return false;
  }
  if (v.limit_hits != Py_None) {
    void *data = nullptr;
    npy_intp size = 0;
    if (!array_argument(e.name, "limit_hits", true, true, v.limit_hits, &data,
                        &size))
      return false;
    if (size < 1) {
      PyErr_Format(PyExc_ValueError,
                   "asymopt_dist.%s(): limit_hits has no element", e.name);
      return false;
    }
    v.hits = static_cast<int64_t *>(data);
  }
  return true;
}

// Parses and converts the arguments, lays out the parameters and runs the
// entry; returns the scalar the routine wrote.
PyObject *call_entry(const Plan &p, PyObject *args, PyObject *kwds) {
  Values v;
  if (!parse(args, kwds, p, v, std::make_index_sequence<kMaxParams + 2>{}) ||
      !convert(p, v))
    return nullptr;
  Ref work;
  void *argv[kMaxParams] = {};
  for (int i = 0; i < p.params; ++i) {
    switch (p.from[i]) {
    case From::python:
      argv[i] = v.data[i];
      break;
    case From::n:
      argv[i] = &v.n;
      break;
    case From::result:
      argv[i] = &v.result;
      break;
    case From::limit_hits:
      argv[i] = v.hits;
      break;
    case From::work:
      work = work_array(asymopt_dist_work_size(&v.m));
      if (!work) return nullptr;
      argv[i] = words_of(work);
      break;
    case From::unread:
    case From::reduce:
    case From::context:
      break;
    }
  }
  const EntryInvoker invoke = p.entry->binding.invoke;
  if (!p.reduces) {
    invoke(argv, nullptr);
  } else if (!run_with_reducer(v.reduce, work.get(),
                               [&](asymopt_reducer r, void *context) {
                                 argv[p.context_pos] = context;
                                 return invoke(argv, r);
                               })) {
    return nullptr;
  }
  return PyFloat_FromDouble(v.result);
}

template <int E>
PyObject *entry_method(PyObject *, PyObject *args, PyObject *kwds) {
  return call_entry(g_plans[E], args, kwds);
}

PyCFunction as_function(PyObject *(*f)(PyObject *, PyObject *, PyObject *)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The entries, then sums and the end marker.
PyMethodDef g_methods[kEntryCount + 2] = {};

template <std::size_t... E> void build_methods(std::index_sequence<E...>) {
  const PyCFunction functions[] = {as_function(entry_method<int(E)>)...};
  for (int e = 0; e < kEntryCount; ++e) {
    build_plan(kEntries[e], g_plans[e]);
    g_methods[e] = {kEntries[e].name, functions[e],
                    METH_VARARGS | METH_KEYWORDS, g_plans[e].doc.c_str()};
  }
  g_methods[kEntryCount] = {
      "sums", as_function(dist_sums), METH_VARARGS | METH_KEYWORDS,
      "sums(terms, reduce=None) -> ndarray\n\n"
      "Row sums of the 2-D float64 array terms (k, n_local) over all\n"
      "processes, each correctly rounded; one call of reduce."};
}

PyModuleDef kModule = {PyModuleDef_HEAD_INIT,
                       "asymopt_dist",
                       kModuleDoc,
                       -1,
                       g_methods,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr};

PyObject *init_module() {
  if (_import_array() < 0) return nullptr;
  build_methods(std::make_index_sequence<kEntryCount>{});
  Ref module = Ref::steal(PyModule_Create(&kModule));
  if (!module) return nullptr;
  if (PyModule_AddIntConstant(module.get(), "WORDS", ASYMOPT_DIST_WORDS) < 0)
    return nullptr;
  return module.release();
}

} // namespace
} // namespace asymopt_py

PyMODINIT_FUNC PyInit_asymopt_dist(void) { return asymopt_py::init_module(); }
