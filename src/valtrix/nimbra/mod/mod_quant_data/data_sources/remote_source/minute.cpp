// RemoteSource minute bars: the minute cache, its day arrays and the history of minute bars.

#include <algorithm>
#include <cstring>

#include "internal.hpp"

namespace nimbra::remote_source {

// ---- minute bars -----------------------------------------------------------------------------------

// N of an "<N>m" frequency; anything else is refused.
Py_ssize_t minutes_of(py::handle frequency) {
  // The usual "<digits>m" is read here; any other text goes through int() as written.
  if (PyUnicode_CheckExact(frequency.ptr()) && PyUnicode_IS_ASCII(frequency.ptr())) {
    const Py_ssize_t len = PyUnicode_GET_LENGTH(frequency.ptr());
    const char* p = static_cast<const char*>(PyUnicode_DATA(frequency.ptr()));
    Py_ssize_t n = 0;
    bool digits = len >= 2 && len <= 10 && p[len - 1] == 'm';
    for (Py_ssize_t i = 0; digits && i + 1 < len; ++i) {
      digits = p[i] >= '0' && p[i] <= '9';
      n = n * 10 + (p[i] - '0');
    }
    if (digits && n >= 1) return n;
  }
  // An empty text has no unit to index: it is refused as every other unit is, not with IndexError.
  const bool empty_text = PyUnicode_Check(frequency.ptr()) && PyUnicode_GET_LENGTH(frequency.ptr()) == 0;
  if (empty_text) raise(PyExc_ValueError, py::str("unsupported frequency: {!r}").format(frequency));
  py::object text = frequency[py::slice(0, -1, 1)];
  py::object unit = frequency[py::int_(-1)];
  if (!is_text(unit, "m")) raise(PyExc_ValueError, py::str("unsupported frequency: {!r}").format(frequency));
  py::object n = builtin_type(PyLong_Type)(text);
  const Py_ssize_t minutes = count_of(n);
  if (minutes < 1) raise(PyExc_ValueError, py::str("unsupported frequency: {!r}").format(frequency));
  return minutes;
}

inline bool same_fields(py::handle a, py::handle b) {
  if (a.is_none() || b.is_none()) return a.is_none() && b.is_none();
  if (PyUnicode_Check(a.ptr()) != PyUnicode_Check(b.ptr())) return false;
  return compare(a, b, Py_EQ);
}

// How the answer for `fields` is cut from day arrays of record type `source`: the type numpy's
// concatenation of the selections gives (a packed record, or the field's own type for a text), and
// the bytes of each field. Object fields are left to numpy.
std::shared_ptr<const MinuteLayout> minute_layout(py::handle globals, Shelf& shelf, py::handle source,
                                                  py::handle fields) {
  // The comparison may run Python code that asks for other layouts: the list is read by position
  // against its length at each step, and each layout is held while it is compared.
  for (std::size_t i = 0; i < shelf.minute_layouts.size(); ++i) {
    std::shared_ptr<const MinuteLayout> l = shelf.minute_layouts[i];
    if ((l->source_dtype.is(source) || compare(l->source_dtype, source, Py_EQ)) &&
        same_fields(l->fields, fields))
      return l;
  }
  py::object np = global(globals, "np");
  MinuteLayout l;
  l.source_dtype = borrow(source);
  l.fields = PyList_Check(fields.ptr()) ? py::object(new_list(fields)) : borrow(fields);
  py::object none = np.attr("empty")(0, py::arg("dtype") = source);
  py::object selection = fields.is_none() ? none : none[fields];
  py::object answer_type = np.attr("hstack")(list_of(selection, selection)).attr("dtype");
  // The module's numpy may be a stand-in: only a numpy record type is laid out here, anything else is
  // left to that numpy.
  if (py::isinstance<py::dtype>(answer_type)) {
    l.dtype = py::reinterpret_borrow<py::dtype>(answer_type);
    py::dtype src = py::reinterpret_borrow<py::dtype>(source);
    py::object src_fields = src.attr("fields");
    l.fast = !l.dtype.attr("hasobject").cast<bool>() && !src_fields.is_none();
    if (l.fast) {
      if (PyUnicode_Check(fields.ptr())) {
        py::tuple slot = src_fields[fields];
        l.fast = compare(slot[0], l.dtype, Py_EQ);
        l.moves.push_back({py::cast<Py_ssize_t>(slot[1]), 0, l.dtype.itemsize()});
      } else if (l.dtype.attr("names").is_none()) {
        l.fast = false;
      } else {
        py::dict out_fields = l.dtype.attr("fields");
        for (py::handle name : l.dtype.attr("names")) {
          py::tuple from = src_fields[name], to = out_fields[name];
          if (!compare(from[0], to[0], Py_EQ)) l.fast = false;
          l.moves.push_back({py::cast<Py_ssize_t>(from[1]), py::cast<Py_ssize_t>(to[1]),
                             py::reinterpret_borrow<py::dtype>(to[0]).itemsize()});
        }
      }
    }
  }
  // Fields that follow each other in both records move as one block; the whole record as one.
  if (l.fast && !l.moves.empty()) {
    std::vector<std::array<Py_ssize_t, 3>> merged{l.moves.front()};
    for (std::size_t i = 1; i < l.moves.size(); ++i) {
      auto& last = merged.back();
      const auto& next = l.moves[i];
      if (next[0] == last[0] + last[2] && next[1] == last[1] + last[2])
        last[2] += next[2];
      else
        merged.push_back(next);
    }
    l.moves = std::move(merged);
  }
  auto made = std::make_shared<const MinuteLayout>(std::move(l));
  if (shelf.minute_layouts.size() >= 16) release_held(shelf.minute_layouts);
  shelf.minute_layouts.push_back(made);
  return made;
}

py::object cached_minute_day(py::handle globals, py::handle self, py::handle cache, py::handle market_code,
                             py::handle day, py::handle adjust, py::handle variety);
void prepare_for_impl(py::handle globals, py::handle self, py::handle instrument, py::handle dates,
                      py::handle adjust);

py::object history_minute_bars(py::handle globals, py::handle self, py::handle instrument,
                               py::handle bar_count_arg, Py_ssize_t minutes, py::handle fields, py::handle dt,
                               py::handle skip, py::handle adjust) {
  check_fields(fields);
  const Py_ssize_t bar_count = bar_count_of(bar_count_arg);
  py::object field_list = field_list_of(fields);
  const Names& nm = names();
  py::object code = get(instrument, nm.market_code);
  py::object variety = get(instrument, nm.type);
  const HeldShelf held = shelf_of(self);
  Shelf& shelf = held.shelf;

  // The candidate days, oldest first, as objects taken on demand.
  std::shared_ptr<SuspensionCopy> sus;
  py::object trading_days;  // other branch: the mixin's answer
  Py_ssize_t total = 0;
  if (truthy(skip) && is_text(variety, "stock")) {
    py::object series = global(globals, "_is_suspended")(code);
    sus = suspension_copy(globals, shelf, code, series);
    const std::int64_t limit = dt_ns(globals, dt);
    total = std::upper_bound(sus->active_ns.begin(), sus->active_ns.end(), limit) - sus->active_ns.begin();
  } else {
    py::object start = borrow(dt) - global(globals, "datetime").attr("timedelta")(365);
    py::object listed = instrument.attr("listed_date");
    if (compare(listed, start, Py_GT)) start = listed;
    trading_days = self.attr("get_trading_dates")(start, dt);
    total = py::len(trading_days);
  }
  auto day_at = [&](Py_ssize_t i) -> py::object {
    if (sus) return active_stamp(*sus, std::size_t(i));
    return trading_days[py::int_(i)];
  };

  const Py_ssize_t n_days = saturating_mul(bar_count, minutes) / kMinutesPerDay + 1;
  const Py_ssize_t first = std::max<Py_ssize_t>(total - n_days, 0);
  py::object cache = get(self, nm.minute_bar_cache);
  Resolved prepare = resolve(self, nm.prepare_for, own().prepare_for);
  // The module's prefetch returns at once when fewer than 3 days are missing; that common case is
  // settled here without building its arguments.
  bool settled = false;
  if (prepare.own) {
    int missing = 0;
    for (Py_ssize_t i = first; i < total && missing < 3 && total - first >= 3; ++i)
      missing += !contains(cache, py::make_tuple(code, day_at(i), adjust));
    settled = missing < 3;
  }
  if (!settled) {
    py::list prefetch;
    for (Py_ssize_t i = first; i < total; ++i) prefetch.append(day_at(i));
    if (prepare.own)
      prepare_for_impl(globals, self, instrument, prefetch, adjust);
    else
      prepare.attr(instrument, prefetch, adjust);
  }

  Resolved get_day = resolve(self, nm.minute_day, own().minute_day);
  py::object resample = minutes != 1 ? global(globals, "resample_bars") : py::object();
  std::vector<py::object> gathered;  // newest first; whole day arrays for one-minute bars
  bool plain = minutes == 1;         // one-minute day arrays, selected at the end
  Py_ssize_t need = bar_count;
  for (Py_ssize_t i = total; i-- > 0;) {
    py::object day = day_at(i);
    py::object bars;
    if (get_day.own)
      bars = cached_minute_day(globals, self, cache, code, day, adjust, variety);
    else
      bars = get_day.attr(code, day, adjust, variety);
    if (bars.is_none()) continue;
    if (minutes != 1) bars = resample(instrument, bars, field_list, minutes);
    if (plain && !(py::isinstance<py::array>(bars) && py::reinterpret_borrow<py::array>(bars).ndim() == 1)) {
      // Something other than a day array: select as the documented steps do from here on.
      plain = false;
      if (!fields.is_none())
        for (py::object& g : gathered) g = g[fields];
    }
    if (!plain && !fields.is_none()) bars = bars[fields];
    gathered.push_back(bars);
    need -= Py_ssize_t(py::len(bars));
    if (need <= 0) break;
  }
  if (gathered.empty()) return py::none();

  // The record type the copy reads is the arrays' own, not what a subclass's `dtype` says.
  py::object hold_dtype =
      plain ? py::object(py::reinterpret_borrow<py::array>(gathered.front()).dtype()) : py::object();
  if (plain)
    for (const py::object& g : gathered)
      if (!py::reinterpret_borrow<py::array>(g).dtype().is(hold_dtype) &&
          !compare(py::reinterpret_borrow<py::array>(g).dtype(), hold_dtype, Py_EQ)) {
        plain = false;
        break;
      }
  const std::shared_ptr<const MinuteLayout> layout =
      plain ? minute_layout(globals, shelf, hold_dtype, fields) : nullptr;
  if (!layout || !layout->fast) {
    // numpy's own concatenation, oldest day first.
    py::list parts;
    for (auto it = gathered.rbegin(); it != gathered.rend(); ++it)
      parts.append(plain && !fields.is_none() ? py::object((*it)[fields]) : *it);
    py::object all = global(globals, "np").attr("hstack")(parts);
    const Py_ssize_t len = py::len(all);
    return all[py::slice(std::max<Py_ssize_t>(len - bar_count, 0), len, 1)];
  }
  // Only the newest bar_count bars are kept, copied field by field into the answer's layout.
  // Counted by the arrays' own lengths, which the copy reads (a subclass's len may say otherwise).
  Py_ssize_t available = 0;
  for (const py::object& g : gathered) available += py::reinterpret_borrow<py::array>(g).shape(0);
  const Py_ssize_t keep = std::min(available, bar_count);
  py::array out(layout->dtype, std::vector<py::ssize_t>{keep});
  const Py_ssize_t out_size = layout->dtype.itemsize();
  char* dst = static_cast<char*>(out.mutable_data()) + keep * out_size;
  Py_ssize_t left = keep;
  const bool whole = layout->moves.size() == 1 && layout->moves[0][0] == 0 && layout->moves[0][1] == 0 &&
                     layout->moves[0][2] == out_size;
  for (const py::object& g : gathered) {
    if (left == 0) break;
    py::array arr = py::reinterpret_borrow<py::array>(g);
    const Py_ssize_t len = arr.shape(0), stride = arr.strides(0);
    const Py_ssize_t take = std::min(len, left);
    dst -= take * out_size;
    const char* src = static_cast<const char*>(arr.data()) + (len - take) * stride;
    if (whole && stride == out_size) {
      std::memcpy(dst, src, std::size_t(take * out_size));
    } else {
      // The moves as a plain range: the bytes written here cannot move them.
      const std::array<Py_ssize_t, 3>* moves = layout->moves.data();
      const std::size_t n_moves = layout->moves.size();
      for (Py_ssize_t r = 0; r < take; ++r)
        for (std::size_t k = 0; k < n_moves; ++k)
          copy_bytes(dst + r * out_size + moves[k][1], src + r * stride + moves[k][0], moves[k][2]);
    }
    left -= take;
  }
  return out;
}

py::object history_bars(ArgsOf<kHistoryBars> a) {
  py::handle self = a["self"], frequency = a["frequency"];
  py::handle globals = a.globals();
  if (is_text(frequency, "1d")) {
    Resolved daily = resolve(self, names().history_day_bars, own().history_day_bars);
    if (!daily.own)
      return daily.attr(a["instrument"], a["bar_count"], a["fields"], a["dt"], a["skip_suspended"],
                        a["adjust_type"]);
    return history_day_bars_impl(globals, self, a["instrument"], a["bar_count"], a["fields"], a["dt"],
                                 a["skip_suspended"], a["adjust_type"]);
  }
  if (is_text(frequency, "1w")) raise(PyExc_NotImplementedError);
  const Py_ssize_t minutes = minutes_of(frequency);
  return history_minute_bars(globals, self, a["instrument"], a["bar_count"], minutes, a["fields"], a["dt"],
                             a["skip_suspended"], a["adjust_type"]);
}

// self._ndarray_from_df(df, None), the module's own conversion run directly.
inline py::object day_array(py::handle globals, const Resolved& convert, py::handle df) {
  return convert.own ? ndarray_from_df_impl(globals, df, py::none()) : convert.attr(df, py::none());
}

inline bool settled_day(py::handle globals, py::handle day) {
  // Bars of a past day do not change; today's and later ones may still come.
  py::object today = global(globals, "datetime").attr("date").attr("today")();
  py::object d = global(globals, "pd").attr("Timestamp")(day).attr("date")();
  return compare(d, today, Py_LT);
}

// A day missing from the minute cache: fetched, converted and stored under `key`.
py::object fetch_minute_day(py::handle globals, py::handle self, py::handle cache, py::handle key,
                            py::handle market_code, py::handle day, py::handle adjust, py::handle variety) {
  py::object date_str = global(globals, "convert_dt_to_date_str");
  py::object start_text = date_str(day);
  py::object end_text = date_str(day);
  py::object df = global(globals, "xrdatac")
                      .attr("get_price")(market_code, start_text, end_text, py::arg("frequency") = "1m",
                                         py::arg("adjust_type") = adjust, py::arg("expect_df") = true,
                                         py::arg("variety") = variety);
  if (none_or_empty(df)) {
    if (settled_day(globals, day)) cache[key] = py::none();
    return py::none();
  }
  index_bars_in_place(df);
  df.attr("reset_index")(py::arg("level") = "market_code", py::arg("drop") = true, py::arg("inplace") = true);
  py::object arr = day_array(globals, resolve(self, names().ndarray_from_df, own().ndarray_from_df), df);
  cache[key] = arr;
  return arr;
}

// cache[(market_code, day, adjust)], fetched and stored when the cache lacks it.
py::object cached_minute_day(py::handle globals, py::handle self, py::handle cache, py::handle market_code,
                             py::handle day, py::handle adjust, py::handle variety) {
  py::object key = py::make_tuple(market_code, day, adjust);
  PyObject* hit = PyObject_GetItem(cache.ptr(), key.ptr());
  if (hit != nullptr) return py::reinterpret_steal<py::object>(hit);
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  PyErr_Clear();
  return fetch_minute_day(globals, self, cache, key, market_code, day, adjust, variety);
}

py::object get_minute_bars_of_day(ArgsOf<kMinuteBarsOfDay> a) {
  py::handle self = a["self"];
  return cached_minute_day(a.globals(), self, self.attr("_minute_bar_cache"), a["market_code"], a["day"],
                           a["adjust_type"], a["variety"]);
}

void prepare_for_impl(py::handle globals, py::handle self, py::handle instrument, py::handle dates,
                      py::handle adjust) {
  py::object code = instrument.attr("market_code");
  py::object cache = self.attr("_minute_bar_cache");
  py::list missing;
  Py_ssize_t asked = 0;
  for (py::handle d : dates) {
    ++asked;
    if (!contains(cache, py::make_tuple(code, d, adjust))) missing.append(d);
  }
  const Py_ssize_t n = py::len(missing);
  if (n < 3) return;
  if (double(n) / double(asked) < 0.2) return;
  py::object span = self.attr("get_trading_dates")(missing[py::int_(0)], missing[py::int_(-1)]);
  if (double(py::len(span)) / double(n) > 2.0) return;

  py::object date_str = global(globals, "convert_dt_to_date_str");
  py::object start_text = date_str(missing[py::int_(0)]);
  py::object end_text = date_str(missing[py::int_(-1)]);
  py::object variety = instrument.attr("type");
  py::object df = global(globals, "xrdatac")
                      .attr("get_price")(code, start_text, end_text, py::arg("frequency") = "1m",
                                         py::arg("adjust_type") = adjust, py::arg("expect_df") = true,
                                         py::arg("variety") = variety);
  if (df.is_none()) return;
  df = df.attr("droplevel")(0);
  py::object when = is_text(variety, "Future") ? df[py::str("trading_date")].attr("dt") : df.attr("index");
  py::list by = list_of(when.attr("year"), when.attr("month"), when.attr("day"));
  py::object Timestamp = global(globals, "pd").attr("Timestamp");
  Resolved convert = resolve(self, names().ndarray_from_df, own().ndarray_from_df);
  for (py::handle item : df.attr("groupby")(by)) {
    auto [ymd, group] = unpack<2>(item);
    auto [y, mo, d] = unpack<3>(ymd);
    py::object ts = Timestamp(py::arg("year") = y, py::arg("month") = mo, py::arg("day") = d);
    if (!contains(missing, ts)) continue;
    cache[py::make_tuple(code, ts, adjust)] = day_array(globals, convert, group);
  }
}

py::object prepare_for(ArgsOf<kPrepareFor> a) {
  prepare_for_impl(a.globals(), a["self"], a["instrument"], a["dates"], a["adjust_type"]);
  return py::none();
}

}  // namespace nimbra::remote_source
