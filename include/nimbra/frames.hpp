// pandas table steps that the data functions share: the "no table or an empty one" test, tables
// sorted and indexed on (market_code, <date column>), and the narrowing of such a table when a caller
// passes expect_df=False. Every step makes a new table: replies are never changed in place.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <optional>

#include "nimbra/columns.hpp"
#include "nimbra/py_ops.hpp"

namespace nimbra::frames {

// `df is None or df.empty`
inline bool none_or_empty(py::handle df) {
  return df.is_none() || truthy(df.attr("empty"));
}

// ["market_code", <date_column>]
inline py::list code_date_keys(const char* date_column = "trade_date") {
  return list_of(py::str("market_code"), py::str(date_column));
}

// df.sort_values(keys).set_index(keys) with keys = ["market_code", <date_column>]: a new table.
inline py::object index_by_code_date(py::handle df, const char* date_column = "trade_date") {
  py::list keys = code_date_keys(date_column);
  return df.attr("sort_values")(keys).attr("set_index")(keys);
}

// A table indexed by (market_code, date) narrowed for expect_df=False without a panel: one code drops
// the code level (and one field gives that field's Series); several codes and one field give a
// table of that field with one column per code and unnamed axes; several of both call the module's
// `raise_for_no_panel`, which raises. `G` gives the module globals (Args or ArgsOf).
template <class G>
py::object narrow_expect_df(const G& g, py::object df, py::handle codes, py::handle fields) {
  const bool one_code = py::len(codes) == 1;
  const bool one_field = py::len(fields) == 1;
  if (!one_code && !one_field) g.g("raise_for_no_panel")();
  if (one_code) {
    df = df.attr("reset_index")(py::arg("level") = 0, py::arg("drop") = true);
    if (one_field) return df[fields[py::int_(0)]];
    return df;
  }
  df = df.attr("unstack")(0)[fields[py::int_(0)]];
  df.attr("index").attr("name") = py::none();
  df.attr("columns").attr("name") = py::none();
  return df;
}

// pd.to_datetime(column) for the service's day column, read natively when every value is an
// eight-digit "YYYYMMDD" text of a day that datetime64[ns] can hold (columns::compact_day_ns): a
// DatetimeIndex named as the column. nullopt for any other column (other dtypes, other texts, NaN),
// which the caller hands to pandas itself, so results and errors stay pandas' own.
inline std::optional<py::object> day_index_of_texts(py::handle pd, py::handle column) {
  if (!is_instance(column, pd.attr("Series"))) return std::nullopt;
  auto items = columns::array_items(column.attr("to_numpy")());
  if (!items) return std::nullopt;
  const py::ssize_t n = items->size;
  py::array_t<std::int64_t> out(n);
  std::int64_t* ns = out.mutable_data();
  for (py::ssize_t i = 0; i < n; ++i) {
    auto text = ascii_view((*items)[i]);
    auto day = text ? columns::compact_day_ns(*text) : std::nullopt;
    if (!day) return std::nullopt;
    ns[i] = *day;
  }
  return pd.attr("DatetimeIndex")(out.attr("view")("M8[ns]"), py::arg("name") = column.attr("name"));
}

}  // namespace nimbra::frames
