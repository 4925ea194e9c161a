// The few places where the CPython 2.7 and CPython 3 interfaces differ for
// the extension module `asymopt`, each behind one small helper, so that the
// module's sources compile for either interpreter unchanged.
//
// On 2.7 the module's texts (attribute names, doc strings, `__version__`,
// the repr) are byte strings (`str`), the routine's entry point is a
// CObject, and ordinary attribute names arrive as `str`; on 3 the texts are
// `str` (unicode) and the entry point is a capsule. An integer is a `long`
// on 3; on 2.7 it is an `int` or a `long`, and both convert.
#ifndef ASYMOPT_PYTHON_PYCOMPAT_HPP
#define ASYMOPT_PYTHON_PYCOMPAT_HPP

#include "numpy_api.hpp"

#if PY_MAJOR_VERSION < 3
#if defined(_WIN32)
#define ASYMOPT_PY2_EXPORT
#else
#define ASYMOPT_PY2_EXPORT __attribute__((visibility("default")))
#endif
#endif

namespace asymopt_py::compat {

// A text object holding `size` bytes of ASCII text.
inline PyObject *text(const char *s, Py_ssize_t size) {
#if PY_MAJOR_VERSION >= 3
  return PyUnicode_FromStringAndSize(s, size);
#else
  return PyString_FromStringAndSize(s, size);
#endif
}

inline PyObject *text(const char *s) {
#if PY_MAJOR_VERSION >= 3
  return PyUnicode_FromString(s);
#else
  return PyString_FromString(s);
#endif
}

// True for an attribute name of the interpreter's ordinary string type.
inline bool is_name(PyObject *name) {
#if PY_MAJOR_VERSION >= 3
  return PyUnicode_Check(name);
#else
  return PyString_Check(name);
#endif
}

// The characters of a name for which is_name holds; null with an exception
// set if they cannot be had.
inline const char *name_chars(PyObject *name) {
#if PY_MAJOR_VERSION >= 3
  return PyUnicode_AsUTF8(name);
#else
  return PyString_AsString(name);
#endif
}

// The value stored under `key`, borrowed; null when there is none, with an
// exception set only if the look-up itself failed. On 2.7 a look-up under a
// `str` key cannot fail.
inline PyObject *dict_get(PyObject *dict, PyObject *key) {
#if PY_MAJOR_VERSION >= 3
  return PyDict_GetItemWithError(dict, key);
#else
  return PyDict_GetItem(dict, key);
#endif
}

// The object that hands out a routine's entry point: a capsule without a
// name on 3, a CObject on 2.7.
inline PyObject *entry_point(void *address) {
#if PY_MAJOR_VERSION >= 3
  return PyCapsule_New(address, nullptr, nullptr);
#else
  return PyCObject_FromVoidPtr(address, nullptr);
#endif
}

// True for 2.7's plain `int` and its subclasses (bool among them); never on
// 3, where every integer is a `long`.
inline bool is_plain_int(PyObject *obj) {
#if PY_MAJOR_VERSION >= 3
  (void)obj;
  return false;
#else
  return PyInt_Check(obj);
#endif
}

// The value of a plain `int` (is_plain_int), which always fits in 64 bits.
inline long long plain_int_value(PyObject *obj) {
#if PY_MAJOR_VERSION >= 3
  (void)obj;
  return 0;
#else
  return PyInt_AS_LONG(obj);
#endif
}

// The recursion guard around a nested conversion; 2.7 declares its text
// argument without const.
inline bool enter_recursive_call(const char *where) {
  return Py_EnterRecursiveCall(const_cast<char *>(where)) != 0;
}

// The exception factory; 2.7 declares the name without const.
inline PyObject *new_exception(const char *qualified_name) {
  return PyErr_NewException(const_cast<char *>(qualified_name), nullptr,
                            nullptr);
}

} // namespace asymopt_py::compat

#endif // ASYMOPT_PYTHON_PYCOMPAT_HPP
