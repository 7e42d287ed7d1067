// Three-level industry classification of securities under one classification source.
#include <array>
#include <utility>

#include "nimbra/module.hpp"
#include "nimbra/publish.hpp"
#include "nimbra/py_function.hpp"
#include "nimbra/py_ops.hpp"
#include "nimbra/service.hpp"

namespace nimbra::sector_class {

inline constexpr const char* kSources[] = {"10", "12", "13", "14"};
inline constexpr const char* kLevelError = "level must be in [0,1,2,3]";

// Reply columns and the result's names for them, in the result's order.
inline constexpr std::pair<const char*, const char*> kColumns[] = {
    {"market_code", "market_code"},
    {"industries_type", "source"},
    {"in_date", "in_date"},
    {"ind_code_l1", "first_industry_code"},
    {"ind_name_l1", "first_industry_name"},
    {"ind_code_l2", "second_industry_code"},
    {"ind_name_l2", "second_industry_name"},
    {"ind_code_l3", "third_industry_code"},
    {"ind_name_l3", "third_industry_name"},
};

// Columns kept for levels 1, 2 and 3, before market_code becomes the index.
inline constexpr std::array<const char*, 4> kLevelColumns[] = {
    {"market_code", "in_date", "first_industry_code", "first_industry_name"},
    {"market_code", "in_date", "second_industry_code", "second_industry_name"},
    {"market_code", "in_date", "third_industry_code", "third_industry_name"},
};

// `a == b`, the result itself (pybind11 offers only its truth)
inline py::object eq(py::handle a, py::handle b) {
  return steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
}

// The level (0 to 3) that `level` equals, or -1.
inline int level_of(py::handle level) {
  for (int n = 0; n <= 3; ++n)
    if (compare(level, py::int_(n), Py_EQ)) return n;
  return -1;
}

// A failed code raises; a reply without a table, or with an empty one, holds no classification and
// gives the empty table of the level's columns.
constexpr service::Policy kIndustryReply{.success = service::Success::ZlinkIsSuccessCode,
                                         .fail_text = "get_instrument_industry  fail.{}{}",
                                         .empty_is_nothing = true};

constexpr auto kGetInstrumentIndustry = signature(arg("order_book_ids"), arg("source", "14"), arg("level", 1),
                                                  arg_none("date"), arg("market", "cn"));

py::object get_instrument_industry(ArgsOf<kGetInstrumentIndustry> a) {
  py::object order_book_ids = a.g("ensure_list_of_string")(a["order_book_ids"]);
  py::object source = a.g("ensure_string_in")(a["source"], text_list(kSources), "source");
  // The day is checked but not sent: the service answers with every classification row it holds.
  a.g("ensure_date_or_today_int")(a["date"]);
  const int level = level_of(a["level"]);
  if (level < 0) raise(PyExc_ValueError, py::str(kLevelError));

  service::Reply r = service::ask(a, kIndustryReply, "industry", order_book_ids);
  const py::object source_int = to_int(source);
  py::list reply_columns, result_columns;
  for (const auto& [reply, result] : kColumns) {
    reply_columns.append(py::str(reply));
    result_columns.append(py::str(result));
  }
  py::object data = r ? r.data : a.g("pd").attr("DataFrame")(py::arg("columns") = reply_columns);

  py::dict as_int;
  as_int["in_date"] = borrow(builtin_type(PyLong_Type));
  py::object table = data[reply_columns].attr("astype")(as_int);
  table.attr("columns") = result_columns;
  table = table[eq(table[py::str("source")], source_int)];
  if (level > 0) table = table[text_list(kLevelColumns[level - 1])];
  return table.attr("set_index")("market_code");
}

}  // namespace nimbra::sector_class

NIMBRA_MODULE(sector_class, m) {
  using namespace nimbra;
  namespace sc = nimbra::sector_class;

  import_as(m, "datetime");
  import_as(m, "warnings");
  import_as(m, "pandas", "pd");
  import_as(m, "numpy", "np");
  import_as(m, "re");
  import_from(m, "..decorators", {"export_as_api"});
  import_from(m, "valtrix", {"zlink"});
  import_from(m, "..validators",
              {"ensure_list_of_string", "ensure_date_int", "ensure_date_range", "ensure_string",
               "ensure_string_in", "check_items_in_container", "ensure_date_or_today_int"});

  publish<sc::kGetInstrumentIndustry>(
      m, "get_instrument_industry", sc::get_instrument_industry,
      "获取证券在指定分类标准（source：\"10\"、\"12\"、\"13\"、\"14\"）下的行业分类；level 为 1、2、3 "
      "时取该级行业，为 0 时取全部三级。返回以 market_code 为索引的表。",
      {.export_api = true});
}
