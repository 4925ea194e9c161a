// The extension module `asymopt_dist`: the MMA step with exact sums over
// design variables split across processes. The partial sums of all
// processes are combined by a Python callable `reduce(buf)`, which replaces
// the int64 array `buf` in place by its element-wise sum over the processes
// (with mpi4py: comm.Allreduce(MPI.IN_PLACE, buf, op=MPI.SUM)); without it
// the call works on one process.
#define ASYMOPT_IMPORT_NUMPY
#include "numpy_api.hpp"

#include "convert.hpp"

#include "asymopt.h"

#include <cstdint>
#include <string>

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

PyMethodDef kMethods[] = {
    {"sums",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dist_sums)),
     METH_VARARGS | METH_KEYWORDS,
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
