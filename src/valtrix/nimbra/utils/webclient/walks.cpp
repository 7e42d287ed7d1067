// WebClient key conversion and NaN cleaning: the two walks over JSON bodies and the name conversions.

#include "internal.hpp"

namespace nimbra::webclient {

// ---- key conversion and NaN cleaning (pure) --------------------------------------------------------

bool is_ascii_upper(Py_UCS4 c) {
  return c >= 'A' && c <= 'Z';
}

// name.split("_")[0] + "".join(part.title() for part in the rest)
py::object snake_to_camel(py::handle name) {
  PyObject* s = name.ptr();
  if (PyUnicode_CheckExact(s) && PyUnicode_IS_ASCII(s)) {
    const char* c = reinterpret_cast<const char*>(PyUnicode_DATA(s));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    Py_ssize_t i = 0;
    while (i < n && c[i] != '_') ++i;
    if (i == n) return py::reinterpret_borrow<py::object>(s);
    std::string out(c, static_cast<std::size_t>(i));
    bool cased = false;
    for (; i < n; ++i) {
      const char ch = c[i];
      if (ch == '_') {
        cased = false;
        continue;
      }
      const bool upper = ch >= 'A' && ch <= 'Z', lower = ch >= 'a' && ch <= 'z';
      if (upper || lower) {
        out += cased ? (upper ? char(ch + 32) : ch) : (lower ? char(ch - 32) : ch);
        cased = true;
      } else {
        out += ch;
        cased = false;
      }
    }
    return steal_or_throw(PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
  }
  // A copy of the parts, as `first, *rest = name.split("_")` takes them: a part's own `title` may
  // change the list that `split` gave, not the parts still to come.
  py::object split = name.attr("split")("_");
  py::list parts = steal_or_throw(PySequence_List(split.ptr()));
  py::object head = parts[0];
  py::list tail;
  for (std::size_t k = 1; k < parts.size(); ++k) tail.append(parts[k].attr("title")());
  return head + py::str("").attr("join")(tail);
}

// re.sub("(?<!^)(?=[A-Z])", "_", name).lower()
py::object camel_to_snake(py::handle name, py::handle globals) {
  PyObject* s = name.ptr();
  if (!PyUnicode_CheckExact(s)) {
    py::object re = global(globals, "re");
    return re.attr("sub")("(?<!^)(?=[A-Z])", "_", name).attr("lower")();
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  if (PyUnicode_IS_ASCII(s)) {
    const char* c = reinterpret_cast<const char*>(data);
    std::string out;
    out.reserve(static_cast<std::size_t>(n) + 8);
    for (Py_ssize_t i = 0; i < n; ++i) {
      const char ch = c[i];
      if (ch >= 'A' && ch <= 'Z') {
        if (i > 0) out += '_';
        out += char(ch + 32);
      } else {
        out += ch;
      }
    }
    return steal_or_throw(PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
  }
  std::vector<Py_UCS4> out;
  out.reserve(static_cast<std::size_t>(n) + 8);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
    if (i > 0 && is_ascii_upper(ch)) out.push_back('_');
    out.push_back(ch);
  }
  return steal_or_throw(
             PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())))
      .attr("lower")();
}

// ---- the walk ------------------------------------------------------------------------------------
//
// The recursion goes through WebClient.<method>, looked up at every call; when that is still this very
// function the walk continues here without a Python call.
//
// The collector: every dict and list a walk builds stays untracked until the whole result is built,
// then each is tracked as the interpreter would have it (every list; a dict when it holds something
// that may be tracked). Built tracked, the new containers are passed over again and again by the
// collections that their own allocation sets off, which costs more than the walk itself. Nothing else
// can reach them before they are returned, so no cycle can form through them meanwhile.

struct Walk {
  // `names` holds the module's own key objects for "WebClient" and the method's name, so that the
  // lookups of every recursive call match them by identity.
  Walk(PyObject* g, PyObject* fn, PyObject* d, const WalkNames& names)
      : globals(g), self_fn(fn), descr(d), class_name(names.first.ptr()), method_name(names.second.ptr()) {}
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;
  ~Walk() {
    for (Shape& shape : shapes)
      for (PyObject* key : shape.keys) Py_DECREF(key);
    for (Built& b : built) Py_DECREF(b.obj);
    for (Entry& e : keys)
      if (e.key != nullptr) {
        Py_DECREF(e.key);
        Py_DECREF(e.value);
      }
  }

  PyObject* globals;
  PyObject* self_fn;  // the function being run
  PyObject* descr;    // the staticmethod that holds it in the class
  PyObject* class_name;
  PyObject* method_name;
  PyObject* conv = nullptr;  // convert_dict_keys: the key function
  // The last lookup of WebClient.<method> found this function, and no Python code can have run since
  // (none of ours, no allocation of a container that may start the collector): the next recursive
  // call is this function too, without looking again.
  bool still_ours = false;
  bool conv_is_snake = false;  // ... when it is WebClient.snake_to_camel itself

  // The containers built so far (held, so that a merged-away value cannot free its address), and
  // whether each is to be tracked at the end.
  struct Built {
    PyObject* obj;
    bool track;
  };
  std::vector<Built> built;

  // snake_to_camel is pure: within one walk each key object is converted once. An open-addressed
  // table on the key's address; the key is held, so its address cannot be reused by another key.
  struct Entry {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
  };
  std::vector<Entry> keys = std::vector<Entry>(64);
  std::size_t n_keys = 0;

  PyObject* find_key(PyObject* key) const {
    const std::size_t mask = keys.size() - 1;
    for (std::size_t i = (reinterpret_cast<std::uintptr_t>(key) >> 4) & mask;; i = (i + 1) & mask) {
      if (keys[i].key == key) return keys[i].value;
      if (keys[i].key == nullptr) return nullptr;
    }
  }
  void add_key(PyObject* key, PyObject* value) {
    if ((n_keys + 1) * 2 > keys.size()) {
      std::vector<Entry> old(keys.size() * 2);
      old.swap(keys);
      n_keys = 0;
      for (Entry& e : old)
        if (e.key != nullptr) place(e.key, e.value);
    }
    place(Py_NewRef(key), Py_NewRef(value));
  }
  void place(PyObject* key, PyObject* value) {
    const std::size_t mask = keys.size() - 1;
    std::size_t i = (reinterpret_cast<std::uintptr_t>(key) >> 4) & mask;
    while (keys[i].key != nullptr) i = (i + 1) & mask;
    keys[i] = Entry{key, value};
    ++n_keys;
  }

  // The shapes of exact dicts met so far: their key objects in order (held), and once the first
  // dict of the shape is converted, a dict of its converted keys in order (all values None).
  struct Shape {
    std::vector<PyObject*> keys;
    py::object keys_only;
    void remember(PyObject* converted) {
      py::object d = steal_or_throw(PyDict_New());
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(converted, &pos, &k, &v))
        if (PyDict_SetItem(d.ptr(), k, Py_None) < 0) throw py::error_already_set();
      keys_only = std::move(d);
    }
  };
  static constexpr std::size_t kShapes = 8;
  std::vector<Shape> shapes = [] {
    std::vector<Shape> v;
    v.reserve(kShapes);  // never grows past this: pointers to its shapes stay valid
    return v;
  }();

  // The shape of exact dict `d` (found, or new while there is room), null when it has none.
  Shape* shape_of(PyObject* d) {
    const std::size_t n = static_cast<std::size_t>(PyDict_GET_SIZE(d));
    for (Shape& shape : shapes) {
      if (shape.keys.size() != n) continue;
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      std::size_t i = 0;
      while (PyDict_Next(d, &pos, &k, &v) && shape.keys[i] == k) ++i;
      if (i == n) return &shape;
    }
    if (shapes.size() == kShapes || n == 0) return nullptr;
    Shape shape;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
      if (!PyUnicode_CheckExact(k)) {
        for (PyObject* key : shape.keys) Py_DECREF(key);
        return nullptr;
      }
      shape.keys.push_back(Py_NewRef(k));
    }
    shapes.push_back(std::move(shape));
    return &shapes.back();
  }

  // Keep a new container untracked while the walk runs; `track` says whether it is to be tracked.
  void hold(PyObject* obj, bool track) {
    still_ours = false;  // its allocation may have run the collector, and so any code
    built.push_back(Built{Py_NewRef(obj), track});
    if (PyObject_GC_IsTracked(obj)) PyObject_GC_UnTrack(obj);
  }

  // The walk is over and its result complete: track what the interpreter would track.
  void track_all() {
    for (Built& b : built)
      if (b.track && Py_REFCNT(b.obj) > 1 && !PyObject_GC_IsTracked(b.obj)) PyObject_GC_Track(b.obj);
  }
};

// May `o` be tracked by the collector? (A dict holding such a key or value is tracked.)
inline bool may_be_tracked(PyObject* o) {
  return PyObject_IS_GC(o) && (!PyTuple_CheckExact(o) || PyObject_GC_IsTracked(o));
}

// d[key] = value in a dict the walk built; it stays untracked until the end.
// A key that is not an exact str may run its own __hash__ and __eq__, and make later insertions
// compare with it: from then on the dict's insertions count as Python code.
void store(Walk& w, PyObject* d, PyObject* key, PyObject* value, bool& track, bool& foreign_keys) {
  if (!PyUnicode_CheckExact(key)) foreign_keys = true;
  if (foreign_keys) w.still_ours = false;
  if (PyDict_SetItem(d, key, value) < 0) throw py::error_already_set();
  if (!track && (may_be_tracked(key) || may_be_tracked(value))) track = true;
  if (PyObject_GC_IsTracked(d)) PyObject_GC_UnTrack(d);
}

// WebClient.<method>, or null when it is the function being run.
py::object recursion_target(Walk& w) {
  if (w.still_ours) return py::object();
  // Held: the lookups below may run a key's own __eq__, which may take the class out of the module.
  py::object held = py::reinterpret_borrow<py::object>(PyDict_GetItemWithError(w.globals, w.class_name));
  PyObject* cls = held.ptr();
  if (cls == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    raise(PyExc_NameError, py::str("name 'WebClient' is not defined"));
  }
  // A class whose metaclass is type and whose own namespace still holds our staticmethod: the
  // attribute lookup would give this function.
  if (Py_IS_TYPE(cls, &PyType_Type)) {
    PyObject* own = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
    PyObject* found = own != nullptr ? PyDict_GetItemWithError(own, w.method_name) : nullptr;
    if (found == w.descr) {
      w.still_ours = true;
      return py::object();
    }
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
  }
  py::object fn = steal_or_throw(PyObject_GetAttr(cls, w.method_name));
  if (fn.ptr() == w.self_fn) return py::object();  // looked up through Python code: not cached
  return fn;
}

py::object convert_key(PyObject* key, Walk& w) {
  if (w.conv_is_snake) {
    if (!PyUnicode_CheckExact(key)) {
      w.still_ours = false;  // a text subclass's own methods run
      return snake_to_camel(key);
    }
    if (PyObject* found = w.find_key(key)) return py::reinterpret_borrow<py::object>(found);
    w.still_ours = false;  // a text that is not ASCII is converted through its own methods
    py::object camel = snake_to_camel(key);
    w.add_key(key, camel.ptr());
    return camel;
  }
  w.still_ours = false;
  return steal_or_throw(PyObject_CallOneArg(w.conv, key));
}

// The pairs of an exact dict, taken as a Python loop over `d.items()` takes them: each as new
// references, and with the interpreter's errors when the loop's body (a key function, a key's
// __hash__ as the pair is stored, ...) changed the dict.
class DictItems {
 public:
  explicit DictItems(PyObject* d) : dict_(d), used_(PyDict_GET_SIZE(d)), left_(used_) {}
  // The next pair, or false at the end.
  bool next(py::object& key, py::object& value) {
    if (PyDict_GET_SIZE(dict_) != used_)
      raise(PyExc_RuntimeError, py::str("dictionary changed size during iteration"));
    PyObject *k, *v;
    if (!PyDict_Next(dict_, &pos_, &k, &v)) return false;
    if (left_ == 0) raise(PyExc_RuntimeError, py::str("dictionary keys changed during iteration"));
    --left_;
    key = py::reinterpret_borrow<py::object>(k);
    value = py::reinterpret_borrow<py::object>(v);
    return true;
  }

 private:
  PyObject* dict_;  // held by the caller
  const Py_ssize_t used_;
  Py_ssize_t left_;
  Py_ssize_t pos_ = 0;
};

// A new list of `n` slots (filled by the caller), or an empty one to append to; held untracked.
py::object new_held_list(Walk& w, Py_ssize_t n) {
  py::object out = steal_or_throw(PyList_New(n));
  w.hold(out.ptr(), true);
  return out;
}

// [step(item) for item in source] over an exact list: the new list is made at the source's length
// and filled in place. A source whose length changes meanwhile (under a key function) is followed as
// its iterator follows it: items past the first length are appended, missing ones cut off.
template <class Step>
py::object map_list(PyObject* source, Walk& w, Step step) {
  const Py_ssize_t n = PyList_GET_SIZE(source);
  py::object out = new_held_list(w, n);
  Py_ssize_t i = 0;
  for (; i < PyList_GET_SIZE(source); ++i) {
    py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(source, i));
    py::object value = step(item.ptr(), w);
    if (i < n)
      PyList_SET_ITEM(out.ptr(), i, value.release().ptr());
    else if (PyList_Append(out.ptr(), value.ptr()) < 0)
      throw py::error_already_set();
  }
  if (i < n && PyList_SetSlice(out.ptr(), i, n, nullptr) < 0) throw py::error_already_set();
  return out;
}

// Is `obj` a float that np.isnan calls NaN? Exact floats are tested here, subclasses by np.isnan.
bool is_nan(PyObject* obj, Walk& w) {
  if (PyFloat_CheckExact(obj)) return std::isnan(PyFloat_AS_DOUBLE(obj));
  w.still_ours = false;
  py::object np = global(py::handle(w.globals), "np");
  return truthy(np.attr("isnan")(py::handle(obj)));
}

// The steps of the two walks: what the recursive call passes, what a dict's key becomes, and what a
// value that is neither a dict nor a list becomes.
struct ConvertKeys {
  static constexpr const char* kWhile = " while converting dictionary keys";
  static py::object recurse(PyObject* fn, PyObject* value, Walk& w) {
    return steal_or_throw(PyObject_CallFunctionObjArgs(fn, value, w.conv, nullptr));
  }
  static py::object key(PyObject* key, Walk& w) { return convert_key(key, w); }
  static py::object leaf(PyObject* value, Walk&) { return py::reinterpret_borrow<py::object>(value); }
  // Records of one shape (the same key objects in the same order) convert to dicts of one shape: each
  // after the first starts as a copy of the first one's keys, made at its size at once, and takes its
  // values in place. The snake_to_camel keys are pure, so the two ways give the same dict.
  static Walk::Shape* shape(PyObject* d, Walk& w) {
    return w.conv_is_snake && PyDict_CheckExact(d) ? w.shape_of(d) : nullptr;
  }
};

struct CleanNan {
  static constexpr const char* kWhile = " while cleaning NaN values";
  static py::object recurse(PyObject* fn, PyObject* value, Walk&) {
    return steal_or_throw(PyObject_CallOneArg(fn, value));
  }
  static py::object key(PyObject* key, Walk&) { return py::reinterpret_borrow<py::object>(key); }
  static py::object leaf(PyObject* value, Walk& w) {
    if (PyFloat_Check(value) && is_nan(value, w)) return py::none();
    return py::reinterpret_borrow<py::object>(value);
  }
  static Walk::Shape* shape(PyObject*, Walk&) { return nullptr; }
};

template <class Step>
py::object walk(PyObject* obj, Walk& w);

// A value inside a dict or list: through WebClient.<method> when that is no longer this function.
template <class Step>
py::object walk_value(PyObject* value, Walk& w) {
  py::object fn = recursion_target(w);
  if (fn) return Step::recurse(fn.ptr(), value, w);
  if (!PyDict_Check(value) && !PyList_Check(value)) return Step::leaf(value, w);
  return walk<Step>(value, w);
}

template <class Step>
py::object walk(PyObject* obj, Walk& w) {
  if (PyDict_Check(obj)) {
    RecursionGuard guard(Step::kWhile);
    Walk::Shape* shape = Step::shape(obj, w);
    py::object out = steal_or_throw(shape != nullptr && shape->keys_only ? PyDict_Copy(shape->keys_only.ptr())
                                                                         : PyDict_New());
    const std::size_t slot = w.built.size();
    w.hold(out.ptr(), false);
    bool track = false, foreign_keys = false;
    if (PyDict_CheckExact(obj)) {
      DictItems items(obj);
      py::object key, value;
      while (items.next(key, value)) {
        py::object new_key = Step::key(key.ptr(), w);
        py::object new_value = walk_value<Step>(value.ptr(), w);
        store(w, out.ptr(), new_key.ptr(), new_value.ptr(), track, foreign_keys);
      }
      if (shape != nullptr && !shape->keys_only) {
        shape->remember(out.ptr());
        w.still_ours = false;
      }
    } else {
      w.still_ours = false;
      py::object items = py::handle(obj).attr("items")();
      for (py::handle pair : items) {
        w.still_ours = false;
        auto kv = unpack<2>(pair);
        py::object new_key = Step::key(kv[0].ptr(), w);
        py::object new_value = walk_value<Step>(kv[1].ptr(), w);
        store(w, out.ptr(), new_key.ptr(), new_value.ptr(), track, foreign_keys);
      }
    }
    w.built[slot].track = track;
    return out;
  }
  if (PyList_Check(obj)) {
    RecursionGuard guard(Step::kWhile);
    if (PyList_CheckExact(obj)) return map_list(obj, w, walk_value<Step>);
    py::object out = new_held_list(w, 0);
    for (py::handle item : py::reinterpret_borrow<py::object>(obj)) {
      w.still_ours = false;
      py::object walked = walk_value<Step>(item.ptr(), w);
      if (PyList_Append(out.ptr(), walked.ptr()) < 0) throw py::error_already_set();
    }
    return out;
  }
  return Step::leaf(obj, w);
}

// Run one walk from its top: the result, with its containers tracked as the interpreter tracks them.
template <class F>
py::object run_walk(Walk& w, F&& step) {
  py::object result = step();
  w.track_all();
  return result;
}

py::object convert_dict_keys(py::handle globals, py::handle fn, py::handle descr, const WalkNames& names,
                             py::handle data, py::handle conv, py::handle snake_fn) {
  Walk w(globals.ptr(), fn.ptr(), descr.ptr(), names);
  w.conv = conv.ptr();
  w.conv_is_snake = conv.is(snake_fn);
  return run_walk(w, [&] { return walk<ConvertKeys>(data.ptr(), w); });
}

py::object clean_nan(py::handle globals, py::handle fn, py::handle descr, const WalkNames& names,
                     py::handle obj) {
  Walk w(globals.ptr(), fn.ptr(), descr.ptr(), names);
  return run_walk(w, [&] { return walk<CleanNan>(obj.ptr(), w); });
}

}  // namespace nimbra::webclient
