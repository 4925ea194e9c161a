// NumPy's C interface for the extension module. The table of NumPy's C
// functions is bound once, in the module's initialisation (asymoptmodule.cpp
// defines ASYMOPT_IMPORT_NUMPY); every other unit refers to the same table.
#ifndef ASYMOPT_PYTHON_NUMPY_API_HPP
#define ASYMOPT_PYTHON_NUMPY_API_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL asymopt_ARRAY_API
#ifndef ASYMOPT_IMPORT_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#endif // ASYMOPT_PYTHON_NUMPY_API_HPP
