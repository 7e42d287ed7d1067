// Performance reports and forecasts from the data service, the point-in-time query's entry point,
// and the tables of enterprise types, disclosure types, report fields and quarter ends.
#include <utility>

#include "nimbra/module.hpp"
#include "nimbra/publish.hpp"
#include "nimbra/py_function.hpp"
#include "nimbra/py_ops.hpp"
#include "nimbra/service.hpp"

namespace nimbra::financial {

// ---- tables --------------------------------------------------------------------------------------

struct Entry {
  // The key under which code_map stores the label in the Python dict; the tables use both
  // two-digit and six-digit codes.
  long long code;
  // Points at a string literal inside the table, so an entry owns nothing and the table can stay
  // constexpr; code_map copies the text into a Python str.
  const char* name;
};

// Published as ENTERPRISE_TYPE_MAP. The codes are not contiguous (13, 31, 33, ...), so callers
// must look labels up by key, never by position.
inline constexpr Entry kEnterpriseTypes[] = {
    {13, "business_bank"},
    {31, "securities_firms"},
    {33, "trust"},
    {35, "insurance_company"},
    {39, "other_financial_institution"},
    {99, "general_enterprise"},
};

// Disclosure types: the two-digit categories, then the sub-types of each family and group. Five
// labels (120211, 140103-140106) use the full-width colon and three (110109-110111) full-width
// parentheses, as the service spells them.
inline constexpr Entry kInfoTypes[] = {
    {10, "发行上市书"},
    {20, "定期报告"},
    {30, "业绩快报"},
    {50, "章程制度"},
    {70, "临时公告"},
    {90, "交易所通报"},
    {91, "交易所临时停(复)牌公告"},
    {99, "其他"},
    {110101, "定期报告:年度报告"},
    {110102, "定期报告:半年度报告"},
    {110103, "定期报告:第一季报"},
    {110104, "定期报告:第三季报"},
    {110105, "定期报告:审计报告"},
    {110106, "定期报告:第二季报"},
    {110107, "定期报告:第四季报"},
    {110108, "定期报告:第五季报"},
    {110109, "定期报告:第二季报（更正后）"},
    {110110, "定期报告:第四季报（更正后）"},
    {110111, "定期报告:第五季报（更正后）"},
    {110201, "定期报告:年度报告(关联方)"},
    {110202, "定期报告:半年度报告(关联方)"},
    {110203, "定期报告:第一季报(关联方)"},
    {110204, "定期报告:第三季报(关联方)"},
    {120101, "临时公告:审计报告(更正后)"},
    {120102, "临时公告:年度报告(更正后)"},
    {120103, "临时公告:半年度报告(更正后)"},
    {120104, "临时公告:第一季报(更正后)"},
    {120105, "临时公告:第三季报(更正后)"},
    {120106, "临时公告:公开转让说明书(更正后)"},
    {120107, "临时公告:业绩快报"},
    {120108, "临时公告:业绩快报(更正后)"},
    {120201, "临时公告:跟踪评级报告"},
    {120202, "临时公告:同业存单发行计划"},
    {120203, "临时公告:比较式财务报表"},
    {120204, "临时公告:关联方"},
    {120205, "临时公告:其他"},
    {120206, "临时公告:前期差错更正"},
    {120207, "临时公告:第一季度报告"},
    {120208, "临时公告:第二季度报告"},
    {120209, "临时公告:第三季度报告"},
    {120210, "临时公告:第四季度报告"},
    {120211, "临时公告：年度报告"},
    {130101, "发行上市书:募集说明书"},
    {130102, "发行上市书:招股说明书(申报稿)"},
    {130103, "发行上市书:招股意向书"},
    {130104, "发行上市书:上市公告书"},
    {130105, "发行上市书:审阅报告"},
    {130106, "发行上市书:招股说明书"},
    {130107, "发行上市书:公开转让说明书"},
    {130108, "发行上市书:发行公告"},
    {130109, "发行上市书:审计报告"},
    {130110, "发行上市书:关联方"},
    {130111, "发行上市书:其他"},
    {140101, "发行披露文件:第一季报"},
    {140102, "发行披露文件:半年度报告"},
    {140103, "发行披露文件：第三季报"},
    {140104, "发行披露文件：审计报告"},
    {140105, "发行披露文件：募集说明书"},
    {140106, "发行披露文件：跟踪评级报告"},
};

// The only field names performance_forecast accepts: it checks requested fields against the
// published copy, PERFORMANCE_FORECAST_FIELDS, so a name removed here is refused there.
inline constexpr const char* kPerformanceForecastFields[] = {
    "forecast_type",
    "forecast_description",
    "forecast_growth_rate_floor",
    "forecast_growth_rate_ceiling",
    "forecast_earning_floor",
    "forecast_earning_ceiling",
    "forecast_np_floor",
    "forecast_np_ceiling",
    "forecast_eps_floor",
    "forecast_eps_ceiling",
    "net_profit_yoy_const_forecast",
};

// Published unchanged as PERFORMANCE_FIELDS; no function in this file reads it back.
inline constexpr const char* kPerformanceFields[] = {
    "operating_revenue",
    "gross_profit",
    "operating_profit",
    "total_profit",
    "np_parent_owners",
    "net_profit_cut",
    "net_operate_cashflow",
    "total_assets",
    "se_parent_owners",
    "se_without_minority",
    "total_shares",
    "basic_eps",
    "eps_weighted",
    "eps_cut_epscut",
    "eps_cut_weighted",
    "roe",
    "roe_weighted",
    "roe_cut",
    "roe_cut_weighted",
    "net_operate_cashflow_per_share",
    "equity_per_share",
    "operating_revenue_yoy",
    "gross_profit_yoy",
    "operating_profit_yoy",
    "total_profit_yoy",
    "np_parent_minority_pany_yoy",
    "ne_t_minority_ty_yoy",
    "net_operate_cash_flow_yoy",
    "total_assets_to_opening",
    "se_without_minority_to_opening",
    "basic_eps_yoy",
    "eps_weighted_yoy",
    "eps_cut_yoy",
    "eps_cut_weighted_yoy",
    "roe_yoy",
    "roe_weighted_yoy",
    "roe_cut_yoy",
    "roe_cut_weighted_yoy",
    "net_operate_cash_flow_per_share_yoy",
    "net_asset_psto_opening",
};

// Quarter number -> (month, day) of its last day.
inline constexpr std::pair<int, int> kQuarterEnds[] = {{3, 31}, {6, 30}, {9, 30}, {12, 31}};

// N is deduced from the array reference, so the whole table is walked without a separate size. For
// example, kEnterpriseTypes gives N = 6 and a dict of six keys.
template <std::size_t N>
py::dict code_map(const Entry (&entries)[N]) {
  py::dict out;
  // The keys are Python ints, so a lookup must use 13, not "13". If a code appeared twice, the
  // later label would win, because dict assignment overwrites.
  for (const Entry& e : entries) out[py::int_(e.code)] = py::str(e.name);
  return out;
}

// ---- functions -----------------------------------------------------------------------------------

// The reports and forecasts are handed back as the service delivers them: the reply's code is not
// looked at, and its data (None included) is the result.
constexpr service::Policy kAsDelivered{.none_is_nothing = false};

constexpr auto kGetFinCatalog =
    signature(arg("order_book_ids"), arg("fields"), arg("start_quarter"), arg("end_quarter"),
              arg_none("date"), arg("statements", "latest"), arg("market", "cn"));

constexpr auto kCurrentPerformance =
    signature(arg("market_code"), arg("info_date", ""), arg_none("quarter"), arg("interval", "1q"),
              arg_none("fields"), arg("market", "cn"));

constexpr auto kPerformanceForecast =
    signature(arg("order_book_ids"), arg_none("info_date"), arg_none("end_date"), arg_none("fields"),
              arg("market", "cn"));

// Takes the full argument set so that the published signature still validates calls, but it
// queries nothing; the parameter is unnamed because no argument is read.
py::object get_fin_catalog(ArgsOf<kGetFinCatalog>) {
  return py::none();
}

// Sends the one code wrapped in a list and returns the reply's data under kAsDelivered, whatever
// code the reply carries.
py::object current_performance(ArgsOf<kCurrentPerformance> a) {
  // quarter, interval and market only name the request; the disclosure date and the field list go
  // to the service as they are.
  return service::ask(a, kAsDelivered, "current_performance", list_of(a["market_code"]),
                      py::arg("end_time") = a["info_date"], py::arg("fileds") = a["fields"])
      .data;
}

// The checks run only for their effect: their return values are dropped, and a failing check
// raises before the service is asked.
py::object performance_forecast(ArgsOf<kPerformanceForecast> a) {
  // Only one date is checked. When info_date is truthy, end_date is never looked at, even if it is
  // malformed.
  if (truthy(a["info_date"])) {
    a.g("ensure_date_int")(a["info_date"]);
  } else if (truthy(a["end_date"])) {
    a.g("ensure_date_int")(a["end_date"]);
  }
  // An empty or None field list skips both checks. Given fields="forecast_type",
  // ensure_list_of_string makes it a one-item list, and that item must appear in
  // PERFORMANCE_FORECAST_FIELDS.
  if (truthy(a["fields"])) {
    py::object fields = a.g("ensure_list_of_string")(a["fields"], "fields");
    a.g("check_items_in_container")(fields, a.g("PERFORMANCE_FORECAST_FIELDS"), "fields");
  }
  // Only the codes reach the service. The dates and fields, though checked, are not sent, so the
  // whole forecast set comes back.
  return service::ask(a, kAsDelivered, "fina_forecast", py::arg("market_code") = list_of(a["order_book_ids"]))
      .data;
}

}  // namespace nimbra::financial

NIMBRA_MODULE(financial, m) {
  using namespace nimbra;
  namespace fin = nimbra::financial;
  // One option set shared by the three published calls, so each of them is exported as an API
  // function in the same way.
  constexpr Decorators kExported{.export_api = true};

  import_as(m, "datetime");
  import_as(m, "pandas", "pd");
  import_as(m, "math");
  import_from(m, "valtrix", {"zlink"});
  import_from(m, "valtrix.nimbra.datac.services.orm.fin_catalog", {"FIELDS_LIST_EX"});
  import_from(m, "..validators",
              {"ensure_list_of_string", "ensure_string", "check_items_in_container", "ensure_date_int"});
  import_from(m, "..decorators", {"export_as_api"});

  // Built once at module load from the constexpr tables; changing a label means changing the C++
  // table, not a Python value.
  m.attr("ENTERPRISE_TYPE_MAP") = fin::code_map(fin::kEnterpriseTypes);
  m.attr("INFO_TYPE_MAP") = fin::code_map(fin::kInfoTypes);

  publish<fin::kGetFinCatalog>(
      m, "get_fin_catalog", fin::get_fin_catalog,
      "时点财务数据查询入口：接受证券、字段、起止报告季度、日期和报表版本（默认 \"latest\"），不查询数据，"
      "返回 None。",
      kExported);

  publish<fin::kCurrentPerformance>(m, "current_performance", fin::current_performance,
                                    "获取一只证券的业绩快报数据：info_date 为截止披露日期，fields "
                                    "为字段列表，原样交给数据服务；返回数据服务给出的表。",
                                    kExported);

  // performance_forecast looks this name up through the module at each call, so replacing the
  // module attribute changes which fields pass its check.
  m.attr("PERFORMANCE_FORECAST_FIELDS") = text_list(fin::kPerformanceForecastFields);

  publish<fin::kPerformanceForecast>(
      m, "performance_forecast", fin::performance_forecast,
      "获取证券的业绩预告：先校验日期（info_date 优先于 end_date）与字段（须在 "
      "PERFORMANCE_FORECAST_FIELDS 中），再取数据服务给出的全部预告。",
      kExported);

  m.attr("PERFORMANCE_FIELDS") = text_list(fin::kPerformanceFields);
  // Maps quarters 1 to 4 in table order: kQuarterEnds[0] becomes key 1 -> (3, 31), and the last
  // entry becomes key 4 -> (12, 31).
  py::dict quarters;
  int quarter = 1;
  // The post-increment uses the current number before advancing it, so the order of kQuarterEnds
  // alone decides which quarter each end date belongs to.
  for (const auto& [month, day] : fin::kQuarterEnds)
    quarters[py::int_(quarter++)] = py::make_tuple(month, day);
  // Each value is a Python (month, day) tuple, not a date, so callers supply the year themselves.
  m.attr("QUARTER_DATE_MAP") = quarters;
}
