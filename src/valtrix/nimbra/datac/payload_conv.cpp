// Text converters of data-interface results: `xrdatah_serialize` lets a data function carry its own
// CSV rendering as `http_converter`; the http_conv_* functions render lists, trading hours,
// instruments, ticks, name/value mappings and index components.
//
// Hand-built texts quote a field only when it holds a comma, a double quote, CR or LF, so a value can
// never split a row; every other field is written exactly as its text.
#include <array>
#include <string>

#include "nimbra/module.hpp"
#include "nimbra/publish.hpp"
#include "nimbra/py_function.hpp"
#include "nimbra/py_ops.hpp"
#include "py_csv.hpp"

namespace nimbra::payload_conv {

// A list stays as it is; anything else becomes the only element of a new list.
py::list as_list(py::handle data) {
  if (PyList_Check(data.ptr())) return py::reinterpret_borrow<py::list>(data);
  py::list wrapped;
  wrapped.append(data);
  return wrapped;
}

// Records to table text: a DataFrame indexed by market_code, through to_csv.
py::object table_text(py::handle pd, const py::list& records) {
  py::object df = pd.attr("DataFrame")(records);
  df.attr("set_index")("market_code", py::arg("inplace") = true);
  return df.attr("to_csv")();
}

constexpr auto kXrdatahSerialize = signature(arg_none("f"), arg_none("converter"), varkw("kwargs"));

py::object xrdatah_serialize(ArgsOf<kXrdatahSerialize> a) {
  py::handle f = a["f"], converter = a["converter"];
  py::dict kwargs = py::reinterpret_borrow<py::dict>(a["kwargs"]);
  if (f.is_none())
    return a.g("partial")(a.g("xrdatah_serialize"), py::arg("converter") = converter, **kwargs);
  // The stored keywords must not change with the caller's mapping.
  py::dict stored = kwargs.attr("copy")();
  py::object bound = a.g("partial")(converter, **stored);
  f.attr("http_converter") = bound;
  return py::reinterpret_borrow<py::object>(f);
}

constexpr auto kListToCsv = signature(arg("data"), varkw("kwargs"));

py::object http_conv_list_to_csv(ArgsOf<kListToCsv> a) {
  py::list data = as_list(a["data"]);
  py::dict kwargs = py::reinterpret_borrow<py::dict>(a["kwargs"]);
  py::object name = py::str("Unknown");
  if (kwargs.contains("name")) name = kwargs["name"];
  // A name that is not text meets the line feed first, and fails there as text joining does.
  py::object head;
  if (!PyUnicode_Check(name.ptr())) {
    head = name + py::str("\n");
  }
  py::list lines;
  for_each_item(data, [&](py::handle item) { lines.append(pycsv::str_field(item)); });
  py::object body = pycsv::join_lines(lines);
  if (!head) return pycsv::with_head(pycsv::field(name.ptr()), body);
  return head + body;
}

constexpr auto kTradingHours = signature(arg("hours"));

py::object http_conv_trading_hours(ArgsOf<kTradingHours> a) {
  py::handle hours = a["hours"];
  py::str head("start_at,end_at");
  // Text is taken as the caller's ready-made body.
  if (PyUnicode_Check(hours.ptr())) return pycsv::with_head(head, borrow(hours));
  py::list lines;
  for_each_item(hours, [&](py::handle span) {
    auto [start, end] = unpack<2>(span);
    py::object first = pycsv::str_field(start);  // "{},{}" fills in the start first
    lines.append(pycsv::pair_row(first, pycsv::str_field(end)));
  });
  return pycsv::with_head(head, pycsv::join_lines(lines));
}

constexpr auto kInstruments = signature(arg("instruments"));

py::object http_conv_instruments(ArgsOf<kInstruments> a) {
  if (!truthy(a["instruments"])) return py::none();
  py::list records;
  for_each_item(as_list(a["instruments"]), [&](py::handle ins) { records.append(ins.attr("__dict__")); });
  return table_text(a.g("pd"), records);
}

struct Ladder {
  const char* attribute;
  const char* key_prefix;
};
// Expanded in this order: ask prices, ask volumes, bid prices, bid volumes.
constexpr std::array<Ladder, 4> kLadders = {
    {{"asks", "ask"}, {"ask_vols", "ask_vol"}, {"bids", "bid"}, {"bid_vols", "bid_vol"}}};

constexpr auto kTickToDict = signature(arg("t"));

py::object tick_to_dict(ArgsOf<kTickToDict> a) {
  py::handle tick = a["t"];
  py::object names = steal_or_throw(PyObject_Dir(tick.ptr()));  // dir(tick): pybind11 has no call for it
  py::dict out;
  for (py::handle name : names) {
    if (is_private_name(name)) continue;
    out[name] = tick.attr(name);
  }
  py::object iterable_abc = a.g("Iterable");
  for (const Ladder& ladder : kLadders) {
    py::str key(ladder.attribute);
    PyObject* found = PyDict_GetItemWithError(out.ptr(), key.ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (found == nullptr) raise(PyExc_KeyError, key);
    py::object levels = py::reinterpret_borrow<py::object>(found);
    if (PyDict_DelItem(out.ptr(), key.ptr()) < 0) throw py::error_already_set();
    if (!is_instance(levels, iterable_abc)) continue;
    std::size_t level = 0;
    for (py::handle v : py::iter(levels)) out[py::str(ladder.key_prefix + std::to_string(level++))] = v;
  }
  return out;
}

constexpr auto kTicks = signature(arg("ticks"));

py::object http_conv_ticks(ArgsOf<kTicks> a) {
  py::object flatten = a.g("tick_to_dict");
  py::list records;
  for_each_item(as_list(a["ticks"]), [&](py::handle tick) { records.append(flatten(tick)); });
  return table_text(a.g("pd"), records);
}

constexpr auto kDictToCsv = signature(arg("d"));

py::object http_conv_dict_to_csv(ArgsOf<kDictToCsv> a) {
  py::list lines;
  for (py::handle item : a["d"].attr("items")()) {
    auto [key, value] = unpack<2>(item);
    py::object first = pycsv::format_field(key);  // "{},{}" fills in the key first
    lines.append(pycsv::pair_row(first, pycsv::format_field(value)));
  }
  return pycsv::with_head(py::str("name,value"), pycsv::join_lines(lines));
}

constexpr auto kIndexCompoents = signature(arg("data"), varkw("kwargs"));

py::object http_conv_index_compoents(ArgsOf<kIndexCompoents> a) {
  py::handle data = a["data"];
  py::dict kwargs = py::reinterpret_borrow<py::dict>(a["kwargs"]);
  if (PyList_Check(data.ptr())) return a.g("http_conv_list_to_csv")(data, **kwargs);
  if (!PyDict_Check(data.ptr())) return str_of(data);
  py::list lines;
  lines.append(py::str("date,market_code"));
  for (py::handle item : data.attr("items")()) {
    auto [date, codes] = unpack<2>(item);
    // The date is formatted with each of its codes, so a day without codes is never formatted.
    for (py::handle code : py::iter(codes)) {
      py::object first = pycsv::format_field(date);  // "{},{}" fills in the date first
      lines.append(pycsv::pair_row(first, pycsv::format_field(code)));
    }
  }
  return pycsv::join_lines(lines);
}

}  // namespace nimbra::payload_conv

NIMBRA_MODULE(payload_conv, m) {
  using namespace nimbra;
  namespace pc = nimbra::payload_conv;
  import_from(m, "functools", {"partial"});
  import_from(m, "collections.abc", {"Iterable"});
  import_as(m, "pandas", "pd");

  publish<pc::kXrdatahSerialize>(m, "xrdatah_serialize", pc::xrdatah_serialize,
                                 "给数据函数挂上文本转换器 http_converter。\n\n"
                                 "不带 f 调用时返回装饰器；带 f 调用时设置 f.http_converter 并原样返回 f。");
  publish<pc::kListToCsv>(m, "http_conv_list_to_csv", pc::http_conv_list_to_csv,
                          "把列表转换为单列 CSV 文本，列名取关键字 name，缺省为 Unknown。");
  publish<pc::kTradingHours>(m, "http_conv_trading_hours", pc::http_conv_trading_hours,
                             "把交易时段 (start, end) 列表转换为 CSV 文本。");
  publish<pc::kInstruments>(m, "http_conv_instruments", pc::http_conv_instruments,
                            "把合约对象转换为以 market_code 为索引的 CSV 文本；为空时返回 None。");
  publish<pc::kTickToDict>(m, "tick_to_dict", pc::tick_to_dict,
                           "把 tick 对象的公开属性展开为字典，五档行情按档位拆开。");
  publish<pc::kTicks>(m, "http_conv_ticks", pc::http_conv_ticks,
                      "把 tick 对象转换为以 market_code 为索引的 CSV 文本。");
  publish<pc::kDictToCsv>(m, "http_conv_dict_to_csv", pc::http_conv_dict_to_csv,
                          "把映射转换为 name,value 两列的 CSV 文本。");
  publish<pc::kIndexCompoents>(m, "http_conv_index_compoents", pc::http_conv_index_compoents,
                               "把指数成分（列表或 日期 -> 代码列表 的映射）转换为 CSV 文本。");
}
