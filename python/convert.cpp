#include "convert.hpp"
#include "pycompat.hpp"

#include <cstdio>

namespace asymopt_py {

std::string ordinal(int position) {
  const char *suffix = "th";
  switch (position % 10) {
  case 1:
    suffix = "st";
    break;
  case 2:
    suffix = "nd";
    break;
  case 3:
    suffix = "rd";
    break;
  default:
    break;
  }
  return std::to_string(position) + suffix;
}

std::string unconvertible_message(const Where &where, const char *type) {
  return std::string("asymopt.mma.") + where.routine + "() " +
         ordinal(where.position) + " argument (" + where.name +
         ") can't be converted to " + type;
}

namespace {

// Replaces the pending exception (if any) by one of the same class carrying
// `message`; with nothing pending the class is `fallback`.
void raise_in_pending_class(const std::string &message, PyObject *fallback) {
  PyObject *const pending = PyErr_Occurred();
  const Ref cls = Ref::borrow(pending != nullptr ? pending : fallback);
  PyErr_Clear();
  PyErr_SetString(cls.get(), message.c_str());
}

// The object that the conversion falls back on when the direct conversion
// failed: the real part of a complex, element 0 of a sequence that is not a
// string. Null (with the direct conversion's exception still pending) when
// there is none; null with a new exception when taking it fails.
Ref fallback_item(PyObject *obj) {
  if (PyComplex_Check(obj)) {
    PyErr_Clear();
    return Ref::steal(PyObject_GetAttrString(obj, "real"));
  }
  if (PyBytes_Check(obj) || PyUnicode_Check(obj)) return Ref();
  if (PySequence_Check(obj)) {
    PyErr_Clear();
    return Ref::steal(PySequence_GetItem(obj, 0));
  }
  return Ref();
}

// Runs a nested conversion under the interpreter's recursion guard, so that a
// sequence whose element 0 is itself fails with RecursionError instead of
// exhausting the C stack.
template <class Convert> bool guarded(Convert &&convert) {
  if (compat::enter_recursive_call(" while converting an argument"))
    return false;
  const bool ok = convert();
  Py_LeaveRecursiveCall();
  return ok;
}

} // namespace

bool double_from_pyobj(double *value, PyObject *obj, const Where &where,
                       PyObject *error_class) {
  if (PyFloat_Check(obj)) {
    *value = PyFloat_AsDouble(obj);
    return !(*value == -1.0 && PyErr_Occurred());
  }
  const Ref as_float = Ref::steal(PyNumber_Float(obj));
  if (as_float) {
    *value = PyFloat_AsDouble(as_float.get());
    return !(*value == -1.0 && PyErr_Occurred());
  }
  const Ref item = fallback_item(obj);
  if (item && guarded([&] {
        return double_from_pyobj(value, item.get(), where, error_class);
      }))
    return true;
  raise_in_pending_class(unconvertible_message(where, "double"), error_class);
  return false;
}

bool long_long_from_pyobj(std::int64_t *value, PyObject *obj,
                          const Where &where, PyObject *error_class) {
  // An overflow here is reported with the interpreter's own OverflowError.
  if (PyLong_Check(obj)) {
    *value = PyLong_AsLongLong(obj);
    return !(*value == -1 && PyErr_Occurred());
  }
  // 2.7's plain int (bool included) holds a C long, which always fits.
  if (compat::is_plain_int(obj)) {
    *value = compat::plain_int_value(obj);
    return true;
  }
  const Ref as_int = Ref::steal(PyNumber_Long(obj));
  if (as_int) {
    *value = PyLong_AsLongLong(as_int.get());
    return !(*value == -1 && PyErr_Occurred());
  }
  const Ref item = fallback_item(obj);
  if (item && guarded([&] {
        return long_long_from_pyobj(value, item.get(), where, error_class);
      }))
    return true;
  raise_in_pending_class(unconvertible_message(where, "long_long"),
                         error_class);
  return false;
}

namespace {

bool usable_in_place(PyArrayObject *arr, int type_num) {
  const char kind = PyArray_DESCR(arr)->kind;
  const bool same_kind =
      type_num == NPY_DOUBLE ? kind == 'f' : (kind == 'i' || kind == 'u');
  return same_kind && PyArray_ITEMSIZE(arr) == 8 && PyArray_ISNOTSWAPPED(arr) &&
         PyArray_ISALIGNED(arr) && PyArray_ISWRITEABLE(arr) &&
         PyArray_IS_F_CONTIGUOUS(arr);
}

// A rank-1 argument accepts any number of axes, read in column-major order,
// except two or more axes without any element.
bool shape_accepted(PyArrayObject *arr) {
  if (PyArray_NDIM(arr) < 2 || PyArray_SIZE(arr) > 0) return true;
  std::string shape;
  for (int i = 0; i < PyArray_NDIM(arr); ++i) {
    if (i > 0) shape += ",";
    shape += std::to_string(static_cast<long long>(PyArray_DIM(arr, i)));
  }
  std::fprintf(stderr,
               "asymopt: an array of shape (%s) has %d axes and no element, "
               "so it cannot stand for a rank-1 array\n",
               shape.c_str(), PyArray_NDIM(arr));
  return false;
}

constexpr int kCopyFlags =
    NPY_ARRAY_FARRAY | NPY_ARRAY_ENSURECOPY | NPY_ARRAY_FORCECAST;

ArrayStatus accept(ArrayArg &out, Ref array) {
  PyArrayObject *const arr = reinterpret_cast<PyArrayObject *>(array.get());
  out.data = PyArray_DATA(arr);
  out.size = PyArray_SIZE(arr);
  out.array = std::move(array);
  return ArrayStatus::ok;
}

} // namespace

bool array_in_place(PyObject *obj, int type_num, void **data, npy_intp *size) {
  if (!PyArray_Check(obj)) return false;
  PyArrayObject *const arr = reinterpret_cast<PyArrayObject *>(obj);
  if (!usable_in_place(arr, type_num)) return false;
  // The element count, and the shape rule of shape_accepted without its
  // message; a rank-1 array needs no product of its dimensions.
  const int ndim = PyArray_NDIM(arr);
  const npy_intp count = ndim == 1 ? PyArray_DIM(arr, 0) : PyArray_SIZE(arr);
  if (ndim >= 2 && count == 0) return false;
  *data = PyArray_DATA(arr);
  *size = count;
  return true;
}

ArrayStatus array_from_pyobj(ArrayArg &out, PyObject *obj, int type_num) {
  if (PyArray_Check(obj)) {
    PyArrayObject *const arr = reinterpret_cast<PyArrayObject *>(obj);
    if (!shape_accepted(arr)) return ArrayStatus::bad_shape;
    if (usable_in_place(arr, type_num)) return accept(out, Ref::borrow(obj));
    Ref copy = Ref::steal(
        PyArray_FromArray(arr, PyArray_DescrFromType(type_num), kCopyFlags));
    if (!copy) return ArrayStatus::error;
    return accept(out, std::move(copy));
  }
  Ref converted = Ref::steal(PyArray_FromAny(
      obj, PyArray_DescrFromType(type_num), 0, 0, kCopyFlags, nullptr));
  if (!converted) return ArrayStatus::error;
  if (!shape_accepted(reinterpret_cast<PyArrayObject *>(converted.get())))
    return ArrayStatus::bad_shape;
  return accept(out, std::move(converted));
}

} // namespace asymopt_py
