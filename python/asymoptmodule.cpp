// The extension module `asymopt`: the object `mma` holding the twelve core
// routines as callable "fortran" objects, and the wrapper that converts the
// Python arguments of a call, checks the array lengths and runs the routine.
//
// The module replaces one that NumPy's f2py generated, and keeps that
// module's conventions on purpose so that existing Python callers run
// unchanged: the module doc text (it still says "auto-generated with f2py")
// and `__version__`; the "fortran" objects, their doc strings and
// `_cpointer`; messages with ordinals taken from the last digit alone
// ("11st", "12nd"); the error class "asymopt.error", held here and not
// entered into the module's namespace; scalars passed to the core as copies,
// so what a routine writes into one is lost; f2py's scalar and array
// conversion rules; and per routine the order in which the arguments are
// converted, which decides the argument a failing call names. None of these
// is a mistake to fix; the site's page docs/reference/compatibility.md says
// more. The one addition is the length check of the arrays.
//
// The same source builds for CPython 3 and for CPython 2.7
// (docs/reference/python27.md): pycompat.hpp hides the differences of texts,
// names and the entry-point object; module creation and the vectorcall fast
// path (3 only) are the `#if PY_MAJOR_VERSION` sites below.
#define ASYMOPT_IMPORT_NUMPY
#include "numpy_api.hpp"

#include "convert.hpp"
#include "count.hpp"
#include "pycompat.hpp"
#include "routine_table.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace asymopt_py {

using namespace asymopt::table;

namespace {

// The module doc text: f2py's, with the routines of the table in its order,
// "  mma --- mmasub(),asympt(),...,linese()." on the last line.
std::string module_doc() {
  std::string doc = "This module 'asymopt' is auto-generated with f2py "
                    "(version:2).\nFunctions:\nFortran 90/95 modules:\n"
                    "  mma --- ";
  for (int r = 0; r < kRoutineCount; ++r)
    doc += std::string(r > 0 ? "," : "") + kRoutines[r].name + "()";
  return doc + ".";
}

const char kModuleVersion[] = "$Revision: $";

// The class "asymopt.error", created once at import and kept here; it is not
// entered into the module's namespace.
PyObject *g_error = nullptr;

// What the keyword parser needs for one routine, built once at import: the
// format ("O" per argument, then ":asymopt.mma.<routine>" so that the
// parser's messages name the routine) and the null-terminated keyword list.
// Also the positions of the scalars that decide the array lengths.
struct Parser {
  std::string format;
  const char *keywords[kMaxArgs + 1] = {};
  int m_pos = -1;
  int n_pos = -1;
  int iter_pos = -1;
  // The positions of the array arguments, in conversion order, for the
  // length check.
  int arrays[kMaxArgs] = {};
  int array_count = 0;
};

Parser g_parsers[kRoutineCount];

void build_parsers() {
  for (int r = 0; r < kRoutineCount; ++r) {
    const Routine &routine = kRoutines[r];
    Parser &p = g_parsers[r];
    const int k = arg_count(routine);
    p.format = std::string(static_cast<std::size_t>(k), 'O') + ":asymopt.mma." +
               routine.name;
    for (int i = 0; i < k; ++i) {
      const char *name = routine.args[i].name;
      p.keywords[i] = name;
      if (std::strcmp(name, "m_mma") == 0) p.m_pos = i;
      if (std::strcmp(name, "n") == 0) p.n_pos = i;
      if (std::strcmp(name, "iter") == 0) p.iter_pos = i;
    }
    p.keywords[k] = nullptr;
    for (int step = 0; step < k; ++step) {
      const int pos = routine.order[step] - 1;
      const Kind kind = routine.args[pos].kind;
      if (kind == Kind::darray || kind == Kind::qarray)
        p.arrays[p.array_count++] = pos;
    }
  }
}

const char *kind_wording(Kind kind) {
  switch (kind) {
  case Kind::integer:
    return "input long";
  case Kind::real:
    return "input float";
  case Kind::darray:
    return "input rank-1 array('d') with bounds (*)";
  case Kind::qarray:
    return "input rank-1 array('q') with bounds (*)";
  }
  return "";
}

// "<routine>(<args>)", "", "Wrapper for ``<routine>``.", "", "Parameters",
// "----------", then "<name> : <kind wording>" per argument; no final line
// feed.
std::string routine_doc(const Routine &r) {
  const int k = arg_count(r);
  std::string doc = std::string(r.name) + "(";
  for (int i = 0; i < k; ++i) {
    if (i > 0) doc += ",";
    doc += r.args[i].name;
  }
  doc += ")\n\nWrapper for ``" + std::string(r.name) +
         "``.\n\nParameters\n----------";
  for (int i = 0; i < k; ++i) {
    doc += "\n" + std::string(r.args[i].name) + " : " +
           kind_wording(r.args[i].kind);
  }
  return doc;
}

// ---------------------------------------------------------------------------
// The wrapper

// The keyword parser is variadic; it reads one address per "O" of the format
// and ignores the rest, so every routine passes kMaxArgs addresses.
template <std::size_t... I>
bool parse_objects(PyObject *args, PyObject *kwds, const Parser &p,
                   PyObject **objs, std::index_sequence<I...>) {
  return PyArg_ParseTupleAndKeywords(args, kwds, p.format.c_str(),
                                     const_cast<char **>(p.keywords),
                                     &objs[I]...) != 0;
}

// The values converted for one call, indexed by declared position; address
// holds what the core receives for each argument.
struct Converted {
  std::int64_t integer[kMaxArgs] = {};
  double real[kMaxArgs] = {};
  ArrayArg array[kMaxArgs];
  npy_intp size[kMaxArgs] = {};
  void *address[kMaxArgs] = {};
};

// The NumPy type an array argument is converted to: 'd' (double) or 'q'
// (long long), the element types the doc strings name, so that an object
// NumPy cannot convert raises what numpy.array(obj, dtype='d' or 'q') raises.
static_assert(sizeof(npy_longlong) == sizeof(std::int64_t),
              "the core's integer arrays hold 64-bit elements");
int array_type(Kind kind) {
  return kind == Kind::darray ? NPY_DOUBLE : NPY_LONGLONG;
}

bool convert_argument(const Routine &r, int pos, PyObject *obj, Converted &c) {
  const Arg &arg = r.args[pos];
  const Where where{r.name, pos + 1, arg.name};
  switch (arg.kind) {
  case Kind::integer:
    c.address[pos] = &c.integer[pos];
    return long_long_from_pyobj(&c.integer[pos], obj, where, g_error);
  case Kind::real:
    c.address[pos] = &c.real[pos];
    return double_from_pyobj(&c.real[pos], obj, where, g_error);
  case Kind::darray:
  case Kind::qarray: {
    const ArrayStatus status =
        array_from_pyobj(c.array[pos], obj, array_type(arg.kind));
    if (status == ArrayStatus::bad_shape) {
      const std::string message =
          "failed in converting " + ordinal(where.position) + " argument `" +
          arg.name + "' of asymopt.mma." + r.name + " to C/Fortran array";
      PyErr_SetString(g_error, message.c_str());
    }
    c.address[pos] = c.array[pos].data;
    c.size[pos] = c.array[pos].size;
    return status == ArrayStatus::ok;
  }
  }
  return false;
}

// The core routines write through the arrays they are given without knowing
// their lengths, so every array the routine touches must hold the elements
// that m_mma and n imply. Checked in conversion order; the first short array
// fails the call.
// integer holds the converted integer scalars and size the element counts
// of the arrays, by declared position.
bool lengths_suffice(const Routine &r, const Parser &p,
                     const std::int64_t *integer, const npy_intp *size) {
  const std::int64_t m = p.m_pos >= 0 ? integer[p.m_pos] : 0;
  const std::int64_t n = p.n_pos >= 0 ? integer[p.n_pos] : 0;
  const bool history = p.iter_pos >= 0 && integer[p.iter_pos] > 2;
  // The needed length of each kind, formed once per call.
  Count needs[6];
  for (Need need :
       {Need::none, Need::m, Need::n, Need::mn, Need::packed_m, Need::packed_n})
    needs[static_cast<int>(need)] = needed_elements(need, m, n);
  for (int step = 0; step < p.array_count; ++step) {
    const int pos = p.arrays[step];
    const Arg &arg = r.args[pos];
    if (arg.when == When::iter_gt_2 && !history) continue;
    const Count &need = needs[static_cast<int>(arg.need)];
    if (covers(size[pos], need)) continue;
    const Count have{0, static_cast<std::uint64_t>(size[pos])};
    const std::string message = std::string("asymopt.mma.") + r.name + "() " +
                                ordinal(pos + 1) + " argument (" + arg.name +
                                ") is too short: " + to_decimal(have) +
                                " elements, " + to_decimal(need) + " needed";
    PyErr_SetString(g_error, message.c_str());
    return false;
  }
  return true;
}

// Parses and converts the arguments, then runs the core routine on them.
// On any failure the core does not run; the handles in Converted release
// every copy and reference on every path. The interpreter lock is held
// throughout.
PyObject *call_routine(int index, PyObject *args, PyObject *kwds) {
  const Routine &r = kRoutines[index];
  const Parser &p = g_parsers[index];
  PyObject *objs[kMaxArgs] = {};
  if (!parse_objects(args, kwds, p, objs, std::make_index_sequence<kMaxArgs>{}))
    return nullptr;
  Converted c;
  const int k = arg_count(r);
  for (int step = 0; step < k; ++step) {
    const int pos = r.order[step] - 1;
    if (!convert_argument(r, pos, objs[pos], c)) return nullptr;
  }
  if (!lengths_suffice(r, p, c.integer, c.size)) return nullptr;
  r.binding.invoke(c.address);
  Py_RETURN_NONE;
}

#if PY_MAJOR_VERSION >= 3
// The vectorcall protocol, a CPython 3 addition: on 2.7 every call goes
// through tp_call and the keyword parser, with the same results.
//
// The fast path of a call whose arguments are all given by position and
// each of the kind that converts without a copy: an int for an integer, a
// float for a real, an array usable in place. It forms exactly the values
// that call_routine forms for such arguments, without the keyword parser,
// the copies' handles and the references; it sets no exception and returns
// false as soon as one argument is of another kind, and the call then goes
// through call_routine from the start, which raises what it raises.
// The most common array argument, checked inline: a rank-1 ndarray whose
// element type is exactly float64 (for 'q': long long or int64, which may be
// NumPy's long), in native byte order, aligned, writeable and contiguous.
// Every such array is one that array_in_place accepts, with the same data
// and size; the others are left to it.
inline bool quick_in_place(PyObject *obj, int type_num, void **data,
                           npy_intp *size) {
  if (Py_TYPE(obj) != &PyArray_Type) return false;
  PyArrayObject *const arr = reinterpret_cast<PyArrayObject *>(obj);
  const PyArray_Descr *const descr = PyArray_DESCR(arr);
  constexpr int flags =
      NPY_ARRAY_ALIGNED | NPY_ARRAY_WRITEABLE | NPY_ARRAY_F_CONTIGUOUS;
  const bool exact = descr->type_num == type_num ||
                     (type_num == NPY_LONGLONG && descr->type_num == NPY_INT64);
  if (!exact || !PyArray_ISNBO(descr->byteorder) ||
      (PyArray_FLAGS(arr) & flags) != flags || PyArray_NDIM(arr) != 1)
    return false;
  *data = PyArray_DATA(arr);
  *size = PyArray_DIM(arr, 0);
  return true;
}

bool convert_in_place(const Routine &r, PyObject *const *args,
                      std::int64_t *integer, double *real, npy_intp *size,
                      void **address) {
  const int k = arg_count(r);
  for (int pos = 0; pos < k; ++pos) {
    PyObject *const obj = args[pos];
    switch (r.args[pos].kind) {
    case Kind::integer:
      if (!PyLong_CheckExact(obj)) return false;
      integer[pos] = PyLong_AsLongLong(obj);
      if (integer[pos] == -1 && PyErr_Occurred()) { // overflow
        PyErr_Clear();
        return false;
      }
      address[pos] = &integer[pos];
      break;
    case Kind::real:
      if (!PyFloat_CheckExact(obj)) return false;
      real[pos] = PyFloat_AS_DOUBLE(obj);
      address[pos] = &real[pos];
      break;
    case Kind::darray:
    case Kind::qarray: {
      const int type = array_type(r.args[pos].kind);
      if (!quick_in_place(obj, type, &address[pos], &size[pos]) &&
          !array_in_place(obj, type, &address[pos], &size[pos]))
        return false;
      break;
    }
    }
  }
  return true;
}

// A call through the vectorcall protocol: the fast path when it applies,
// otherwise the arguments are packed into a tuple and a dictionary for
// call_routine.
PyObject *vectorcall_routine(int index, PyObject *const *args, size_t nargsf,
                             PyObject *kwnames) {
  const Routine &r = kRoutines[index];
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nkw == 0 && nargs == arg_count(r)) {
    std::int64_t integer[kMaxArgs];
    double real[kMaxArgs];
    npy_intp size[kMaxArgs];
    void *address[kMaxArgs];
    if (convert_in_place(r, args, integer, real, size, address)) {
      if (!lengths_suffice(r, g_parsers[index], integer, size)) return nullptr;
      r.binding.invoke(address);
      Py_RETURN_NONE;
    }
  }
  const Ref tuple = Ref::steal(PyTuple_New(nargs));
  if (!tuple) return nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    Py_INCREF(args[i]);
    PyTuple_SET_ITEM(tuple.get(), i, args[i]);
  }
  Ref kwds;
  if (nkw > 0) {
    kwds = Ref::steal(PyDict_New());
    if (!kwds) return nullptr;
    for (Py_ssize_t i = 0; i < nkw; ++i)
      if (PyDict_SetItem(kwds.get(), PyTuple_GET_ITEM(kwnames, i),
                         args[nargs + i]) < 0)
        return nullptr;
  }
  return call_routine(index, tuple.get(), kwds.get());
}
#endif

// ---------------------------------------------------------------------------
// The "fortran" type: `mma` holds all twelve routines, a routine object
// holds one. Each instance has a dictionary of its own.

struct FortranObject {
  PyObject ob_base;
  PyObject *dict;
  int first; // index of the first routine held in kRoutines
  int len;   // number of routines held
#if PY_MAJOR_VERSION >= 3
  // Set for a routine object (len 1), null for `mma`, which is called, and
  // refuses, through tp_call.
  vectorcallfunc vectorcall;
#endif
};

// The type object, a static type readied at the first import.
PyTypeObject *g_fortran_type = nullptr;

FortranObject *as_fortran(PyObject *self) {
  return reinterpret_cast<FortranObject *>(self);
}

#if PY_MAJOR_VERSION >= 3
PyObject *fortran_vectorcall(PyObject *self, PyObject *const *args,
                             size_t nargsf, PyObject *kwnames) {
  return vectorcall_routine(as_fortran(self)->first, args, nargsf, kwnames);
}
#endif

PyObject *fortran_new(int first, int len) {
  FortranObject *fp = PyObject_GC_New(FortranObject, g_fortran_type);
  if (fp == nullptr) return nullptr;
  fp->first = first;
  fp->len = len;
#if PY_MAJOR_VERSION >= 3
  fp->vectorcall = len == 1 ? fortran_vectorcall : nullptr;
#endif
  fp->dict = PyDict_New();
  Ref self = Ref::steal(reinterpret_cast<PyObject *>(fp));
  if (fp->dict == nullptr) return nullptr;
  PyObject_GC_Track(self.get());
  return self.release();
}

int fortran_traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(as_fortran(self)->dict);
  return 0;
}

int fortran_clear(PyObject *self) {
  Py_CLEAR(as_fortran(self)->dict);
  return 0;
}

void fortran_dealloc(PyObject *self) {
  PyObject_GC_UnTrack(self);
  fortran_clear(self);
  PyObject_GC_Del(self);
}

PyObject *fortran_repr(PyObject *) { return compat::text("<fortran object>"); }

PyObject *fortran_doc(const FortranObject *fp) {
  std::string doc;
  for (int i = 0; i < fp->len; ++i)
    doc += routine_doc(kRoutines[fp->first + i]) + "\n";
  return compat::text(doc.data(), static_cast<Py_ssize_t>(doc.size()));
}

PyObject *fortran_getattro(PyObject *self, PyObject *name) {
  FortranObject *const fp = as_fortran(self);
  if (!compat::is_name(name)) return PyObject_GenericGetAttr(self, name);
  if (fp->dict != nullptr) {
    PyObject *const value = compat::dict_get(fp->dict, name);
    if (value != nullptr) {
      Py_INCREF(value);
      return value;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  const char *const s = compat::name_chars(name);
  if (s == nullptr) return nullptr;
  if (std::strcmp(s, "__dict__") == 0 && fp->dict != nullptr) {
    Py_INCREF(fp->dict);
    return fp->dict;
  }
  if (std::strcmp(s, "__doc__") == 0) return fortran_doc(fp);
  if (std::strcmp(s, "_cpointer") == 0 && fp->len == 1)
    return compat::entry_point(kRoutines[fp->first].binding.address());
  return PyObject_GenericGetAttr(self, name);
}

int fortran_setattro(PyObject *self, PyObject *name, PyObject *value) {
  FortranObject *const fp = as_fortran(self);
  if (!compat::is_name(name)) {
    PyErr_SetString(PyExc_TypeError, "attribute name must be string");
    return -1;
  }
  const char *const s = compat::name_chars(name);
  if (s == nullptr) return -1;
  for (int i = 0; i < fp->len; ++i) {
    if (std::strcmp(s, kRoutines[fp->first + i].name) == 0) {
      PyErr_SetString(PyExc_AttributeError, "over-writing fortran routine");
      return -1;
    }
  }
  if (fp->dict == nullptr && (fp->dict = PyDict_New()) == nullptr) return -1;
  if (value != nullptr) return PyDict_SetItem(fp->dict, name, value);
  if (PyDict_DelItem(fp->dict, name) == 0) return 0;
  PyErr_SetString(PyExc_AttributeError,
                  "delete non-existing fortran attribute");
  return -1;
}

PyObject *fortran_call(PyObject *self, PyObject *args, PyObject *kwds) {
  const FortranObject *const fp = as_fortran(self);
  if (fp->len != 1) {
    PyErr_SetString(PyExc_TypeError, "this fortran object is not callable");
    return nullptr;
  }
  return call_routine(fp->first, args, kwds);
}

PyTypeObject make_fortran_type() {
  PyTypeObject type;
  std::memset(&type, 0, sizeof type);
  const PyVarObject head = {PyObject_HEAD_INIT(nullptr) 0};
  std::memcpy(&type, &head, sizeof head);
  type.tp_name = "fortran";
  type.tp_basicsize = sizeof(FortranObject);
#if PY_MAJOR_VERSION >= 3
  type.tp_flags =
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
  type.tp_vectorcall_offset = offsetof(FortranObject, vectorcall);
#else
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
#endif
  type.tp_dealloc = fortran_dealloc;
  type.tp_traverse = fortran_traverse;
  type.tp_clear = fortran_clear;
  type.tp_repr = fortran_repr;
  type.tp_getattro = fortran_getattro;
  type.tp_setattro = fortran_setattro;
  type.tp_call = fortran_call;
  return type;
}

bool ready_fortran_type() {
  if (g_fortran_type != nullptr) return true;
  static PyTypeObject type = make_fortran_type();
  if (PyType_Ready(&type) < 0) return false;
  g_fortran_type = &type;
  return true;
}

// `mma`: all routines, with one routine object per routine entered into its
// dictionary in table order.
PyObject *make_mma() {
  Ref mma = Ref::steal(fortran_new(0, kRoutineCount));
  if (!mma) return nullptr;
  PyObject *const dict = as_fortran(mma.get())->dict;
  for (int i = 0; i < kRoutineCount; ++i) {
    const Ref routine = Ref::steal(fortran_new(i, 1));
    if (!routine ||
        PyDict_SetItemString(dict, kRoutines[i].name, routine.get()) < 0)
      return nullptr;
  }
  return mma.release();
}

// Binds NumPy's C interface. A failing check prints its own exception and
// the import fails with ImportError.
bool import_numpy() {
  if (_import_array() >= 0) return true;
  PyErr_Print();
  PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
  return false;
}

// The module object, with no functions of its own and no doc string (the
// doc string is set below, with `__version__`).
#if PY_MAJOR_VERSION >= 3
PyModuleDef asymopt_module = {PyModuleDef_HEAD_INIT,
                              "asymopt",
                              nullptr,
                              -1,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

Ref create_module() { return Ref::steal(PyModule_Create(&asymopt_module)); }
#else
PyMethodDef no_functions[] = {{nullptr, nullptr, 0, nullptr}};

// 2.7 enters the module into sys.modules and lends the reference.
Ref create_module() {
  return Ref::borrow(Py_InitModule4("asymopt", no_functions, nullptr, nullptr,
                                    PYTHON_API_VERSION));
}
#endif

PyObject *init_module() {
  Ref module = create_module();
  if (!module) return nullptr;
  if (!import_numpy()) return nullptr;
  PyObject *const dict = PyModule_GetDict(module.get());
  const Ref version = Ref::steal(compat::text(kModuleVersion));
  const Ref doc = Ref::steal(compat::text(module_doc().c_str()));
  if (!version || !doc ||
      PyDict_SetItemString(dict, "__version__", version.get()) < 0 ||
      PyDict_SetItemString(dict, "__doc__", doc.get()) < 0)
    return nullptr;
  if (g_error == nullptr) {
    g_error = compat::new_exception("asymopt.error");
    if (g_error == nullptr) return nullptr;
  }
  if (!ready_fortran_type()) return nullptr;
  build_parsers();
  const Ref mma = Ref::steal(make_mma());
  if (!mma || PyDict_SetItemString(dict, "mma", mma.get()) < 0) return nullptr;
  return module.release();
}

} // namespace
} // namespace asymopt_py

#if PY_MAJOR_VERSION >= 3
PyMODINIT_FUNC PyInit_asymopt(void) { return asymopt_py::init_module(); }
#else
// 2.7 reads a failure from the pending exception. Py_InitModule4 has already
// entered the module into sys.modules, and 2.7 leaves it there after a failed
// initialisation, so that a second `import asymopt` would hand out the
// half-made module; it is taken out again, as CPython 3 does, and the next
// import runs the initialisation afresh. 2.7's PyMODINIT_FUNC does not export
// the function from a library built with hidden symbols, so it is spelt out.
extern "C" ASYMOPT_PY2_EXPORT void initasymopt(void) {
  // Held first: 2.7's Py_XDECREF evaluates its argument more than once.
  PyObject *const module = asymopt_py::init_module();
  if (module != nullptr) {
    Py_DECREF(module);
    return;
  }
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject *const modules = PyImport_GetModuleDict();
  if (PyDict_GetItemString(modules, "asymopt") != nullptr &&
      PyDict_DelItemString(modules, "asymopt") < 0)
    PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}
#endif
