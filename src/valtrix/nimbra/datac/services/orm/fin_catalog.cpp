// Point-in-time financial field names: one list per statement or data group, and all of them.
// The names live in fin_catalog.lists beside this file; the build turns it into fin_catalog_lists.hpp.
#include <span>
#include <string_view>

#include "fin_catalog_lists.hpp"
#include "nimbra/module.hpp"
#include "nimbra/py_ops.hpp"

namespace nimbra::fin_catalog {

// The groups in the order the module binds them.
inline constexpr std::string_view kGroups[] = {
    "BALANCE_SHEET_FIELDS", "CASHFLOW_STATEMENT_FIELDS", "INCOME_STATEMENT_FIELDS",
    "TTM_FIELDS",           "MAINDATA_FIELDS",           "RND_EXPENDITURE_SHEET_FIELDS",
};

// FIELDS_LIST_EX joins the groups last defined first.
inline constexpr std::string_view kAllFieldsOrder[] = {
    "RND_EXPENDITURE_SHEET_FIELDS", "MAINDATA_FIELDS",           "TTM_FIELDS",
    "INCOME_STATEMENT_FIELDS",      "CASHFLOW_STATEMENT_FIELDS", "BALANCE_SHEET_FIELDS",
};

constexpr bool data_file_matches() {
  constexpr std::size_t n = sizeof(lists::kLists) / sizeof(lists::kLists[0]);
  if (n != sizeof(kGroups) / sizeof(kGroups[0])) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::string_view(lists::kLists[i].name) != kGroups[i]) return false;
  return true;
}
static_assert(data_file_matches(), "fin_catalog.lists must hold exactly the six groups, in order");

}  // namespace nimbra::fin_catalog

NIMBRA_MODULE(fin_catalog, m) {
  using namespace nimbra;
  m.doc() = "时点财务数据字段表：各报表字段列表及其合并列表 FIELDS_LIST_EX。";
  for (const lists::NamedList& group : lists::kLists)
    m.attr(group.name) = text_list(std::span(group.items, group.size));
  // A list of its own, read from the module globals just bound.
  py::list every;
  for (std::string_view name : fin_catalog::kAllFieldsOrder) {
    py::object group = m.attr(py::str(name.data(), name.size()));
    for (py::handle field : group) every.append(field);
  }
  m.attr("FIELDS_LIST_EX") = every;
}
