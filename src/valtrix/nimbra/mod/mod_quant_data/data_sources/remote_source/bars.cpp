// RemoteSource daily bars: the conversion of bar tables to bar arrays and the cached daily reads.

#include <algorithm>
#include <cstring>
#include <numeric>

#include "internal.hpp"

namespace nimbra::remote_source {

// ---- conversion to bar arrays ------------------------------------------------------------------------

// Record types of field lists over column types, made once with their field offsets: building a
// numpy record type costs more than converting a day of bars.
struct RecordPlan {
  py::dtype dtype;
  std::vector<Py_ssize_t> offsets;  // per (name, type) pair, in order
  std::vector<py::dtype> types;
  bool objects = false;
};

// The record types made so far, by their (name, type) pairs: a dict kept in the module's state.
struct RecordTypes {
  py::handle cache;
};

inline py::handle record_types() {
  return kept<RecordTypes>([] { return RecordTypes{keep(py::dict())}; }).cache;
}

// The record type of (name, type) pairs (orig_time first when present), as numpy makes it.
inline py::dtype record_type(py::handle globals, const py::list& spec) {
  py::tuple key = py::tuple(spec);
  auto cache = py::reinterpret_borrow<py::dict>(record_types());
  PyObject* hit = PyDict_GetItemWithError(cache.ptr(), key.ptr());
  if (hit == nullptr && PyErr_Occurred()) throw py::error_already_set();
  if (hit != nullptr) return py::reinterpret_borrow<py::dtype>(hit);
  py::object made = global(globals, "np").attr("dtype")(spec);
  // The module's numpy may be a stand-in: what it gives is read as numpy reads a dtype argument.
  py::dtype dtype =
      py::isinstance<py::dtype>(made) ? py::reinterpret_borrow<py::dtype>(made) : py::dtype::from_args(made);
  if (cache.size() >= 256) cache.clear();
  cache[key] = dtype;
  return dtype;
}

// The record type of `spec` with the offset and type of each of its fields.
inline RecordPlan plan_of(py::handle globals, const py::list& spec) {
  RecordPlan plan;
  // The pairs as they are now: numpy is handed the list itself, and Python code run later (a field
  // name's hash, a replaced numpy) may change it while the offsets are read.
  const py::tuple pairs(spec);
  plan.dtype = record_type(globals, spec);
  py::dict fields = get(plan.dtype, names().fields);
  for (py::handle pair : pairs) {
    py::tuple slot = fields[py::reinterpret_borrow<py::tuple>(pair)[0]];
    plan.types.push_back(py::reinterpret_borrow<py::dtype>(slot[0]));
    plan.offsets.push_back(py::cast<Py_ssize_t>(slot[1]));
  }
  plan.objects = get(plan.dtype, names().hasobject).cast<bool>();
  return plan;
}

// Strided copy of a column into one field of consecutive records.
inline void copy_into_field(const py::array& col, char* base, Py_ssize_t itemsize, Py_ssize_t offset,
                            Py_ssize_t n) {
  const char* src = static_cast<const char*>(col.data());
  const Py_ssize_t stride = col.strides(0), size = col.itemsize();
  for (Py_ssize_t i = 0; i < n; ++i) copy_bytes(base + i * itemsize + offset, src + i * stride, size);
}

// Which fields of `field_list` name the time, asked once per field: a name that answers differently
// each time (a str subclass) cannot make the later steps disagree.
inline std::vector<char> time_fields(py::handle field_list) {
  std::vector<char> is_time;
  for_each_item(field_list, [&](py::handle f) { is_time.push_back(is_text(f, "orig_time")); });
  return is_time;
}

// The documented conversion, with the time stamps and plain columns read natively.
py::object ndarray_from_df_impl(py::handle globals, py::handle df, py::handle fields) {
  py::object np = global(globals, "np");
  py::list field_list;
  if (fields.is_none()) {
    field_list.append(py::str("orig_time"));
    for (py::handle c : df.attr("columns")) field_list.append(c);
  } else {
    field_list = new_list(fields);
  }
  const std::vector<char> is_time = time_fields(field_list);
  const bool has_time = std::find(is_time.begin(), is_time.end(), 1) != is_time.end();
  // The columns and their types. A name the table lacks fails here, before any array exists.
  py::list spec;
  if (has_time) spec.append(py::make_tuple(py::str("orig_time"), np.attr("uint64")));
  std::vector<std::pair<py::object, py::object>> columns;  // (name, column) in field order
  bool plain = true;
  py::object Series = global(globals, "pd").attr("Series");
  for (std::size_t i = 0; i < is_time.size(); ++i) {
    if (is_time[i]) continue;
    py::object f = field_list[i];
    py::object col = df[f];
    if (!is_instance(col, Series)) {
      plain = false;
      break;
    }
    spec.append(py::make_tuple(f, get(col, names().dtype)));
    columns.emplace_back(borrow(f), col);
  }
  if (!plain) {
    // Repeated column names and the like: the table library's own answer, step by step.
    py::object dtypes = df.attr("dtypes");
    spec = py::list();
    if (has_time) spec.append(py::make_tuple(py::str("orig_time"), np.attr("uint64")));
    for (std::size_t i = 0; i < is_time.size(); ++i)
      if (!is_time[i]) spec.append(py::make_tuple(field_list[i], dtypes[field_list[i]]));
    columns.clear();
  }
  const Py_ssize_t n = py::len(df);
  RecordPlan plan;
  py::array arr;
  if (plain) {
    plan = plan_of(globals, spec);
    // numpy's own empty() where objects need their initial None.
    arr = plan.objects ? py::array(np.attr("empty")(py::make_tuple(n), py::arg("dtype") = plan.dtype))
                       : py::array(plan.dtype, std::vector<py::ssize_t>{n});
  } else {
    arr = np.attr("empty")(py::make_tuple(n), py::arg("dtype") = spec);
  }
  char* base = static_cast<char*>(arr.mutable_data());
  const Py_ssize_t itemsize = arr.itemsize();
  auto fill_time = [&] {
    const Py_ssize_t offset =
        plain ? plan.offsets[0]
              : py::cast<Py_ssize_t>(arr.dtype().attr("fields")[py::str("orig_time")][py::int_(1)]);
    py::object index = df.attr("index");
    std::optional<Stamps> st;
    if (converter_is_own(globals)) st = stamps_of(globals, index);
    if (st && !st->nat && !st->saturated && Py_ssize_t(st->ns.size()) == n) {
      DateTimeIntOf convert;
      for (Py_ssize_t i = 0; i < n; ++i) {
        const std::uint64_t v = convert(st->ns[std::size_t(i)]);
        std::memcpy(base + i * itemsize + offset, &v, sizeof v);
      }
    } else {
      py::object convert = global(globals, "convert_dt_to_int");
      py::list values;
      for (py::handle entry : index) values.append(convert(entry));
      arr[py::str("orig_time")] = values;
    }
  };
  // Fields are filled in the order the list names them, the time at its first mention, so that the
  // first field that cannot be filled is the one that fails.
  bool time_filled = false;
  std::size_t k = has_time ? 1 : 0;  // the next value column's place in the plan
  for (std::size_t i = 0; i < is_time.size(); ++i) {
    if (is_time[i]) {
      if (!time_filled) fill_time();
      time_filled = true;
      continue;
    }
    if (!plain) {
      py::object f = field_list[i];
      arr[f] = df[f].attr("values");
      continue;
    }
    const auto& [name, col] = columns[k - (has_time ? 1 : 0)];
    py::object values = get(col, names().values);
    const py::dtype& field_type = plan.types[k];
    const Py_ssize_t offset = plan.offsets[k++];
    if (py::isinstance<py::array>(values) && field_type.kind() != 'O' && field_type.kind() != 'V') {
      py::array v = py::reinterpret_borrow<py::array>(values);
      if (v.ndim() == 1 && v.shape(0) == n &&
          (v.dtype().is(field_type) || compare(v.dtype(), field_type, Py_EQ))) {
        copy_into_field(v, base, itemsize, offset, n);
        continue;
      }
    }
    arr[name] = values;
  }
  return arr;
}

py::object ndarray_from_df(ArgsOf<kNdarrayFromDf> a) {
  return ndarray_from_df_impl(a.globals(), a["df"], a["fields"]);
}

// ---- daily bars ------------------------------------------------------------------------------------

// The documented read of the cache's YYYYMMDDhhmmss stamps as days at midnight (its errors are the
// documented ones).
py::object stamp_days(py::handle globals, py::handle stamps) {
  return global(globals, "pd")
      .attr("to_datetime")(stamps.attr("astype")(py::str("str")), py::arg("format") = "%Y%m%d%H%M%S")
      .attr("normalize")();
}

// The documented reshaping of a cached daily table: market_code into the first column, the bar's
// day at midnight as the index.
py::object reshape_daily(py::handle globals, py::handle df) {
  py::object t = df.attr("reset_index")(py::arg("level") = "market_code");
  t.attr("index") = stamp_days(globals, t.attr("index"));
  return t;
}

inline py::object reshaped_of(py::handle globals, DailyCopy& copy) {
  if (!copy.reshaped) copy.reshaped = reshape_daily(globals, copy.table);
  return copy.reshaped;
}

// Read the cached table into arrays where every part of it has a form the arrays hold exactly.
void fill_daily(py::handle globals, DailyCopy& copy) {
  py::handle df = copy.table;
  py::object index = df.attr("index");
  if (!is_text(py::str(py::type::of(index).attr("__name__")), "MultiIndex") ||
      py::len(index.attr("names")) != 2)
    return;
  py::list names = new_list(index.attr("names"));
  if (!is_text(names[0], "market_code") || !is_text(names[1], "orig_time")) return;
  py::object np = global(globals, "np");
  py::object times = index.attr("get_level_values")(1);
  std::vector<std::int64_t> days(std::size_t(copy.rows));
  bool direct = false;
  py::object raw = np.attr("asarray")(times);
  if (py::isinstance<py::array>(raw)) {
    py::array v = py::reinterpret_borrow<py::array>(raw);
    const char kind = v.dtype().kind();
    if ((kind == 'i' || kind == 'u') && v.itemsize() == 8 && v.ndim() == 1 && v.shape(0) == copy.rows &&
        compare(v.dtype().attr("isnative"), py::bool_(true), Py_EQ)) {
      direct = true;
      const char* p = static_cast<const char*>(v.data());
      for (Py_ssize_t i = 0; i < copy.rows && direct; ++i) {
        std::int64_t x;
        std::memcpy(&x, p + i * v.strides(0), sizeof x);
        if (kind == 'u' && x < 0) direct = false;
        direct = direct && midnight_of_datetime_int(x, days[std::size_t(i)]);
      }
    }
  }
  if (!direct) {
    // Text or other stamps: read with the documented format.
    std::optional<Stamps> st = stamps_of(globals, stamp_days(globals, times));
    if (!st || st->nat || st->saturated || Py_ssize_t(st->ns.size()) != copy.rows) return;
    days = std::move(st->ns);
  }
  // Columns: market_code first, then the table's own, each a plain numpy column of its own type.
  std::vector<Column> columns;
  auto add = [&](py::handle name, py::handle dtype, py::handle values) {
    if (!py::isinstance<py::dtype>(dtype)) return false;
    py::object arr = np.attr("ascontiguousarray")(values);
    if (!py::isinstance<py::array>(arr)) return false;
    Column c;
    c.name = py::reinterpret_borrow<py::str>(name);
    c.values = py::reinterpret_borrow<py::array>(arr);
    c.dtype = c.values.dtype();
    if (c.values.ndim() != 1 || c.values.shape(0) != copy.rows || !compare(c.dtype, dtype, Py_EQ))
      return false;
    c.objects = c.dtype.attr("hasobject").cast<bool>();
    if (c.objects && c.dtype.kind() != 'O') return false;
    columns.push_back(std::move(c));
    return true;
  };
  py::object codes = index.attr("get_level_values")(0);
  if (!add(py::str("market_code"), codes.attr("dtype"), codes)) return;
  py::object Series = global(globals, "pd").attr("Series");
  for (py::handle c : df.attr("columns")) {
    if (!PyUnicode_CheckExact(c.ptr()) || is_text(c, "orig_time") || is_text(c, "market_code")) return;
    py::object col = df[c];
    if (!is_instance(col, Series)) return;
    if (!add(c, col.attr("dtype"), col.attr("values"))) return;
  }
  copy.day_ns = std::move(days);
  DateTimeIntOf convert;
  copy.orig_time.resize(copy.day_ns.size());
  for (std::size_t i = 0; i < copy.day_ns.size(); ++i) {
    copy.orig_time[i] = convert(copy.day_ns[i]);
    if (i > 0) copy.sorted = copy.sorted && copy.day_ns[i - 1] <= copy.day_ns[i];
  }
  copy.columns = std::move(columns);
  copy.fast = true;
}

// The copy of the cache entry `df` of (code, adjust), remade when the entry changes.
std::shared_ptr<DailyCopy> daily_copy(py::handle globals, Shelf& shelf, py::handle code, py::handle adjust,
                                      py::handle df) {
  const std::string key = shelf_key(code, adjust);
  auto found = shelf.daily.find(key);
  if (found != shelf.daily.end()) {
    // Held before the check, which runs Python code that may change the shelf.
    std::shared_ptr<DailyCopy> kept = found->second;
    if (is_current(*kept, df)) return kept;
  }
  auto copy = std::make_shared<DailyCopy>();
  copy->table = borrow(df);
  copy->mark = mark_of(globals, df);
  copy->rows = Py_ssize_t(py::len(df));
  copy->empty = truthy(df.attr("empty"));
  fill_daily(globals, *copy);
  release_held(shelf.daily[key], copy);
  return copy;
}

// The layout of a field list over the copy's columns (None: orig_time and every column).
std::shared_ptr<const Layout> daily_layout(py::handle globals, DailyCopy& copy, py::handle fields) {
  // The comparison may run Python code that asks this copy for other layouts: the list is read by
  // position against its length at each step, and each layout is held while it is compared.
  for (std::size_t i = 0; i < copy.layouts.size(); ++i) {
    std::shared_ptr<const Layout> l = copy.layouts[i];
    if (fields.is_none() ? l->fields.is_none() : (!l->fields.is_none() && compare(l->fields, fields, Py_EQ)))
      return l;
  }
  py::list field_list;
  if (fields.is_none()) {
    field_list.append(py::str("orig_time"));
    for (const Column& c : copy.columns) field_list.append(c.name);
  } else {
    field_list = new_list(fields);
  }
  const std::vector<char> is_time = time_fields(field_list);
  const bool has_time = std::find(is_time.begin(), is_time.end(), 1) != is_time.end();
  py::list spec;
  if (has_time) spec.append(py::make_tuple(py::str("orig_time"), global(globals, "np").attr("uint64")));
  std::vector<int> column_of(is_time.size(), -1);
  for (std::size_t j = 0; j < is_time.size(); ++j) {
    if (is_time[j]) continue;
    py::object f = field_list[j];
    int column = -1;
    for (std::size_t i = 0; i < copy.columns.size(); ++i)
      if (compare(copy.columns[i].name, f, Py_EQ)) {
        column = int(i);
        break;
      }
    if (column < 0) raise(PyExc_KeyError, f);
    spec.append(py::make_tuple(f, copy.columns[std::size_t(column)].dtype));
    column_of[j] = column;
  }
  Layout l;
  l.fields = fields.is_none() ? py::none() : py::object(field_list);
  l.dtype = record_type(globals, spec);
  py::dict offsets = l.dtype.attr("fields");
  if (has_time) l.slots.emplace_back(-1, py::cast<Py_ssize_t>(offsets[py::str("orig_time")][py::int_(1)]));
  for (std::size_t j = 0; j < is_time.size(); ++j)
    if (!is_time[j])
      l.slots.emplace_back(column_of[j], py::cast<Py_ssize_t>(offsets[field_list[j]][py::int_(1)]));
  if (!fields.is_none()) l.as_asked = compare(py::tuple(l.fields), l.dtype.attr("names"), Py_EQ);
  auto made = std::make_shared<const Layout>(std::move(l));
  if (copy.layouts.size() >= 8) release_held(copy.layouts);
  copy.layouts.push_back(made);
  return made;
}

// The rows `rows` of the copy as a bar array of the field list.
py::array gather_daily(py::handle globals, DailyCopy& copy, const std::vector<Py_ssize_t>& rows,
                       py::handle fields, bool& as_asked) {
  const std::shared_ptr<const Layout> l = daily_layout(globals, copy, fields);
  as_asked = l->as_asked;
  py::array arr(l->dtype, std::vector<py::ssize_t>{py::ssize_t(rows.size())});
  char* base = static_cast<char*>(arr.mutable_data());
  const Py_ssize_t itemsize = arr.itemsize();
  for (const auto& [column, offset] : l->slots) {
    if (column < 0) {
      for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::uint64_t v = copy.orig_time[std::size_t(rows[r])];
        std::memcpy(base + Py_ssize_t(r) * itemsize + offset, &v, sizeof v);
      }
    } else {
      gather(copy.columns[std::size_t(column)], rows, base, itemsize, offset);
    }
  }
  return arr;
}

// One field of the rows as a plain array, as the bar array indexed by that name gives it.
py::object gather_daily_field(DailyCopy& copy, const std::vector<Py_ssize_t>& rows, py::handle name) {
  if (is_text(name, "orig_time")) {
    py::array_t<std::uint64_t> out(py::ssize_t(rows.size()));
    std::uint64_t* p = out.mutable_data();
    for (std::size_t r = 0; r < rows.size(); ++r) p[r] = copy.orig_time[std::size_t(rows[r])];
    return out;
  }
  for (const Column& c : copy.columns)
    if (compare(c.name, name, Py_EQ)) {
      py::array out(c.dtype, std::vector<py::ssize_t>{py::ssize_t(rows.size())});
      gather(c, rows, static_cast<char*>(out.mutable_data()), c.dtype.itemsize(), 0);
      return out;
    }
  raise(PyExc_KeyError, borrow(name));
}

// The answer of a request: the structured array itself, or indexed by the caller's fields (a list
// naming every field in the array's own order selects the array as it is).
py::object select_fields(py::object arr, py::handle fields) {
  if (fields.is_none()) return arr;
  if (PyList_CheckExact(fields.ptr())) {
    py::object names = arr.attr("dtype").attr("names");
    if (!names.is_none() && compare(py::tuple(py::reinterpret_borrow<py::list>(fields)), names, Py_EQ))
      return arr;
  }
  return arr[fields];
}

py::object get_day_bars_impl(py::handle globals, py::handle self, Shelf& shelf, py::handle instrument,
                             py::handle code, py::handle bar_count, py::handle dt, py::handle adjust,
                             py::handle skip, std::shared_ptr<DailyCopy>* confirmed = nullptr);

// self._get_day_bars(...), the module's own run directly. `confirmed` receives the copy of the entry
// returned when the module's own read has just confirmed it.
py::object day_bars(py::handle globals, py::handle self, Shelf& shelf, py::handle instrument, py::handle code,
                    py::handle bar_count, py::handle dt, py::handle adjust, py::handle skip,
                    std::shared_ptr<DailyCopy>* confirmed) {
  Resolved r = resolve(self, names().get_day_bars, own().get_day_bars);
  if (!r.own) return r.attr(instrument, bar_count, dt, adjust, skip);
  return get_day_bars_impl(globals, self, shelf, instrument, code, bar_count, dt, adjust, skip, confirmed);
}

py::object history_day_bars_impl(py::handle globals, py::handle self, py::handle instrument,
                                 py::handle bar_count_arg, py::handle fields, py::handle dt, py::handle skip,
                                 py::handle adjust) {
  check_fields(fields);
  const Py_ssize_t bar_count = bar_count_of(bar_count_arg);
  const Names& nm = names();
  py::object code = get(instrument, nm.market_code);
  const bool skip_branch = truthy(skip) && is_text(get(instrument, nm.type), "stock");
  const HeldShelf held = shelf_of(self);
  Shelf& shelf = held.shelf;

  std::vector<std::int64_t> selected;  // the selected days at midnight, skip branch only
  py::object df;
  std::shared_ptr<DailyCopy> copy;
  if (skip_branch) {
    py::object series = global(globals, "_is_suspended")(code);
    auto sus = suspension_copy(globals, shelf, code, series);
    const std::int64_t limit = dt_ns(globals, dt);
    const std::size_t k = std::size_t(std::upper_bound(sus->active_ns.begin(), sus->active_ns.end(), limit) -
                                      sus->active_ns.begin());
    if (k == 0) return py::none();
    const std::size_t want = std::min<std::size_t>(std::size_t(bar_count) + 1, k);
    for (std::size_t i = k - want; i < k; ++i) selected.push_back(midnight_ns(sus->active_ns[i]));
    const auto first = std::lower_bound(sus->sorted_ns.begin(), sus->sorted_ns.end(), selected.front());
    const Py_ssize_t n = Py_ssize_t(sus->sorted_ns.end() - first);
    df = day_bars(globals, self, shelf, instrument, code, py::int_(n), dt, adjust, skip, &copy);
  } else {
    df = day_bars(globals, self, shelf, instrument, code, py::int_(bar_count), dt, adjust, skip, &copy);
  }
  if (df.is_none()) return py::none();

  if (!copy || !copy->table.is(df)) copy = daily_copy(globals, shelf, code, adjust, df);
  Resolved convert = resolve(self, nm.ndarray_from_df, own().ndarray_from_df);
  const bool fast = copy->fast && convert.own && converter_is_own(globals);
  const bool select = skip_branch && copy->rows > bar_count;
  std::vector<Py_ssize_t> rows;
  bool missing = !fast || !copy->sorted;
  bool any_row = true;  // the result holds rows (before the tail cut)
  if (!select) {
    // The whole table is the result: only its newest bar_count rows are read.
    any_row = copy->rows > 0;
    const Py_ssize_t first = copy->rows - std::min(copy->rows, bar_count);
    rows.resize(std::size_t(copy->rows - first));
    std::iota(rows.begin(), rows.end(), first);
  } else {
    // Both lists ascend: one walk through the table from the first selected day finds the rows
    // of each (a day selected twice takes its rows twice).
    const auto begin = copy->day_ns.begin(), end = copy->day_ns.end();
    auto lo = missing ? end : std::lower_bound(begin, end, selected.front());
    auto hi = lo;
    for (std::size_t i = 0; i < selected.size() && !missing; ++i) {
      const std::int64_t d = selected[i];
      if (i == 0 || d != selected[i - 1]) {
        lo = hi;
        while (lo != end && *lo < d) ++lo;
        hi = lo;
        while (hi != end && *hi == d) ++hi;
      }
      if (lo == hi) missing = true;
      for (auto it = lo; it != hi; ++it) rows.push_back(Py_ssize_t(it - begin));
    }
  }
  if (!fast || (select && missing)) {
    // The documented steps on the reshaped table: the table library selects (and reports a missing
    // day), the instance's conversion converts.
    py::object result = reshaped_of(globals, *copy);
    if (select) {
      py::object Timestamp = global(globals, "pd").attr("Timestamp");
      py::list labels;
      for (std::int64_t d : selected) labels.append(Timestamp(py::int_(d)));
      result = result.attr("loc")[labels];
    }
    if (truthy(result.attr("empty"))) return py::none();
    py::object arr = convert.attr(result, field_list_of(fields));
    const Py_ssize_t len = py::len(arr);
    arr = arr[py::slice(std::max<Py_ssize_t>(len - bar_count, 0), len, 1)];
    return select_fields(arr, fields);
  }
  if (!any_row) return py::none();
  // Only the newest bar_count rows are kept.
  if (rows.size() > std::size_t(bar_count)) rows.erase(rows.begin(), rows.end() - bar_count);
  if (PyUnicode_Check(fields.ptr())) return gather_daily_field(*copy, rows, fields);
  bool as_asked = false;
  py::array arr = gather_daily(globals, *copy, rows, fields, as_asked);
  return as_asked ? py::object(arr) : select_fields(arr, fields);
}

py::object history_day_bars(ArgsOf<kHistoryDayBars> a) {
  return history_day_bars_impl(a.globals(), a["self"], a["instrument"], a["bar_count"], a["fields"], a["dt"],
                               a["skip_suspended"], a["adjust_type"]);
}

py::object n_trading_days_before(ArgsOf<kNTradingDaysBefore> a) {
  py::object dates = a["self"].attr("_trading_dates");
  py::object pos =
      dates.attr("searchsorted")(a.g("pd").attr("Timestamp")(a["dt"]), py::arg("side") = "right");
  pos = pos - borrow(a["count"]);
  if (compare(pos, py::int_(0), Py_LT)) pos = py::int_(0);
  return dates[pos];
}

py::object fetch_day_bars(ArgsOf<kFetchDayBars> a) {
  py::handle dt = a["dt"];
  py::object start = a["self"].attr("_n_trading_days_before")(dt, borrow(a["bar_count"]) + py::int_(1));
  py::object date_str = a.g("convert_dt_to_date_str");
  py::object start_text = date_str(start);
  py::object end_text = date_str(dt);
  py::object df = a.g("xrdatac").attr("get_price")(
      a["instrument"], start_text, end_text, py::arg("frequency") = "1d",
      py::arg("adjust_type") = a["adjust_type"], py::arg("expect_df") = true,
      py::arg("variety") = a["variety"], py::arg("skip_suspended") = a["skip_suspended"]);
  if (!none_or_empty(df)) {
    index_bars_in_place(df);
  }
  return df;
}

py::object get_day_bars_impl(py::handle globals, py::handle self, Shelf& shelf, py::handle instrument,
                             py::handle code, py::handle bar_count, py::handle dt, py::handle adjust,
                             py::handle skip, std::shared_ptr<DailyCopy>* confirmed) {
  py::object cache = get(self, names().history_cache);
  py::object key = py::make_tuple(code, adjust);
  try {
    py::object r = cache[key];
    // Length and emptiness of an entry already converted are known without asking the table.
    Py_ssize_t rows = 0;
    bool empty = true;
    std::shared_ptr<DailyCopy> known;
    if (!r.is_none()) {
      auto found = shelf.daily.find(shelf_key(code, adjust));
      if (found != shelf.daily.end()) {
        known = found->second;  // held before the check, which runs Python code
        if (is_current(*known, r)) {
          rows = known->rows;
          empty = known->empty;
        } else {
          known.reset();
        }
      }
    }
    // The entry is handed back as it was just confirmed: no Python code runs from the check to here.
    auto hand_back = [&] {
      if (confirmed != nullptr) *confirmed = known;
      return r;
    };
    if (r.is_none() || (known ? empty : truthy(r.attr("empty")))) return hand_back();
    if (!known) rows = Py_ssize_t(py::len(r));
    if (compare(py::int_(rows), bar_count, Py_GE)) return hand_back();
    py::object earliest = r.attr("index")[py::int_(0)];
    py::object first_time = global(globals, "convert_int_to_datetime")(earliest[py::int_(1)]);
    py::object end = self.attr("get_previous_trading_date")(first_time);
    if (compare(end, instrument.attr("listed_date"), Py_LE)) return r;
    py::object missing = borrow(bar_count) - py::int_(rows);
    py::object h =
        self.attr("_RemoteSource__get_day_bars")(code, missing, end, adjust, instrument.attr("type"), skip);
    if (none_or_empty(h)) return r;
    py::object joined = global(globals, "pd").attr("concat")(list_of(h, r));
    cache[key] = joined;
    return joined;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyError)) throw;
  }
  py::object h =
      self.attr("_RemoteSource__get_day_bars")(code, bar_count, dt, adjust, instrument.attr("type"), skip);
  cache[key] = h;
  return h;
}

py::object get_day_bars(ArgsOf<kGetDayBars> a) {
  return get_day_bars_impl(a.globals(), a["self"], shelf_of(a["self"]).shelf, a["instrument"],
                           a["instrument"].attr("market_code"), a["bar_count"], a["dt"], a["adjust_type"],
                           a["skip_suspended"]);
}

}  // namespace nimbra::remote_source
