// Transaction costs of convertible bonds: no tax, a commission on the traded money with a minimum per
// trade or order, and nothing for converting bonds into stock.
#include "nimbra/module.hpp"
#include "nimbra/py_class.hpp"
#include "nimbra/py_ops.hpp"

namespace nimbra::transaction {

// `side == SIDE.CONVERT_STOCK`, with the enumeration read when the cost is asked for.
template <class A>
bool converts(const A& a, py::handle side) {
  return compare(side, a.g("SIDE").attr("CONVERT_STOCK"), Py_EQ);
}

constexpr auto kInit = signature(arg("self"), arg("commission_rate"), arg("min_commission"));

py::object init(ArgsOf<kInit> a) {
  a["self"].attr("_commission_rate") = a["commission_rate"];
  a["self"].attr("_min_commission") = a["min_commission"];
  return py::none();
}

constexpr auto kGetCommission = signature(arg("self"), arg("price"), arg("quantity"));

py::object get_commission(ArgsOf<kGetCommission> a) {
  py::handle self = a["self"];
  // price x quantity first, then the rate: the order fixes the floating-point rounding.
  py::object traded = a["price"] * a["quantity"];
  py::object commission = traded * py::object(self.attr("_commission_rate"));
  py::object minimum = self.attr("_min_commission");
  if (compare(minimum, commission, Py_GT)) return minimum;
  return commission;
}

constexpr auto kGetTradeTax = signature(arg("self"), arg("trade"));

py::object get_trade_tax(ArgsOf<kGetTradeTax>) {
  return py::int_(0);
}

constexpr auto kGetTradeCommission = signature(arg("self"), arg("trade"));

py::object get_trade_commission(ArgsOf<kGetTradeCommission> a) {
  py::handle self = a["self"], trade = a["trade"];
  if (converts(a, trade.attr("side"))) return py::int_(0);
  return self.attr("_get_commission")(trade.attr("last_price"), trade.attr("last_quantity"));
}

constexpr auto kGetOrderTransactionCost = signature(arg("self"), arg("order"));

py::object get_order_transaction_cost(ArgsOf<kGetOrderTransactionCost> a) {
  py::handle self = a["self"], order = a["order"];
  if (converts(a, order.attr("side"))) return py::int_(0);
  return self.attr("_get_commission")(order.attr("frozen_price"), order.attr("quantity"));
}

}  // namespace nimbra::transaction

NIMBRA_MODULE(transaction, m) {
  using namespace nimbra;
  import_from(m, "valtrix.nimbra.const", {"SIDE"});
  import_from(m, "valtrix.nimbra.interface", {"AbstractTransactionCostDecider"});
  namespace tx = nimbra::transaction;
  make_class(
      m, "ConvertibleTransactionDecider", py::make_tuple(m.attr("AbstractTransactionCostDecider")),
      {method<tx::kInit>("__init__", tx::init),
       method<tx::kGetCommission>("_get_commission", tx::get_commission),
       method<tx::kGetTradeTax>("get_trade_tax", tx::get_trade_tax),
       method<tx::kGetTradeCommission>("get_trade_commission", tx::get_trade_commission),
       method<tx::kGetOrderTransactionCost>("get_order_transaction_cost", tx::get_order_transaction_cost)},
      py::dict(),
      "\n    订单税费计算接口，通过实现次接口可以定义不同市场、不同合约的个性化税费计算逻辑。\n    ");
}
