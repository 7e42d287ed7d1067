// Point-in-time financial field names: one list per statement or data group, and all of them.
// The names live in fin_catalog.lists beside this file; the build turns it into fin_catalog_lists.hpp.
#include <pybind11/pybind11.h>

#include <string_view>

#include "fin_catalog_lists.hpp"

namespace nimbra::fin_catalog {

namespace py = pybind11;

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

inline py::list list_of(const lists::NamedList& group) {
  py::list out(group.size);
  for (std::size_t i = 0; i < group.size; ++i) {
    PyObject* name = PyUnicode_InternFromString(group.items[i]);
    if (name == nullptr) throw py::error_already_set();
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), name);
  }
  return out;
}

}  // namespace nimbra::fin_catalog

PYBIND11_MODULE(fin_catalog, m) {
  using namespace nimbra;
  namespace py = pybind11;
  m.doc() = "时点财务数据字段表：各报表字段列表及其合并列表 FIELDS_LIST_EX。";
  for (const lists::NamedList& group : lists::kLists) m.attr(group.name) = fin_catalog::list_of(group);
  // A list of its own, read from the module globals just bound.
  py::list every;
  for (std::string_view name : fin_catalog::kAllFieldsOrder) {
    py::object group = m.attr(py::str(name.data(), name.size()));
    for (py::handle field : group) every.append(field);
  }
  m.attr("FIELDS_LIST_EX") = every;
}
