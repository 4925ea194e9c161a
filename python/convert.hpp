// Conversion of Python arguments into the scalars and arrays of the core,
// with the messages that name the routine, the argument and its position.
#ifndef ASYMOPT_PYTHON_CONVERT_HPP
#define ASYMOPT_PYTHON_CONVERT_HPP

#include "numpy_api.hpp"

#include <cstdint>
#include <string>

namespace asymopt_py {

// An owning reference to a Python object: the reference is released when
// the handle goes out of scope, on every path.
class Ref {
public:
  Ref() = default;
  static Ref steal(PyObject *p) { return Ref(p); }
  static Ref borrow(PyObject *p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  Ref(Ref &&other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Ref &operator=(Ref &&other) noexcept {
    if (this != &other) {
      Py_XDECREF(p_);
      p_ = other.p_;
      other.p_ = nullptr;
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject *get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference over to the caller.
  PyObject *release() {
    PyObject *p = p_;
    p_ = nullptr;
    return p;
  }

private:
  explicit Ref(PyObject *p) : p_(p) {}
  PyObject *p_ = nullptr;
};

// The argument being converted, for the messages: routine name, 1-based
// position in declared order, argument name.
struct Where {
  const char *routine;
  int position;
  const char *name;
};

// "1st", "2nd", "3rd", "4th", ...: the suffix follows the last digit alone,
// so 11, 12 and 13 read "11st", "12nd" and "13rd".
std::string ordinal(int position);

// "asymopt.mma.<routine>() <ordinal> argument (<name>) can't be converted to
// <type>"
std::string unconvertible_message(const Where &where, const char *type);

// Float argument: a float, else float() of the object, else the real part
// of a complex, else element 0 of a sequence that is not a string. On
// failure raises the class of the pending exception (error_class if none)
// with the routine's message and returns false.
bool double_from_pyobj(double *value, PyObject *obj, const Where &where,
                       PyObject *error_class);

// Integer argument: an int (on 2.7 a long, or a plain int; a value outside
// 64 bits raises the interpreter's OverflowError with the interpreter's own
// message), else int() (2.7: long()) of the object, else the real part
// of a complex, else element 0 of a sequence that is not a string. Failures
// other than the outermost overflow raise the class of the pending exception
// (error_class if none) with the routine's message. Returns false on failure.
bool long_long_from_pyobj(std::int64_t *value, PyObject *obj,
                          const Where &where, PyObject *error_class);

// A converted array argument: the array the core works on (the caller's own
// array or the wrapper's copy, held until the call returns), its first
// element and its number of elements.
struct ArrayArg {
  Ref array;
  void *data = nullptr;
  npy_intp size = 0;
};

enum class ArrayStatus { ok, error, bad_shape };

// Array argument of element type NPY_DOUBLE or NPY_LONGLONG. Used in place
// when the object is a NumPy array of 8-byte elements of the same kind (any
// 8-byte float; any 8-byte signed or unsigned integer for NPY_LONGLONG) in
// native byte order, aligned, writeable and contiguous in column-major
// order; otherwise copied by NumPy into a new column-major array of the
// required type. Returns error with NumPy's exception set, or bad_shape
// (after a diagnostic line on standard error, no exception set) for an input
// of two or more axes without elements.
ArrayStatus array_from_pyobj(ArrayArg &out, PyObject *obj, int type_num);

// True, with its data and size, for an array that array_from_pyobj would
// accept as it is (no copy, no message); false for anything else, with no
// exception set. The fast path of a call uses it.
bool array_in_place(PyObject *obj, int type_num, void **data, npy_intp *size);

} // namespace asymopt_py

#endif // ASYMOPT_PYTHON_CONVERT_HPP
