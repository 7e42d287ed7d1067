// CSV fields as Python text, quoted the RFC 4180 way and only when they must be: a field holding a
// comma, a double quote, CR or LF is wrapped in double quotes with its inner quotes doubled, so that it
// stays one field of one row; any other field is written unchanged. The rule works on str objects
// directly, so rows are joined with str.join and no text makes a round trip through UTF-8.
#pragma once

#include "nimbra/py_core.hpp"

namespace nimbra::pycsv {

// A str holding a comma, a double quote, CR or LF must be quoted to stay one field.
inline bool needs_quotes(PyObject* text) {
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

// The field as it goes into a row: the text itself, or quoted with its inner quotes doubled. A str
// subclass's own replace may give anything back: only text goes into the row.
inline py::object field(PyObject* text) {
  if (!needs_quotes(text)) return py::reinterpret_borrow<py::object>(text);
  py::object doubled = steal_or_throw(PyObject_CallMethod(text, "replace", "ss", "\"", "\"\""));
  if (!PyUnicode_Check(doubled.ptr()))
    raise(PyExc_TypeError,
          py::str("replace() returned non-string (type {})").format(Py_TYPE(doubled.ptr())->tp_name));
  return steal_or_throw(PyUnicode_FromFormat("\"%U\"", doubled.ptr()));
}

// str(value) as a field.
inline py::object str_field(py::handle value) {
  py::object s = steal_or_throw(PyObject_Str(value.ptr()));
  return field(s.ptr());
}

// The empty format string, kept in the module's state: every field of a row is formatted with it.
struct EmptyFormat {
  py::handle text;
};

// format(value, "") (what "{}" fills in) as a field.
inline py::object format_field(py::handle value) {
  py::handle empty = kept<EmptyFormat>([] { return EmptyFormat{keep(py::str())}; }).text;
  py::object s = steal_or_throw(PyObject_Format(value.ptr(), empty.ptr()));
  return field(s.ptr());
}

// Two fields joined by a comma.
inline py::object pair_row(const py::object& first, const py::object& second) {
  return steal_or_throw(PyUnicode_FromFormat("%U,%U", first.ptr(), second.ptr()));
}

// The lines joined by single line feeds, with none after the last line.
inline py::object join_lines(const py::list& lines) {
  py::object sep = steal_or_throw(PyUnicode_FromString("\n"));
  return steal_or_throw(PyUnicode_Join(sep.ptr(), lines.ptr()));
}

// The head line, a line feed, then the body (which may be empty).
inline py::object with_head(const py::object& head, const py::object& body) {
  return steal_or_throw(PyUnicode_FromFormat("%U\n%U", head.ptr(), body.ptr()));
}

}  // namespace nimbra::pycsv
