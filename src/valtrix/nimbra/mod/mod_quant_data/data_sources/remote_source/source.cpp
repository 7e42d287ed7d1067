// Backtest data source over the data interface: instruments, calendar, daily and minute bar history
// with caches, status flags, corporate actions, yield curve and futures costs.
//
// Bar reads are the engine's inner loop. Every table the source reads (bar replies, cached daily
// tables, suspension series) is first normalised into plain C++ arrays: any datetime64 unit, any
// order or stride, NaT entries. The converted copies are kept beside the caches and confirmed by the
// identity of the object they were made from (for a daily table also by the objects and memory it
// holds, see TableMark), so a cached read is a binary search and a gather.
// Where a table is not of a form the copy can hold exactly (object dates, time zones, odd column
// types, a replaced converter or an overridden method), the documented steps run instead.

#include <cstdlib>

#include "internal.hpp"

namespace nimbra::remote_source {

// ---- date-times ------------------------------------------------------------------------------------

// The dt threshold of a comparison with the day stamps, as epoch nanoseconds.
std::int64_t dt_ns(py::handle globals, py::handle dt) {
  PyObject* v = dt.ptr();
  // NaT passes for a date-time but holds none.
  if (PyDateTime_Check(v) && !PyDateTime_CheckExact(v) && dt.is(global(globals, "pd").attr("NaT")))
    raise(PyExc_ValueError, py::str("dt is NaT: {!r}").format(dt));
  // A naive date-time (a timestamp included) or a date, read directly; anything else through pandas.
  if (PyDateTime_Check(v) && reinterpret_cast<PyDateTime_DateTime*>(v)->hastzinfo == 0) {
    const std::int64_t days = dates::days_from_civil(
        dates::Ymd{PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v)});
    // Beyond the nanosecond range every day compares the same way as with the range's ends.
    if (days > kNsDayLimit) return kNsMax;
    if (days < -kNsDayLimit) return kNsMin;
    const std::int64_t secs = days * 86400 + PyDateTime_DATE_GET_HOUR(v) * 3600 +
                              PyDateTime_DATE_GET_MINUTE(v) * 60 + PyDateTime_DATE_GET_SECOND(v);
    std::int64_t ns = secs * 1000000000LL + std::int64_t(PyDateTime_DATE_GET_MICROSECOND(v)) * 1000;
    // A timestamp's own nanoseconds below the microsecond.
    if (!PyDateTime_CheckExact(v)) {
      py::object extra = get_optional(dt, "nanosecond");
      if (extra && PyLong_Check(extra.ptr())) {
        const long long add = PyLong_AsLongLong(extra.ptr());
        if (add == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (add > 0 && add < 1000) ns += add;
      }
    }
    return ns;
  }
  if (PyDate_CheckExact(v)) {
    const std::int64_t days = dates::days_from_civil(
        dates::Ymd{PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v)});
    if (days > kNsDayLimit) return kNsMax;
    if (days < -kNsDayLimit) return kNsMin;
    return days * kNsPerDay;
  }
  py::object pd = global(globals, "pd");
  py::object ts = pd.attr("Timestamp")(dt);
  if (ts.is(pd.attr("NaT"))) raise(PyExc_ValueError, py::str("dt is NaT: {!r}").format(dt));
  if (!ts.attr("tz").is_none())
    raise(PyExc_TypeError, py::str("Cannot compare tz-naive and tz-aware datetime-like objects"));
  return dt_ns(globals, ts);
}

// ---- construction, calendar, instruments ------------------------------------------------------------

constexpr auto kSelf = signature(arg("self"));
constexpr auto kEvent = signature(arg("event"));

py::object init(ArgsOf<kSelf> a) {
  py::handle self = a["self"];
  // Log in before anything is asked of the service.
  // As the import statement: only a missing name is an ImportError, any other error of the lookup passes.
  import_names("valtrix.nimbra.utils.login", {"init_zlink"}, MissingName::NotFound)[0]();

  py::object records =
      a.g("xrdatac").attr("all_instruments")().attr("to_dict")(py::arg("orient") = "records");
  py::object is_valid = a.g("_is_valid_order_book_ie");
  py::object Instrument = a.g("Instrument");
  py::list instruments;
  for (py::handle record : records) {
    if (record.is_none()) continue;
    if (!truthy(is_valid(record[py::str("market_code")]))) continue;
    instruments.append(Instrument(record));
  }

  py::dict id_map, stores;
  self.attr("_ins_id_or_sym_type_map") = id_map;
  self.attr("_instruments_stores") = stores;
  py::object InstrumentStore = a.g("InstrumentStore");
  for (py::handle ins_type : a.g("BaseDataSource").attr("DEFAULT_INS_TYPES")) {
    py::object store = InstrumentStore(instruments, ins_type);
    for (py::handle id : store.attr("all_id_and_syms")) id_map[id] = ins_type;
    stores[ins_type] = store;
  }

  py::object pd = a.g("pd");
  py::object Timestamp = pd.attr("Timestamp");
  py::list stamps;
  for (py::handle d : a.g("xrdatac").attr("get_trading_dates")("2005-01-04", "2050-01-01"))
    stamps.append(Timestamp(d));
  self.attr("_trading_dates") = pd.attr("DatetimeIndex")(stamps);

  py::dict calendars;
  calendars[a.g("TRADING_CALENDAR_TYPE").attr("EXCHANGE")] = self.attr("_trading_dates");
  a.g("TradingDatesMixin").attr("__init__")(self, calendars);

  self.attr("_history_cache") = py::dict();
  self.attr("_minute_bar_cache") = a.g("lru_dict")(512);
  self.attr("_converted_bars") = new_instance<Shelf>();

  // The daily bars of a trading day are fetched afresh: empty the cache before each day's trading.
  // The listener holds the source as a closure does, where the collector sees it.
  py::object listener = make_closure<kEvent>(
      this_module(), "clear_history_cache", py::make_tuple(self),
      [](ArgsOf<kEvent> call) -> py::object {
        py::handle source = call.captured(0);
        source.attr("_history_cache").attr("clear")();
        shelf_of(source).shelf.clear_daily();
        return py::none();
      },
      nullptr, "RemoteSource.__init__.<locals>.clear_history_cache");
  py::object bus = a.g("Environment").attr("get_instance")().attr("event_bus");
  bus.attr("add_listener")(a.g("EVENT").attr("PRE_BEFORE_TRADING"), listener);
  return py::none();
}

py::object get_trading_calendars(ArgsOf<kSelf> a) {
  return a["self"].attr("trading_calendars");
}

// The lazy instrument sequence of get_instruments, ended as a generator is: nothing is looked up
// before the first item, and once a step has raised (a store's error included), or the sequence has
// run out, every later step ends at once; a StopIteration that the code it calls lets out is no end
// but an error (the class's iterator protocol raises RuntimeError for it). A step runs caller code (a
// types iterable, an id's __hash__ and __eq__, a store's iterator) that may give up the GIL or step
// this iterator again: a second step while one runs raises ValueError, as a generator's does, so no
// step sees the state another one is changing.
struct InstrumentIter {
  py::object source, id_or_syms, types;
  bool started = false;
  bool running = false;
  bool finished = false;
  std::vector<std::pair<py::object, py::object>> pairs;  // (type, ids or None)
  std::size_t next_pair = 0;
  py::object current;  // iterator over one store's answer

  // The (type, ids) pairs, made on the first step.
  std::vector<std::pair<py::object, py::object>> make_pairs() const {
    std::vector<std::pair<py::object, py::object>> made;
    py::dict stores = source.attr("_instruments_stores");
    if (!id_or_syms.is_none()) {
      py::dict id_map = source.attr("_ins_id_or_sym_type_map");
      // Group the ids by type, stably; the types in store order, ids without a type last (they
      // yield nothing).
      std::vector<py::object> order;
      for (auto item : stores) order.push_back(py::reinterpret_borrow<py::object>(item.first));
      std::vector<py::list> runs(order.size() + 1);
      std::vector<py::object> run_type(order.size() + 1, py::none());
      for (py::handle id : id_or_syms) {
        py::object t = id_map.attr("get")(id);
        std::size_t slot = order.size();
        if (!t.is_none()) {
          for (std::size_t i = 0; i < order.size(); ++i)
            if (compare(order[i], t, Py_EQ)) {
              slot = i;
              break;
            }
        }
        run_type[slot] = t;
        runs[slot].append(id);
      }
      for (std::size_t i = 0; i < runs.size(); ++i)
        if (py::len(runs[i]) > 0) made.emplace_back(run_type[i], runs[i]);
      return made;
    }
    py::object keys = stores.attr("keys")();
    py::object chosen = truthy(types) ? types : keys;
    for (py::handle t : chosen) made.emplace_back(py::reinterpret_borrow<py::object>(t), py::none());
    return made;
  }

  py::object step() {
    if (!started) {
      started = true;
      pairs = make_pairs();
    }
    while (true) {
      if (current) {
        if (py::object item = next_item(current)) return item;
        current = py::object();
      }
      if (next_pair >= pairs.size()) return py::object();
      // A copy: the calls below run Python code.
      const auto [type, ids] = pairs[next_pair++];
      if (type.is_none()) continue;
      py::dict stores = source.attr("_instruments_stores");
      if (!contains(stores, type)) continue;
      current = py::iter(stores[type].attr("get_instruments")(ids));
    }
  }

  // The next item, or a null object at the end.
  py::object next() {
    if (running) raise(PyExc_ValueError, py::str("generator already executing"));
    // Emptied by the collector: nothing more to give.
    if (finished || !source) return py::object();
    running = true;
    struct Done {
      bool& running;
      ~Done() { running = false; }
    } done{running};
    try {
      py::object item = step();
      if (!item) finished = true;
      return item;
    } catch (...) {
      finished = true;
      throw;
    }
  }

  // What the collector is shown and what it breaks.
  template <class F>
  void each_object(F&& visit) const {
    for (const py::object* o : {&source, &id_or_syms, &types, &current}) visit(*o);
    for (const auto& [type, ids] : pairs) {
      visit(type);
      visit(ids);
    }
  }
  // Everything moved out at once: a finalizer run by a release finds this iterator already empty
  // (no source: it ends).
  void clear() { release_held(*this); }
};

constexpr auto kGetInstruments = signature(arg("self"), arg_none("id_or_syms"), arg_none("types"));

py::object get_instruments(ArgsOf<kGetInstruments> a) {
  InstrumentIter it;
  it.source = borrow(a["self"]);
  it.id_or_syms = borrow(a["id_or_syms"]);
  it.types = borrow(a["types"]);
  return new_instance<InstrumentIter>(std::move(it));
}

// ---- status flags ------------------------------------------------------------------------------------

py::list all_false(Py_ssize_t n) {
  py::list out;
  for (Py_ssize_t i = 0; i < n; ++i) out.append(py::bool_(false));
  return out;
}

constexpr auto kCodeDates = signature(arg("self"), arg("market_code"), arg("dates"));

py::object is_st_stock(ArgsOf<kCodeDates> a) {
  py::handle market_code = a["market_code"], dates = a["dates"];
  const Py_ssize_t n = py::len(dates);
  py::object xr = a.g("xrdatac");
  if (n == 1) return list_of(xr.attr("_is_st_stock")(market_code, dates[py::int_(0)]));
  py::object df = xr.attr("is_st_stock")(market_code, dates[py::int_(0)], dates[py::int_(-1)]);
  if (none_or_empty(df)) return all_false(n);
  return df[market_code].attr("values");
}

py::object is_suspended(ArgsOf<kCodeDates> a) {
  py::handle market_code = a["market_code"], dates = a["dates"];
  py::object ins = a.g("Environment").attr("get_instance")().attr("get_instrument")(market_code);
  if (!is_text(ins.attr("type"), "stock")) return all_false(py::len(dates));
  py::object df = py::none();
  try {
    df = a.g("xrdatac").attr("is_suspended")(market_code, str_of(dates[py::int_(0)]),
                                             str_of(dates[py::int_(-1)]));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    df = py::none();
  }
  if (none_or_empty(df)) return all_false(py::len(dates));
  return df[market_code].attr("values");
}

// ---- corporate actions, yield curve, share transformation --------------------------------------------

// DateInt of a date-like value, times `scale`; a missing date (None, NaT, NaN) is 0. Reckoned in
// Python integers, as the year, month and day are: a value the array field cannot hold is refused by
// numpy as it is stored, never wrapped here. Those of real dates are reckoned directly.
py::object date_int_of(py::handle globals, py::handle v, long long scale = 1) {
  if (v.is_none() || truthy(global(globals, "pd").attr("isna")(v))) return py::int_(0);
  py::object year = to_int(v.attr("year")), month = to_int(v.attr("month")), day = to_int(v.attr("day"));
  const auto y = long_long_of(year), m = long_long_of(month), d = long_long_of(day);
  constexpr long long kPlain = 1000000;  // |fields| below this: |DateInt x scale| stays far within 64 bits
  if (y && m && d && std::llabs(*y) < kPlain && std::llabs(*m) < kPlain && std::llabs(*d) < kPlain)
    return py::int_((*y * 10000 + *m * 100 + *d) * scale);
  py::object date_int = year * py::int_(10000) + month * py::int_(100) + day;
  return scale == 1 ? date_int : date_int * py::int_(scale);
}

py::list date_ints(py::handle globals, py::handle values) {
  py::list out;
  for (py::handle v : values.attr("tolist")()) out.append(date_int_of(globals, v));
  return out;
}

constexpr auto kInstrument = signature(arg("self"), arg("instrument"));

py::object get_dividend(ArgsOf<kInstrument> a) {
  py::object df =
      a.g("xrdatac").attr("get_dividend")(a["instrument"].attr("market_code"), py::arg("adjusted") = false);
  if (none_or_empty(df)) return py::none();
  py::object now = a.g("datetime").attr("datetime").attr("now")();
  df = df[df.attr("index").attr("__le__")(now)];
  py::object np = a.g("np");
  py::list spec;
  for (const char* f : {"announcement_date", "book_closure_date", "ex_dividend_date", "payable_date"})
    spec.append(py::make_tuple(f, "<u4"));
  spec.append(py::make_tuple("dividend_cash_before_tax", np.attr("float64")));
  spec.append(py::make_tuple("round_lot", "<u4"));
  py::object arr = np.attr("empty")(py::make_tuple(py::len(df)), py::arg("dtype") = spec);
  arr[py::str("announcement_date")] = date_ints(a.globals(), df.attr("index"));
  for (const char* f : {"book_closure_date", "ex_dividend_date", "payable_date"})
    arr[py::str(f)] = date_ints(a.globals(), df[py::str(f)]);
  arr[py::str("dividend_cash_before_tax")] = df[py::str("dividend_cash_before_tax")].attr("values");
  arr[py::str("round_lot")] = df[py::str("round_lot")].attr("values");
  return arr;
}

constexpr auto kYieldCurve = signature(arg("self"), arg("start_date"), arg("end_date"), arg_none("tenor"));

py::object get_yield_curve(ArgsOf<kYieldCurve> a) {
  return a.g("xrdatac").attr("get_yield_curve")(a["start_date"], a["end_date"], a["tenor"]);
}

py::object get_split(ArgsOf<kInstrument> a) {
  py::object df = a.g("xrdatac").attr("get_split")(a["instrument"].attr("market_code"));
  if (none_or_empty(df)) return py::none();
  py::object np = a.g("np");
  py::list spec;
  spec.append(py::make_tuple("ex_date", np.attr("int64")));
  spec.append(py::make_tuple("split_factor", np.attr("float64")));
  py::object arr = np.attr("empty")(py::make_tuple(py::len(df)), py::arg("dtype") = spec);
  py::list columns = df.attr("columns").attr("tolist")();
  // The ex-dates come from the index, or from an ex_date column where the table keeps them there
  // (as dates, date texts or YYYYMMDD numbers).
  py::object dates = df.attr("index");
  if (contains(columns, py::str("ex_date")))
    dates = a.g("pd").attr("to_datetime")(df[py::str("ex_date")].attr("astype")(py::str("str")),
                                          py::arg("format") = "mixed");
  py::list ex;
  for (py::handle v : dates.attr("tolist")()) ex.append(date_int_of(a.globals(), v, 1000000));
  arr[py::str("ex_date")] = ex;
  if (contains(columns, py::str("split_coefficient_to")) || !contains(columns, py::str("split_factor")))
    arr[py::str("split_factor")] = df[py::str("split_coefficient_to")].attr("values").attr("__truediv__")(
        df[py::str("split_coefficient_from")].attr("values"));
  else
    arr[py::str("split_factor")] = df[py::str("split_factor")].attr("values");
  return arr;
}

constexpr auto kShareTransformation = signature(arg("self"), arg("market_code"));

py::object get_share_transformation(ArgsOf<kShareTransformation> a) {
  py::handle market_code = a["market_code"];
  auto no_api = [&] {
    a.g("system_log")
        .attr("debug")(py::str("xrdatac no api get_share_transformation for get {}").format(market_code));
    return py::none();
  };
  // The package may lack the function; an AttributeError of the call itself reads the same way.
  py::object fetch = get_optional(a.g("xrdatac"), "get_share_transformation");
  if (!fetch) return no_api();
  py::object df;
  try {
    df = fetch(market_code);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    Handling handling(e);
    return no_api();
  }
  if (none_or_empty(df)) return py::none();
  py::object loc = df.attr("loc");
  return py::make_tuple(loc[py::make_tuple(0, "successor")],
                        loc[py::make_tuple(0, "share_conversion_ratio")]);
}

// ---- futures ----------------------------------------------------------------------------------------

py::object commission_type(py::handle globals, py::handle value) {
  py::object types = global(globals, "COMMISSION_TYPE");
  return is_text(value, "by_money") ? types.attr("BY_MONEY") : types.attr("BY_VOLUME");
}

py::object get_commission_info(ArgsOf<kInstrument> a) {
  return a["self"].attr("_get_future_info")(a["instrument"], "speculation");
}

constexpr auto kFutureInfo = signature(arg("self"), arg("instrument"), arg("hedge_type"));

// The cached body of _get_future_info. A missing answer leaves the cache by the exception below, so
// that a failed or empty answer is asked again next time instead of standing for the whole run.
py::object future_info_body(ArgsOf<kFutureInfo> a) {
  py::object df = a.g("xrdatac").attr("future_commission_margin")(a["instrument"].attr("market_code"),
                                                                  py::arg("hedge_flag") = a["hedge_type"]);
  if (none_or_empty(df)) raise(a.g("_NoFutureInfo"));
  py::object row = df.attr("iloc")[py::int_(0)];
  py::dict info;
  info["close_commission_ratio"] = row[py::str("close_commission_ratio")];
  info["close_commission_today_ratio"] = row[py::str("close_commission_today_ratio")];
  info["open_commission_ratio"] = row[py::str("open_commission_ratio")];
  info["commission_type"] = commission_type(a.globals(), row[py::str("commission_type")]);
  info["short_margin_ratio"] = row[py::str("short_margin_ratio")];
  info["long_margin_ratio"] = row[py::str("long_margin_ratio")];
  return info;
}

// _get_future_info: the cached body, with a missing answer given as None. The cached function is
// held as a closure holds it.
py::object future_info(ArgsOf<kFutureInfo> a) {
  try {
    return a.captured(0)(a["self"], a["instrument"], a["hedge_type"]);
  } catch (py::error_already_set& e) {
    if (!e.matches(a.captured(1))) throw;
    return py::none();
  }
}

constexpr auto kInstrumentDt = signature(arg("self"), arg("instrument"), arg("dt"));

py::object get_futures_trading_parameters(ArgsOf<kInstrumentDt> a) {
  py::handle dt = a["dt"];
  py::object df = a.g("xrdatac").attr("futures").attr("get_trading_parameters")(
      a["instrument"].attr("market_code"), dt, dt);
  if (none_or_empty(df)) return py::none();
  py::object row = df.attr("iloc")[py::int_(0)];
  py::object close = row.attr("close_commission");
  py::object close_today = row.attr("close_commission_today");
  py::object type = commission_type(a.globals(), row.attr("commission_type"));
  py::object open = row.attr("open_commission");
  py::object long_margin = row.attr("long_margin_ratio");
  py::object short_margin = row.attr("short_margin_ratio");
  return a.g("FuturesTradingParameters")(
      py::arg("close_commission_ratio") = close, py::arg("close_commission_today_ratio") = close_today,
      py::arg("commission_type") = type, py::arg("open_commission_ratio") = open,
      py::arg("long_margin_ratio") = long_margin, py::arg("short_margin_ratio") = short_margin);
}

// ---- data range ----------------------------------------------------------------------------------------

constexpr auto kDataRange = signature(arg("self"), arg("frequency"));

py::object available_data_range(ArgsOf<kDataRange> a) {
  py::handle self = a["self"], frequency = a["frequency"];
  py::object dt_mod = a.g("datetime");
  py::object date = dt_mod.attr("date");
  py::object timedelta = dt_mod.attr("timedelta");
  py::object first = date(2005, 1, 4);
  py::object start =
      self.attr("get_previous_trading_date")(date.attr("today")()) - timedelta(py::arg("days") = 7);
  while (true) {
    py::object date_str = a.g("convert_dt_to_date_str");
    py::object start_text = date_str(start);
    py::object end_text = date_str(date.attr("today")());
    py::object df =
        a.g("xrdatac").attr("get_price")("000001.SH", start_text, end_text, py::arg("fields") = "close_price",
                                         py::arg("frequency") = frequency, py::arg("adjust_type") = "none",
                                         py::arg("expect_df") = true, py::arg("variety") = "index");
    // A table without rows has no last bar either: widen the window as for no answer.
    if (!none_or_empty(df)) {
      py::object index = df.attr("index");
      py::object last = index[py::int_(-1)];
      py::object orig_time = last;
      if (PyTuple_Check(last.ptr())) {
        py::list name_list = new_list(index.attr("names"));
        orig_time = contains(name_list, py::str("orig_time"))
                        ? py::object(last[name_list.attr("index")(py::str("orig_time"))])
                        : py::object(last[py::int_(-1)]);
      }
      // Minute bars carry their time as a date-time rather than a DateTimeInt. The type is the
      // standard one: the module's datetime global may be a stand-in clock.
      if (is_instance(orig_time, import_names("datetime", {"datetime"})[0]) ||
          is_instance(orig_time, a.g("np").attr("datetime64")))
        orig_time = a.g("convert_dt_to_int")(a.g("pd").attr("Timestamp")(orig_time));
      py::object last_day = a.g("convert_int_to_datetime")(orig_time).attr("date")();
      return py::make_tuple(first, last_day);
    }
    // Nothing is older than the first day of the range: the search ends there.
    py::object Timestamp = a.g("pd").attr("Timestamp");
    if (compare(Timestamp(start), Timestamp(first), Py_LE))
      raise(PyExc_RuntimeError,
            py::str("no {} bars of 000001.SH from 2005-01-04 to today").format(py::repr(frequency)));
    start = start - timedelta(py::arg("days") = 30);
    if (compare(Timestamp(start), Timestamp(first), Py_LT)) start = first;
  }
}

// Operations the source does not serve.
constexpr auto kTradingMinutesFor = signature(arg("self"), arg("instrument"), arg("trading_dt"));
constexpr auto kGetBar = signature(arg("self"), arg("instrument"), arg("dt"), arg("frequency"));
constexpr auto kCurrentSnapshot = signature(arg("self"), arg("instrument"), arg("frequency"), arg("dt"));
constexpr auto kSettlePrice = signature(arg("self"), arg("instrument"), arg("date"));

template <class A>
py::object unsupported(A) {
  raise(PyExc_NotImplementedError);
}

// ---- module functions ----------------------------------------------------------------------------------

constexpr auto kCode = signature(arg("market_code"));

py::object is_suspended_of(ArgsOf<kCode> a) {
  py::handle code = a["market_code"];
  return a.g("xrdatac").attr("is_suspended")(code)[code];
}

py::object get_tick_size(ArgsOf<kCode> a) {
  return a.g("xrdatac").attr("instruments")(a["market_code"]).attr("tick_size")();
}

py::object is_valid_order_book_ie(ArgsOf<kCode> a) {
  py::handle code = a["market_code"];
  if (!is_instance(code, a.g("string_types"))) return py::bool_(false);
  return py::bool_(truthy(code));
}

}  // namespace nimbra::remote_source

NIMBRA_MODULE(remote_source, m) {
  using namespace nimbra;
  namespace rs = nimbra::remote_source;
  py_dates::import_datetime_api();

  import_as(m, "datetime");
  import_from(m, "itertools", {"groupby"});
  import_as(m, "numpy", "np");
  import_as(m, "pandas", "pd");
  import_as(m, "valtrix.nimbra.datac", "xrdatac");
  import_from(m, "lru", {{"LRU", "lru_dict"}});
  import_from(m, "valtrix.nimbra.data.trading_dates_mixin", {"TradingDatesMixin"});
  import_from(m, "valtrix.nimbra.const", {"COMMISSION_TYPE"});
  import_from(m, "valtrix.nimbra.environment", {"Environment"});
  import_from(m, "valtrix.nimbra.core.events", {"EVENT"});
  import_from(m, "valtrix.nimbra.interface", {"AbstractDataSource"});
  import_from(m, "valtrix.nimbra.model.instrument", {"Instrument"});
  import_from(m, "valtrix.nimbra.utils.datetime_func",
              {"convert_dt_to_int", "convert_dt_to_date_str", "convert_int_to_datetime"});
  import_from(m, "valtrix.nimbra.utils.logger", {"system_log"});
  import_from(m, "valtrix.nimbra.utils.functools", {"lru_cache"});
  import_from(m, "valtrix.nimbra.const", {"TRADING_CALENDAR_TYPE"});
  import_from(m, "valtrix.nimbra.data.base_data_source.data_source", {"BaseDataSource"});
  import_from(m, "valtrix.nimbra.data.base_data_source.storages",
              {"InstrumentStore", "FuturesTradingParameters"});
  import_from(m, "six", {"string_types"});
  import_from(m, ".resample_helper", {"resample_bars"});

  // Classes with C++ state. The shelf holds maps of converted copies for a source. The instrument
  // sequence is a plain iterator that ends as a generator does: as a generator it would gain send,
  // throw and close and count as a Generator. Both hold Python objects (a cached table may refer back
  // to its source; a source may keep its own instrument iterator): the collector is shown them.
  cpp_class<rs::Shelf>(m, "_BarShelf");
  cpp_class<rs::InstrumentIter>(m, "_InstrumentIterator");

  publish<rs::kCode>(m, "_is_suspended", rs::is_suspended_of, nullptr, {.lru_cache = 128});
  publish<rs::kCode>(m, "_get_tick_size", rs::get_tick_size, nullptr, {.lru_cache = 256});
  publish<rs::kCode>(m, "_is_valid_order_book_ie", rs::is_valid_order_book_ie, nullptr);

  m.attr("_NoFutureInfo") = steal_or_throw(
      PyErr_NewException("valtrix.nimbra.mod.mod_quant_data.data_sources.remote_source._NoFutureInfo",
                         PyExc_Exception, nullptr));

  using rs::kInstrument;
  py::object cls = make_class(
      m, rs::kClass, py::make_tuple(m.attr("TradingDatesMixin"), m.attr("AbstractDataSource")),
      {
          method<rs::kSelf>("__init__", rs::init),
          method<rs::kSelf>("get_trading_calendars", rs::get_trading_calendars),
          method<rs::kGetInstruments>("get_instruments", rs::get_instruments),
          method<rs::kCodeDates>("is_st_stock", rs::is_st_stock),
          method<rs::kCodeDates>("is_suspended", rs::is_suspended),
          method<rs::kMinuteBarsOfDay>("_get_minute_bars_of_day", rs::get_minute_bars_of_day),
          method<rs::kPrepareFor>("_prepare_for", rs::prepare_for),
          method<kInstrument>("get_dividend", rs::get_dividend),
          method<rs::kYieldCurve>("get_yield_curve", rs::get_yield_curve),
          method<rs::kNTradingDaysBefore>("_n_trading_days_before", rs::n_trading_days_before),
          method<rs::kFetchDayBars>("_RemoteSource__get_day_bars", rs::fetch_day_bars),
          method<rs::kGetDayBars>("_get_day_bars", rs::get_day_bars),
          static_method<rs::kNdarrayFromDf>("_ndarray_from_df", rs::ndarray_from_df),
          method<rs::kHistoryDayBars>("_history_day_bars", rs::history_day_bars),
          method<rs::kHistoryBars>("history_bars", rs::history_bars),
          method<rs::kTradingMinutesFor>("get_trading_minutes_for",
                                         rs::unsupported<ArgsOf<rs::kTradingMinutesFor>>),
          method<rs::kGetBar>("get_bar", rs::unsupported<ArgsOf<rs::kGetBar>>),
          method<rs::kInstrumentDt>("get_last_price", rs::unsupported<ArgsOf<rs::kInstrumentDt>>),
          method<kInstrument>("get_commission_info", rs::get_commission_info),
          // Replaced below by the cached function.
          method<rs::kFutureInfo>("_get_future_info", rs::future_info_body),
          method<rs::kCurrentSnapshot>("current_snapshot", rs::unsupported<ArgsOf<rs::kCurrentSnapshot>>),
          method<rs::kSettlePrice>("get_settle_price", rs::unsupported<ArgsOf<rs::kSettlePrice>>),
          method<kInstrument>("get_split", rs::get_split),
          method<rs::kDataRange>("available_data_range", rs::available_data_range),
          method<rs::kShareTransformation>("get_share_transformation", rs::get_share_transformation,
                                           "获取获取转股信息\nxrdatac不支持此API时返回 None"),
          method<rs::kInstrumentDt>("get_futures_trading_parameters", rs::get_futures_trading_parameters),
      });

  // _get_future_info keeps its place in the class: the cached body, wrapped so that a missing answer
  // is None and is not cached.
  {
    py::object body = make_function<rs::kFutureInfo>(m, "_get_future_info", rs::future_info_body, nullptr,
                                                     "RemoteSource._get_future_info");
    py::object cached = m.attr("lru_cache")(128)(body);
    py::object outer =
        make_closure<rs::kFutureInfo>(m, "_get_future_info", py::make_tuple(cached, m.attr("_NoFutureInfo")),
                                      rs::future_info, nullptr, "RemoteSource._get_future_info");
    outer.attr("__wrapped__") = cached;
    outer.attr("cache_info") = cached.attr("cache_info");
    outer.attr("cache_clear") = cached.attr("cache_clear");
    cls.attr("_get_future_info") = outer;
  }

  // The module's own methods, for the fast paths' check that an instance still uses them.
  py::dict ns = cls.attr("__dict__");
  kept<rs::Own>([&] {
    return rs::Own{.history_day_bars = keep(ns[py::str("_history_day_bars")]),
                   .get_day_bars = keep(ns[py::str("_get_day_bars")]),
                   .ndarray_from_df = keep(cls.attr("_ndarray_from_df")),
                   .prepare_for = keep(ns[py::str("_prepare_for")]),
                   .minute_day = keep(ns[py::str("_get_minute_bars_of_day")]),
                   .converter = keep(m.attr("convert_dt_to_int"))};
  });
}
