// Futures branch of the data interface: the query functions and their retired names, the field tables
// of the futures data, the accumulation of futures adjustment factors and the dominant-contract run
// slicer. The query functions reach no data source here: they accept their arguments and return None.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nimbra/module.hpp"
#include "nimbra/publish.hpp"
#include "nimbra/py_coroutine.hpp"
#include "nimbra/py_function.hpp"
#include "nimbra/py_ops.hpp"

namespace nimbra::future {

// ---- accumulation of adjustment factors (plain C++) --------------------------------------------

// Running product (ratio methods) or sum (spread methods) of each group's factors in row order, with
// NaN factors left NaN and skipped by the running value, then, for "pre", every value taken relative
// to the group's last one. `order` lists the rows group by group; `bounds[g]..bounds[g+1]` is group g.
inline void accumulate(const double* factor, const std::vector<std::int64_t>& order,
                       const std::vector<std::int64_t>& bounds, bool ratio, bool pre, double* out) {
  const double fill = ratio ? 1.0 : 0.0;
  for (std::size_t g = 0; g + 1 < bounds.size(); ++g) {
    const std::int64_t lo = bounds[g], hi = bounds[g + 1];
    if (lo == hi) continue;
    double running = 0.0;
    for (std::int64_t k = lo; k < hi; ++k) {
      const double v = factor[order[std::size_t(k)]];
      const double x = std::isnan(v) ? fill : v;
      running = k == lo ? x : (ratio ? running * x : running + x);
      out[k] = std::isnan(v) ? v : running;
    }
    if (!pre) continue;
    const double last = out[hi - 1];
    for (std::int64_t k = lo; k < hi; ++k) out[k] = ratio ? out[k] / last : out[k] - last;
  }
}

// Rows ordered by group rank, table order kept within a group (a stable counting sort).
inline void group_order(const std::vector<std::int64_t>& rank_of_row, std::size_t ngroups,
                        std::vector<std::int64_t>& order, std::vector<std::int64_t>& bounds) {
  bounds.assign(ngroups + 1, 0);
  for (std::int64_t r : rank_of_row) ++bounds[std::size_t(r) + 1];
  for (std::size_t g = 0; g < ngroups; ++g) bounds[g + 1] += bounds[g];
  std::vector<std::int64_t> next(bounds.begin(), bounds.end() - 1);
  order.assign(rank_of_row.size(), 0);
  for (std::size_t i = 0; i < rank_of_row.size(); ++i)
    order[std::size_t(next[std::size_t(rank_of_row[i])]++)] = std::int64_t(i);
}

// ---- the dominant-contract run slicer ------------------------------------------------------------

// The contract identifiers of the current run, compared as a Python set compares them (identity,
// then equal hashes and ==). Short runs are scanned; longer ones get an open-addressing index.
class RunSet {
 public:
  RunSet() = default;
  RunSet(const RunSet&) = delete;
  RunSet& operator=(const RunSet&) = delete;
  ~RunSet() { drop(); }

  // Whether the set holds `key` (whose hash is `hash`). The entries cannot change while == runs: the
  // set belongs to one generator body, which refuses to be re-entered.
  bool contains(py::handle key, Py_hash_t hash) const {
    if (!indexed_) {
      for (const Entry& e : entries_)
        if (e.hash == hash && same(e.key, key)) return true;
      return false;
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t p = std::size_t(hash) & mask;; p = (p + 1) & mask) {
      const std::int32_t k = slots_[p];
      if (k < 0) return false;
      const Entry& e = entries_[std::size_t(k)];
      if (e.hash == hash && same(e.key, key)) return true;
    }
  }

  // Add a key known to be absent; the set takes the reference.
  void add(py::object key, Py_hash_t hash) {
    entries_.push_back(Entry{hash, key.ptr()});
    key.release();
    if (indexed_) {
      if (entries_.size() * 2 > slots_.size())
        rebuild(slots_.size() * 2);
      else
        place(entries_.size() - 1);
    } else if (entries_.size() > kLinear) {
      rebuild(kFirstIndex);
    }
  }

  // Empty the set; the keys are released after it is consistent again, since a release may run code.
  void clear() {
    std::vector<Entry> old;
    old.swap(entries_);
    indexed_ = false;
    for (Entry& e : old) Py_DECREF(e.key);
    if (entries_.capacity() < old.capacity()) {
      old.clear();
      entries_.swap(old);
    }
  }

  int traverse(visitproc visit, void* arg) const {
    for (const Entry& e : entries_) Py_VISIT(e.key);
    return 0;
  }

 private:
  // The keys are plain pointers, held by hand: the set is the slicer's cost.
  struct Entry {
    Py_hash_t hash;
    PyObject* key;
  };
  static constexpr std::size_t kLinear = 16;
  static constexpr std::size_t kFirstIndex = 128;

  static bool same(PyObject* stored, py::handle key) {
    if (stored == key.ptr()) return true;
    py::object held = py::reinterpret_borrow<py::object>(stored);  // held while == runs code
    const int r = PyObject_RichCompareBool(held.ptr(), key.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
  }

  void place(std::size_t k) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t p = std::size_t(entries_[k].hash) & mask;
    while (slots_[p] >= 0) p = (p + 1) & mask;
    slots_[p] = std::int32_t(k);
  }

  void rebuild(std::size_t size) {
    while (size < entries_.size() * 2) size *= 2;
    slots_.assign(size, -1);
    indexed_ = true;
    for (std::size_t k = 0; k < entries_.size(); ++k) place(k);
  }

  void drop() {
    std::vector<Entry> old;
    old.swap(entries_);
    for (Entry& e : old) Py_DECREF(e.key);
  }

  std::vector<Entry> entries_;
  std::vector<std::int32_t> slots_;
  bool indexed_ = false;
};

// slice(start, stop), with a negative start and an open stop as None.
inline py::object slice_of(Py_ssize_t start, Py_ssize_t stop, bool open_stop) {
  return py::slice(start < 0 ? std::nullopt : std::optional<py::ssize_t>(start),
                   open_stop ? std::nullopt : std::optional<py::ssize_t>(stop), std::nullopt);
}

// The first of the two values of the source's next element, unpacked as `uid, _ = item` does; a null
// object at the end. A list is walked as its iterator walks it, by position against its current
// length. A pair read in place gives its first value before any Python code can run, so the element
// itself need not be held.
inline py::object next_contract(py::handle src, Py_ssize_t& pos) {
  PyObject* s = src.ptr();
  PyObject* in_place = nullptr;  // the element, borrowed from the list or tuple
  if (PyList_CheckExact(s)) {
    if (pos >= PyList_GET_SIZE(s)) return py::object();
    in_place = PyList_GET_ITEM(s, pos++);
  } else if (PyTuple_CheckExact(s)) {
    if (pos >= PyTuple_GET_SIZE(s)) return py::object();
    in_place = PyTuple_GET_ITEM(s, pos++);
  }
  if (in_place != nullptr && PyTuple_CheckExact(in_place) && PyTuple_GET_SIZE(in_place) == 2)
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(in_place, 0));
  py::object item = in_place != nullptr ? py::reinterpret_borrow<py::object>(in_place) : next_item(src);
  if (!item) return py::object();
  return std::move(unpack<2>(item)[0]);
}

// The body of _slice_dominant_data's generator: it reads `data` only as the caller asks for slices.
inline coro::Coroutine dominant_runs(py::handle data) {
  py::object source;  // a list or tuple walked by position, or an iterator
  Py_ssize_t pos = 0;
  RunSet uids;
  py::object uid;  // the element's contract; held across the yield when it starts the next run
  co_await coro::show_to_collector([&](visitproc visit, void* arg) {
    Py_VISIT(source.ptr());
    Py_VISIT(uid.ptr());
    return uids.traverse(visit, arg);
  });
  source = PyList_CheckExact(data.ptr()) || PyTuple_CheckExact(data.ptr())
               ? py::reinterpret_borrow<py::object>(data)
               : py::object(py::iter(data));
  Py_ssize_t s = -1;  // start of the current run, -1 for None
  for (Py_ssize_t i = 0;; ++i) {
    uid = next_contract(source, pos);
    if (!uid) break;
    const Py_hash_t hash = PyObject_Hash(uid.ptr());
    if (hash == -1) throw py::error_already_set();
    if (uids.contains(uid, hash)) {
      uids.clear();
      py::object cut = slice_of(s, i, false);
      co_yield std::move(cut);  // a value sent in is ignored; an exception thrown in ends the body
      s = i;
    }
    uids.add(std::move(uid), hash);
  }
  uids.clear();
  source = py::object();
  py::object last = slice_of(s, 0, true);
  co_yield std::move(last);
  co_return py::none();
}

}  // namespace nimbra::future

namespace nimbra::future {

// ---- glue ------------------------------------------------------------------------------------------

constexpr auto kDominant = signature(arg("underlying_symbol"), arg_none("start_date"), arg_none("end_date"),
                                     arg("rule", 0), arg("rank", 1), arg("market", "cn"));
constexpr auto kRealContract = signature(arg("ob"), arg("market"));
constexpr auto kCommissionMargin =
    signature(arg_none("market_code"), arg_none("fields"), arg("hedge_flag", "speculation"));
constexpr auto kFutureMemberRank =
    signature(arg("market_code"), arg_none("trading_date"), arg("info_type", "volume"));
constexpr auto kMemberRank =
    signature(arg("obj"), arg_none("trading_date"), arg("rank_by", "volume"), varkw("kwargs"));
constexpr auto kBySymbols =
    signature(arg("underlying_symbols"), arg_none("start_date"), arg_none("end_date"), arg("market", "cn"));
constexpr auto kCurrentBasis = signature(arg("market_code"), arg("market", "cn"));
constexpr auto kBasis = signature(arg("market_code"), arg_none("start_date"), arg_none("end_date"),
                                  arg_none("fields"), arg("frequency", "1d"), arg("market", "cn"));
constexpr auto kFactorsDf = signature(arg("rule", 0), arg("market", "cn"));
constexpr auto kExFactor =
    signature(arg("underlying_symbols"), arg_none("start_date"), arg_none("end_date"),
              arg("adjust_method", "prev_close_spread"), arg("rule", 0), arg("market", "cn"));
constexpr auto kInternalExFactor =
    signature(arg("underlying_symbols"), arg("adjust_type"), arg("adjust_method"), arg("rule", 0));
constexpr auto kSlice = signature(arg("data"));
constexpr auto kDominantPrice = signature(
    arg("underlying_symbols"), arg_none("start_date"), arg_none("end_date"), arg("frequency", "1d"),
    arg_none("fields"), arg("adjust_type", "pre"), arg("adjust_method", "prev_close_spread"), arg("rule", 0));
constexpr auto kObIndex =
    signature(arg("market_code"), arg("start_date"), arg("end_date"),
              arg_made("names", [] { return py::object(text_list({"market_code", "trading_date"})); }));
constexpr auto kByCode = signature(arg("market_code"), arg_none("start_date"), arg_none("end_date"),
                                   arg_none("fields"), arg("market", "cn"));

// A retired name: warn against the caller's line through warnings as imported in the function (the
// import machinery at each call, never the module's global of that name), then hand every argument
// by position to the successor as it is bound in the module at the time of the call.
template <const auto& S>
py::object retired(ArgsOf<S> a, const char* message, const char* successor) {
  // No Python frame of ours: level 1 is the line that called the retired name.
  import_bound("warnings")
      .attr("warn")(py::str(message), py::arg("category") = py::handle(PyExc_DeprecationWarning),
                    py::arg("stacklevel") = 1);
  return a.g(successor)(*a.all());
}

py::object get_dominant(ArgsOf<kDominant> a) {
  py::handle symbol = a["underlying_symbol"];
  py::object string_types = a.g("six").attr("string_types");
  if (!is_instance(symbol, string_types))
    raise(PyExc_ValueError, py::str("invalid underlying_symbol: {}").format(symbol));
  return py::none();
}

constexpr auto kProcess = signature(arg("x"));

// The literal grouping, for tables the direct path does not take: one `_process` per call, reading
// this call's two flags, applied by pandas to each symbol's rows.
py::object accumulate_by_pandas(py::object frame, py::object pre, py::object ratio) {
  py::object process = make_closure<kProcess>(
      this_module(), "_process", py::make_tuple(pre, ratio),
      [](ArgsOf<kProcess> a) {
        py::handle pre = a.captured(0), ratio = a.captured(1);
        py::object x = py::reinterpret_borrow<py::object>(a["x"]);
        py::str cum("ex_cum_factor");
        if (truthy(ratio)) {
          x[cum] = x[py::str("ex_factor")].attr("cumprod")();
          if (truthy(pre)) x[cum] = x[cum] / x[cum].attr("iloc")[py::int_(-1)];
        } else {
          x[cum] = x[py::str("ex_factor")].attr("cumsum")();
          if (truthy(pre)) x[cum] = x[cum] - x[cum].attr("iloc")[py::int_(-1)];
        }
        return x.attr("set_index")("ex_date");
      },
      nullptr, "__internal_get_ex_factor.<locals>._process");
  // The grouping column stays out of the groups: only "ex_cum_factor" is kept, and pandas warns
  // about applying to it otherwise.
  py::object combined = frame.attr("groupby")("underlying_symbol", py::arg("as_index") = true)
                            .attr("apply")(process, py::arg("include_groups") = false);
  return combined[py::str("ex_cum_factor")];
}

// The direct path: a float64 column over a (underlying_symbol, ex_date) index whose symbols are all
// texts. Grouping, the running values and the result's index are made here; the values are those of
// the literal grouping bit for bit.
bool direct_path_fits(py::handle selected, py::handle series_type, py::handle multi_index_type) {
  if (!is_instance(selected, series_type)) return false;
  if (!py::str(selected.attr("dtype")).equal(py::str("float64"))) return false;
  py::object index = selected.attr("index");
  if (!is_instance(index, multi_index_type)) return false;
  py::list names(index.attr("names"));
  if (names.size() != 2 || !py::str("underlying_symbol").equal(names[0]) ||
      !py::str("ex_date").equal(names[1]))
    return false;
  if (py::len(selected) == 0) return false;
  py::object level = index.attr("levels")[py::int_(0)];
  for (py::handle v : level.attr("tolist")())
    if (!PyUnicode_CheckExact(v.ptr())) return false;
  return true;
}

py::object accumulate_direct(py::handle selected, py::handle series_type, bool ratio, bool pre) {
  const std::vector<py::object> np = import_names("numpy", {"argsort", "asarray", "ascontiguousarray"});
  const py::object &argsort = np[0], &asarray = np[1], &ascontiguousarray = np[2];
  py::object index = selected.attr("index");
  py::object level = index.attr("levels")[py::int_(0)];
  // Rank of each level entry among the level's texts in sorted order, as the grouping sorts keys.
  py::object level_rank = argsort(argsort(level.attr("to_numpy")(), py::arg("kind") = "stable"));
  py::array_t<std::int64_t> ranks = py::array_t<std::int64_t>::ensure(level_rank);
  py::array_t<std::int64_t> codes =
      py::array_t<std::int64_t>::ensure(asarray(index.attr("codes")[py::int_(0)], "int64"));
  py::array_t<double> values =
      py::array_t<double>::ensure(ascontiguousarray(selected.attr("to_numpy")(py::arg("dtype") = "float64")));
  if (!ranks || !codes || !values) throw py::error_already_set();
  const std::size_t n = std::size_t(values.size());
  const std::size_t nlevel = std::size_t(ranks.size());
  // Values and codes each read for their own length: a Series whose values and index differ in
  // length (a subclass's own to_numpy) is left to pandas.
  if (codes.ndim() != 1 || std::size_t(codes.shape(0)) != n) return py::object();
  std::vector<std::int64_t> rank_of_row(n);
  std::vector<bool> level_used(nlevel, false);
  {
    auto c = codes.unchecked<1>();
    auto r = ranks.unchecked<1>();
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t code = c(i);
      if (code < 0 || std::size_t(code) >= nlevel) return py::object();  // a missing symbol
      rank_of_row[i] = r(code);
      level_used[std::size_t(code)] = true;
    }
  }
  std::vector<std::int64_t> order, bounds;
  group_order(rank_of_row, nlevel, order, bounds);
  py::array_t<double> result{py::ssize_t(n)};
  accumulate(values.data(), order, bounds, ratio, pre, result.mutable_data());
  // The usual table is already grouped by symbol in sorted order with every symbol present: its
  // index is then the result's index as it stands, and rebuilding it would only cost time.
  bool same_order = std::find(level_used.begin(), level_used.end(), false) == level_used.end();
  for (std::size_t i = 0; same_order && i < n; ++i) same_order = order[i] == std::int64_t(i);
  py::object new_index;
  if (same_order) {
    new_index = index;
  } else {
    py::array_t<std::int64_t> take{py::ssize_t(n)};
    std::copy(order.begin(), order.end(), take.mutable_data());
    new_index = index.attr("take")(take).attr("remove_unused_levels")();
  }
  return series_type(result, py::arg("index") = new_index, py::arg("name") = "ex_cum_factor");
}

py::object internal_get_ex_factor(ArgsOf<kInternalExFactor> a) {
  py::handle adjust_method = a["adjust_method"];
  py::object table = a.g("_get_future_factors_df")(a["rule"]);
  const std::vector<py::object> pd = import_names("pandas", {"DataFrame", "Series", "MultiIndex"});
  const py::object &frame_type = pd[0], &series_type = pd[1], &multi_index_type = pd[2];
  py::handle symbols = a["underlying_symbols"];
  // table.loc[symbols][method]; for a plain table, a list of symbols and a text column name, the
  // same selection is made in one step without first copying every column of the chosen rows.
  const bool one_step = Py_TYPE(table.ptr()) == reinterpret_cast<PyTypeObject*>(frame_type.ptr()) &&
                        PyList_CheckExact(symbols.ptr()) && PyUnicode_CheckExact(adjust_method.ptr()) &&
                        truthy(table.attr("columns").attr("is_unique")) &&
                        contains(table.attr("columns"), adjust_method);
  py::object selected = one_step ? table.attr("loc")[py::make_tuple(symbols, adjust_method)]
                                 : table.attr("loc")[symbols][adjust_method];
  selected.attr("name") = "ex_factor";
  const bool direct = direct_path_fits(selected, series_type, multi_index_type);
  py::object frame = direct ? py::object() : selected.attr("reset_index")();
  py::object pre = steal_or_throw(PyObject_RichCompare(a["adjust_type"].ptr(), py::str("pre").ptr(), Py_EQ));
  py::object ratio = adjust_method.attr("endswith")("ratio");
  if (direct) {
    const bool is_ratio = truthy(ratio);
    const bool is_pre = truthy(pre);
    py::object r = accumulate_direct(selected, series_type, is_ratio, is_pre);
    if (r) return r;
    frame = selected.attr("reset_index")();
  }
  return accumulate_by_pandas(frame, pre, ratio);
}

}  // namespace nimbra::future

NIMBRA_MODULE(future, m) {
  using namespace nimbra;

  namespace fu = nimbra::future;
  import_as(m, "six");
  import_as(m, "datetime");
  import_as(m, "warnings");
  import_as(m, "bisect");
  import_as(m, "pandas", "pd");
  import_as(m, "numpy", "np");
  import_from(m, "dateutil.relativedelta", {"relativedelta"});

  // A stub binds its arguments, looks at none of them and returns None.
  auto stub = [](auto) { return py::none(); };

  publish<fu::kDominant>(
      m, "get_dominant_future",
      [](ArgsOf<fu::kDominant> a) {
        return fu::retired<fu::kDominant>(
            a, "'get_dominant_future' is deprecated, please use 'futures.get_dominant' instead",
            "get_dominant");
      },
      "已停用，请使用 futures.get_dominant。");
  publish<fu::kDominant>(
      m, "get_dominant", fu::get_dominant,
      "期货主力合约。underlying_symbol 须为字符串，否则抛出 ValueError；本系统不提供数据，返回 None。");
  publish<fu::kRealContract>(m, "current_real_contract", stub,
                             "代码对应的真实合约；本系统不提供数据，返回 None。");

  m.attr("_FIELDS") =
      text_list({"margin_type", "long_margin_ratio", "short_margin_ratio", "commission_type",
                 "open_commission_ratio", "close_commission_ratio", "close_commission_today_ratio"});

  publish<fu::kCommissionMargin>(
      m, "future_commission_margin",
      [](ArgsOf<fu::kCommissionMargin> a) {
        return fu::retired<fu::kCommissionMargin>(
            a, "'future_commission_margin' is deprecated, please use 'futures.get_commission_margin' instead",
            "get_commission_margin");
      },
      "已停用，请使用 futures.get_commission_margin。");
  publish<fu::kCommissionMargin>(
      m, "get_commission_margin", stub,
      "期货保证金和手续费。应返回的表列为 margin_type、long_margin_ratio、short_margin_ratio、"
      "commission_type、open_commission_ratio、close_commission_ratio、close_commission_today_ratio；"
      "hedge_flag 可为 speculation、hedge、arbitrage，仅提供 speculation。本系统不提供数据，返回 None。");
  publish<fu::kFutureMemberRank>(
      m, "get_future_member_rank",
      [](ArgsOf<fu::kFutureMemberRank> a) {
        return fu::retired<fu::kFutureMemberRank>(
            a, "'get_future_member_rank' is deprecated, please use 'futures.get_member_rank' instead",
            "get_member_rank");
      },
      "已停用，请使用 futures.get_member_rank。");
  publish<fu::kMemberRank>(m, "get_member_rank", stub,
                           "期货会员排名；其余关键字参数接受后忽略。本系统不提供数据，返回 None。");
  publish<fu::kBySymbols>(m, "get_warehouse_stocks", stub, "期货仓单；本系统不提供数据，返回 None。");
  publish<fu::kBySymbols>(m, "get_contract_multiplier", stub, "期货合约乘数；本系统不提供数据，返回 None。");
  publish<fu::kCurrentBasis>(m, "get_current_basis", stub, "股指期货实时基差；本系统不提供数据，返回 None。");

  py::list basis_1d = text_list({"open_price", "high_price", "low_price", "close_price", "index",
                                 "close_index", "basis", "basis_rate", "basis_annual_rate", "settlement",
                                 "settle_basis", "settle_basis_rate", "settle_basis_annual_rate"});
  py::dict valid_fields;
  valid_fields["1d"] = basis_1d;
  valid_fields["1m"] = basis_1d[py::slice(0, 9, 1)];
  valid_fields["tick"] =
      text_list({"index", "future_px", "index_px", "basis", "basis_rate", "basis_annual_rate"});
  m.attr("VALID_FIELDS_MAP") = valid_fields;
  py::dict price_fields;
  price_fields["1d"] = text_list({"close_price", "open_price", "high_price", "low_price", "settlement"});
  price_fields["1m"] = text_list({"close_price", "open_price", "high_price", "low_price"});
  price_fields["tick"] = text_list({"last_price"});
  m.attr("FUTURE_PRICE_FIELDS_MAP") = price_fields;

  publish<fu::kBasis>(m, "get_basis", stub, "股指期货基差；本系统不提供数据，返回 None。");

  m.attr("VALID_ADJUST_METHODS") =
      text_list({"prev_close_spread", "open_spread", "prev_close_ratio", "open_ratio"});

  publish<fu::kFactorsDf>(m, "_get_future_factors_df", stub,
                          "期货复权因子表的来源；本系统没有该表，返回 None。");
  publish<fu::kExFactor>(m, "get_ex_factor", stub, "期货主力合约复权因子；本系统不提供数据，返回 None。");
  publish<fu::kInternalExFactor>(
      m, "__internal_get_ex_factor", fu::internal_get_ex_factor,
      "按品种累计复权因子：ratio 方法连乘、spread 方法累加；adjust_type 为 pre 时以各品种最后一行为基准。"
      "返回以 (underlying_symbol, ex_date) 为索引、名为 ex_cum_factor 的 Series。");

  m.attr("DOMINANT_PRICE_ADJUST_FIELDS") = text_list({"open_price",  "high_price", "low_price",
                                                      "close_price", "last_price", "high_limited",
                                                      "low_limited", "settlement", "prev_settlement",
                                                      "prev_close",  "a1",         "a2",
                                                      "a3",          "a4",         "a5",
                                                      "b1",          "b2",         "b3",
                                                      "b4",          "b5"});
  py::dict dominant_fields;
  dominant_fields["tick"] = text_list({"trading_date",
                                       "open_price",
                                       "last_price",
                                       "high_price",
                                       "low_price",
                                       "prev_close",
                                       "volume",
                                       "total_turnover",
                                       "high_limited",
                                       "low_limited",
                                       "a1",
                                       "a2",
                                       "a3",
                                       "a4",
                                       "a5",
                                       "b1",
                                       "b2",
                                       "b3",
                                       "b4",
                                       "b5",
                                       "a1_v",
                                       "a2_v",
                                       "a3_v",
                                       "a4_v",
                                       "a5_v",
                                       "b1_v",
                                       "b2_v",
                                       "b3_v",
                                       "b4_v",
                                       "b5_v",
                                       "change_rate",
                                       "open_interest",
                                       "prev_settlement"});
  dominant_fields["d"] = text_list({"open_price", "close_price", "high_price", "low_price", "total_turnover",
                                    "volume", "prev_close", "settlement", "prev_settlement", "open_interest",
                                    "high_limited", "low_limited", "day_session_open"});
  dominant_fields["m"] = text_list({"trading_date", "open_price", "close_price", "high_price", "low_price",
                                    "total_turnover", "volume", "open_interest"});
  m.attr("DOMINANT_PRICE_FIELDS") = dominant_fields;

  publish<fu::kSlice>(
      m, "_slice_dominant_data",
      [](ArgsOf<fu::kSlice> a) {
        return coro::make_generator("_slice_dominant_data", "_slice_dominant_data", fu::dominant_runs,
                                    a["data"]);
      },
      "把 (合约, 值) 序列切成相邻的段，每段内合约不重复；逐个产出 slice，随调用方迭代才读取数据。");

  publish<fu::kDominantPrice>(m, "get_dominant_price", stub,
                              "期货主力连续合约行情；本系统不提供数据，返回 None。");

  publish<fu::kObIndex>(m, "get_ob_datetime_multi_index", stub,
                        "(market_code, trading_date) 多重索引；本系统不提供数据，返回 None。");

  m.attr("TRADING_PARAMETERS_FIELDS") = text_list(
      {"long_margin_ratio", "short_margin_ratio", "commission_type", "open_commission", "close_commission",
       "discount_rate", "close_commission_today", "non_member_limit_rate", "client_limit_rate",
       "non_member_limit", "client_limit", "min_order_quantity", "max_order_quantity", "min_margin_ratio"});
  publish<fu::kByCode>(
      m, "get_trading_parameters", stub,
      "期货交易参数。应返回以 (market_code, trading_date) 为索引的表，列包括 long_margin_ratio、"
      "short_margin_ratio、commission_type、open_commission、close_commission、close_commission_today 等；"
      "本系统不提供数据，返回 None。");
  publish<fu::kByCode>(m, "get_exchange_daily", stub, "期货交易所日线；本系统不提供数据，返回 None。");
}
