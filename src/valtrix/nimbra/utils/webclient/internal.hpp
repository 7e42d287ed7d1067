// What the files of the webclient module share: two helpers, the URLs, the redaction and the walks.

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

// <logger>.<method>(args...) with `logger` a module global, read now.
template <class... A>
void log(py::handle globals, const char* logger, const char* method, A&&... args) {
  global(globals, logger).attr(method)(std::forward<A>(args)...);
}

// ---- redact.cpp ----------------------------------------------------------------------------------

// The URL of a request, and the text of its base URL for the redaction of a failure.
struct Target {
  py::object url;        // set once formed and found to name the base URL's host
  py::object base_text;  // set first
  bool refused = false;  // the endpoint was refused: the caller's error, raised rather than logged
};

py::object redact(py::handle s, py::handle url, py::handle base_text = py::handle());
py::object failure_text(const char* prefix, py::handle exc, py::handle url, py::handle base_text);
void log_failure(py::handle globals, const char* logger, const char* method, const char* prefix,
                 py::handle exc, py::handle url = py::handle(), py::handle base_text = py::handle());
void make_url(py::handle base, const char* sep, py::handle endpoint, Target& target);
bool user_info_is_cut(py::handle base);

// ---- walks.cpp -----------------------------------------------------------------------------------

// The module's own key objects for "WebClient" and a walk's method name.
using WalkNames = std::pair<py::handle, py::handle>;

py::object snake_to_camel(py::handle name);
py::object camel_to_snake(py::handle name, py::handle globals);
// WebClient.convert_dict_keys and WebClient.clean_nan: `fn` is the function being run and `descr` the
// staticmethod that holds it in the class; `snake_fn` is WebClient.snake_to_camel.
py::object convert_dict_keys(py::handle globals, py::handle fn, py::handle descr, const WalkNames& names,
                             py::handle data, py::handle conv, py::handle snake_fn);
py::object clean_nan(py::handle globals, py::handle fn, py::handle descr, const WalkNames& names,
                     py::handle obj);

}  // namespace nimbra::webclient
