// What the files of the webclient module share: coroutine calls, two helpers, the redaction and walks.

#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nimbra/module.hpp"
#include "nimbra/py_call.hpp"
#include "nimbra/py_class.hpp"
#include "nimbra/py_coroutine.hpp"
#include "nimbra/py_ops.hpp"

namespace nimbra::webclient {

using coro::attr;
using coro::call;
using coro::call_method;
using coro::Coroutine;
using coro::Outcome;
using coro::Ref;
using coro::truth;

inline Ref text(const char* s) {
  return Ref::steal(PyUnicode_FromString(s));
}

// An attribute, or None when the object lacks it (what hasattr tests); null with an error set.
inline Ref attr_or_none(PyObject* o, const char* name) {
  Ref v = attr(o, name);
  if (v || !PyErr_ExceptionMatches(PyExc_AttributeError)) return v;
  PyErr_Clear();
  return Ref::borrow(Py_None);
}

// ---- redact.cpp ----------------------------------------------------------------------------------

enum class Url { Ok, Failed, Refused };

Ref redact(PyObject* s, PyObject* url, PyObject* base_text = nullptr);
Ref failure_text(const char* prefix, PyObject* exc, PyObject* url, PyObject* base_text);
bool log(PyObject* globals, const char* logger, const char* method, std::initializer_list<PyObject*> args);
bool log_failure(PyObject* globals, const char* logger, const char* method, const char* prefix, PyObject* exc,
                 PyObject* url = nullptr, PyObject* base_text = nullptr);
void redact_pending_error(PyObject* base_text, PyObject* url);
Url make_url(PyObject* base, const char* sep, PyObject* endpoint, Ref& url, Ref& base_text);
bool user_info_is_cut(PyObject* base);

// ---- walks.cpp -----------------------------------------------------------------------------------

// The module's own key objects for "WebClient" and a walk's method name.
using WalkNames = std::pair<py::handle, py::handle>;

py::object snake_to_camel(py::handle name);
py::object camel_to_snake(py::handle name, py::handle globals);
// WebClient.convert_dict_keys and WebClient.clean_nan: `fn` is the function being run and `descr` the
// staticmethod that holds it in the class; `snake_fn` is WebClient.snake_to_camel, or null.
py::object convert_dict_keys(PyObject* globals, PyObject* fn, PyObject* descr, const WalkNames& names,
                             PyObject* data, PyObject* conv, PyObject* snake_fn);
py::object clean_nan(PyObject* globals, PyObject* fn, PyObject* descr, const WalkNames& names, PyObject* obj);

}  // namespace nimbra::webclient
