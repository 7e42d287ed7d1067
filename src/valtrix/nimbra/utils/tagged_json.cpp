// Tagged JSON: dates, date-times and engine enumeration members travel as small tagged objects.
//
// The two simplejson hooks run once per value, so the common cases are done here directly: exact
// datetime/date objects are formatted from their fields and the canonical texts are parsed by hand.
// Everything else (subclasses such as pandas Timestamp, texts off the canonical form) goes through
// strftime / datetime.datetime.strptime, so results and errors are Python's.
#include <Python.h>
#include <datetime.h>

#include <array>
#include <optional>
#include <string_view>

#include "nimbra/dates.hpp"
#include "nimbra/module.hpp"
#include "nimbra/publish.hpp"
#include "nimbra/py_call.hpp"
#include "nimbra/py_dates.hpp"
#include "nimbra/py_function.hpp"
#include "nimbra/py_ops.hpp"
#include "stamp_text.hpp"

namespace nimbra::tagged_json {

using stamp_text::Fields;
using stamp_text::format_date;
using stamp_text::format_datetime;
using stamp_text::parse_date;
using stamp_text::parse_datetime;

constexpr const char* kDateTimeFormat = "%Y%m%dT%H:%M:%S.%f";
constexpr const char* kDateFormat = "%Y%m%d";

// Interned texts used on every call, from the module's state.
struct Names {
  py::handle datetime_tag, date_tag, enum_tag, as_str;
  py::handle datetime_fmt, date_fmt, dot;
  py::handle datetime_attr, date_attr, strptime_attr, strftime_attr, split_attr;
  py::handle custom_enum_attr, members_attr, const_name, dict_attr, member_name_attr;
};

inline const Names& names() {
  return kept<Names>([] {
    return Names{
        kept_name("__datetime__"),  kept_name("__date__"),    kept_name("__enum__"), kept_name("as_str"),
        kept_name(kDateTimeFormat), kept_name(kDateFormat),   kept_name("."),        kept_name("datetime"),
        kept_name("date"),          kept_name("strptime"),    kept_name("strftime"), kept_name("split"),
        kept_name("CustomEnum"),    kept_name("__members__"), kept_name("const"),    kept_name("__dict__"),
        kept_name("_name_")};
  });
}

constexpr auto kConvertDictToJson = signature(arg("dict_obj"));

py::object convert_dict_to_json(ArgsOf<kConvertDictToJson> a) {
  return a.g("json").attr("dumps")(a["dict_obj"], py::arg("default") = a.g("custom_encode"));
}

constexpr auto kConvertJsonToDict = signature(arg("json_str"));

py::object convert_json_to_dict(ArgsOf<kConvertJsonToDict> a) {
  return a.g("json").attr("loads")(a["json_str"], py::arg("object_hook") = a.g("custom_decode"));
}

// ---- Python glue ---------------------------------------------------------------------------------

inline py::object ascii_str(const char* data, std::size_t size) {
  py::object s = steal_or_throw(PyUnicode_New(static_cast<Py_ssize_t>(size), 127));
  std::copy(data, data + size, reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(s.ptr())));
  return s;
}

// A plain module's own entry for a name, or a null object (not a plain module, or no such entry).
inline py::object module_entry(py::handle owner, py::handle name) {
  if (!PyModule_CheckExact(owner.ptr())) return py::object();
  PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(owner.ptr()), name.ptr());
  if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(v);
}

// Attribute of a module: a plain module finds a plain name in its dict before anything else.
inline py::object member_of(py::handle owner, py::handle name) {
  if (py::object v = module_entry(owner, name)) return v;
  return get(owner, name);
}

// {tag: True, "as_str": text}, keys in that order.
inline py::object tagged(py::handle tag, py::handle text) {
  py::object out = steal_or_throw(PyDict_New());
  PyObject* d = out.ptr();
  if (PyDict_SetItem(d, tag.ptr(), Py_True) < 0 || PyDict_SetItem(d, names().as_str.ptr(), text.ptr()) < 0)
    throw py::error_already_set();
  return out;
}

inline bool is_exact_datetime(py::handle obj) {
  return Py_TYPE(obj.ptr()) == PyDateTimeAPI->DateTimeType;
}
inline bool is_exact_date(py::handle obj) {
  return Py_TYPE(obj.ptr()) == PyDateTimeAPI->DateType;
}

constexpr auto kCustomEncode = signature(arg("obj"));

py::object custom_encode(ArgsOf<kCustomEncode> a) {
  const Names& n = names();
  py::handle obj = a["obj"];
  // Globals by their interned names: the hooks run per value, so the key text is not rebuilt each call.
  py::object datetime_mod = global(a.globals(), n.datetime_attr);
  py::object datetime_cls = member_of(datetime_mod, n.datetime_attr);
  if (is_instance(obj, datetime_cls)) {
    // Only the exact types are written from their fields, years always with four digits (below 1000
    // the C library's %Y is not zero-padded, and such a text would not read back). Any other value
    // (a subclass, pandas' Timestamp and NaT) answers through its own strftime, errors included.
    if (is_exact_datetime(obj)) {
      PyObject* p = obj.ptr();
      Fields f{PyDateTime_GET_YEAR(p),
               PyDateTime_GET_MONTH(p),
               PyDateTime_GET_DAY(p),
               PyDateTime_DATE_GET_HOUR(p),
               PyDateTime_DATE_GET_MINUTE(p),
               PyDateTime_DATE_GET_SECOND(p),
               PyDateTime_DATE_GET_MICROSECOND(p)};
      auto text = format_datetime(f);
      return tagged(n.datetime_tag, ascii_str(text.data(), text.size()));
    }
    return tagged(n.datetime_tag, get(obj, n.strftime_attr)(n.datetime_fmt));
  }
  py::object date_cls = member_of(datetime_mod, n.date_attr);
  if (is_instance(obj, date_cls)) {
    if (is_exact_date(obj)) {
      PyObject* p = obj.ptr();
      Fields f{PyDateTime_GET_YEAR(p), PyDateTime_GET_MONTH(p), PyDateTime_GET_DAY(p)};
      auto text = format_date(f);
      return tagged(n.date_tag, ascii_str(text.data(), text.size()));
    }
    return tagged(n.date_tag, get(obj, n.strftime_attr)(n.date_fmt));
  }
  if (is_instance(obj, member_of(global(a.globals(), n.const_name), n.custom_enum_attr))) {
    return tagged(n.enum_tag, str_of(obj));
  }
  raise(PyExc_TypeError,
        py::str("Unserializable object {} of type {}").format(obj, py::type::handle_of(obj)));
}

// datetime.datetime.strptime(text, fmt) of the module's current `datetime`, or the fast parse when
// that is the interpreter's own datetime class and the text is canonical.
inline py::object read_datetime(py::handle globals, py::handle text, bool date_only) {
  const Names& n = names();
  py::object datetime_cls = member_of(global(globals, n.datetime_attr), n.datetime_attr);
  if (datetime_cls.ptr() == reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType)) {
    if (auto view = ascii_view(text)) {
      Fields f;
      if (date_only && parse_date(*view, f)) {
        return steal_or_throw(PyDate_FromDate(f.year, f.month, f.day));
      }
      if (!date_only && parse_datetime(*view, f)) {
        return steal_or_throw(
            PyDateTime_FromDateAndTime(f.year, f.month, f.day, f.hour, f.minute, f.second, f.usecond));
      }
    }
  }
  py::object parsed = get(datetime_cls, n.strptime_attr)(text, date_only ? n.date_fmt : n.datetime_fmt);
  return date_only ? get(parsed, n.date_attr)() : parsed;
}

// Whether the type of `owner` provides `name` (a module's `__dict__` or `__annotations__`, a class's
// `mro`), found in the type's classes without reading it: some such getters write to the owner
// (`__annotations__` stores a new dict there). None of them is an enumeration or a member.
inline bool type_provides(py::handle owner, py::handle name) {
  // Held: the lookups may run Python code, which may replace the type's bases and so its MRO.
  py::tuple mro = py::reinterpret_borrow<py::tuple>(Py_TYPE(owner.ptr())->tp_mro);
  for (py::handle cls : mro) {
    py::object dict = py::reinterpret_borrow<py::object>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict);
    const int found = PyDict_Contains(dict.ptr(), name.ptr());
    if (found < 0) throw py::error_already_set();
    if (found == 1) return true;
  }
  return false;
}

// getattr(owner, name) for a name read from input text, a module's own entry first; a null object
// for a name that the owner's type provides. A name that is not there fails with getattr's own
// error.
inline py::object named_in(py::handle owner, py::handle name) {
  if (py::object v = module_entry(owner, name)) return v;
  if (type_provides(owner, name)) return py::object();
  return get(owner, name);
}

// The member named by "ENUM.MEMBER". A name that is not there fails as getattr fails, with its own
// AttributeError. The names come from input text, so what is there is returned only when it is an
// enumeration of the constants module (a CustomEnum subclass) and one of its members; any other
// object found under such a name is refused with ValueError.
inline py::object read_enum(py::handle globals, py::handle text) {
  const Names& n = names();
  py::object parts;
  if (PyUnicode_CheckExact(text.ptr())) {
    parts = steal_or_throw(PyUnicode_Split(text.ptr(), n.dot.ptr(), -1));
  } else {
    parts = get(text, n.split_attr)(n.dot);
  }
  // Unpacked into two names, with the interpreter's unpacking errors.
  auto [enum_name, member_name] = unpack<2>(parts);

  py::object constants = global(globals, n.const_name);
  if (!PyUnicode_Check(enum_name.ptr())) get(constants, enum_name);  // the interpreter's TypeError
  py::object enum_cls = named_in(constants, enum_name);
  bool sub = false;
  if (enum_cls && PyType_Check(enum_cls.ptr())) {
    py::object custom_enum = member_of(constants, n.custom_enum_attr);
    // A class is a subclass by its bases: no metaclass hook is asked.
    sub = PyType_Check(custom_enum.ptr())
              ? PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(enum_cls.ptr()),
                                 reinterpret_cast<PyTypeObject*>(custom_enum.ptr())) != 0
              : is_subclass(enum_cls, custom_enum);
  }
  if (!sub)
    raise(PyExc_ValueError, py::str("{!r} is not an enumeration of the constants module").format(enum_name));

  if (!PyUnicode_Check(member_name.ptr())) get(enum_cls, member_name);  // the interpreter's TypeError
  // A member stands in its class's own namespace under its own name (an alias, or a member whose
  // name a base class's descriptor takes, does not): found there, it is returned without reading
  // `__members__`, which makes a new mapping on every read.
  py::object own = get(enum_cls, n.dict_attr);
  PyObject* item = PyObject_GetItem(own.ptr(), member_name.ptr());
  if (item == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
  } else {
    py::object member = py::reinterpret_steal<py::object>(item);
    if (Py_TYPE(item) == reinterpret_cast<PyTypeObject*>(enum_cls.ptr())) {
      py::object name = get_optional(member, n.member_name_attr);
      if (name && compare(name, member_name, Py_EQ)) return member;
    }
  }
  py::object members = get(enum_cls, n.members_attr);
  if (contains(members, member_name)) return get_item(members, member_name);
  named_in(enum_cls, member_name);  // a name that is not there: getattr's own AttributeError
  raise(PyExc_ValueError, py::str("{!r} is not a member of {}").format(member_name, enum_name));
}

constexpr auto kCustomDecode = signature(arg("obj"));

py::object custom_decode(ArgsOf<kCustomDecode> a) {
  const Names& n = names();
  py::handle obj = a["obj"];
  if (contains(obj, n.datetime_tag)) return read_datetime(a.globals(), get_item(obj, n.as_str), false);
  if (contains(obj, n.date_tag)) return read_datetime(a.globals(), get_item(obj, n.as_str), true);
  if (contains(obj, n.enum_tag)) return read_enum(a.globals(), get_item(obj, n.as_str));
  return py::reinterpret_borrow<py::object>(obj);
}

}  // namespace nimbra::tagged_json

NIMBRA_MODULE(tagged_json, m) {
  using namespace nimbra;
  namespace tj = nimbra::tagged_json;
  py_dates::import_datetime_api();

  import_as(m, "simplejson", "json");
  import_as(m, "datetime");
  import_as(m, "valtrix.nimbra.const", "const");

  publish<tj::kConvertDictToJson>(m, "convert_dict_to_json", tj::convert_dict_to_json,
                                  "把可能含有日期、日期时间和枚举成员的字典转换为 JSON 文本。");
  publish<tj::kConvertJsonToDict>(m, "convert_json_to_dict", tj::convert_json_to_dict,
                                  "把 JSON 文本读回字典，带标记的对象还原为日期、日期时间和枚举成员。");
  publish<tj::kCustomEncode>(m, "custom_encode", tj::custom_encode,
                             "simplejson 的 default 钩子：把日期时间、日期和枚举成员写成带标记的对象。");
  publish<tj::kCustomDecode>(
      m, "custom_decode", tj::custom_decode,
      "simplejson 的 object_hook 钩子：把带标记的对象还原为日期时间、日期或枚举成员。");
}
