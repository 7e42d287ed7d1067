// Transaction costs of convertible bonds: no tax, a commission on the traded money with a minimum per
// trade or order, and nothing for converting bonds into stock.
#include "nimbra/module.hpp"
#include "nimbra/py_class.hpp"
#include "nimbra/py_ops.hpp"

namespace nimbra::transaction {

inline py::object multiply(py::handle a, py::handle b) {
  PyObject* r = PyNumber_Multiply(a.ptr(), b.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// `side == SIDE.CONVERT_STOCK`, with the enumeration read when the cost is asked for.
inline bool converts(const Args& a, py::handle side) {
  return compare(side, a.g("SIDE").attr("CONVERT_STOCK"), Py_EQ);
}

py::object init(const Args& a) {
  a[0].attr("_commission_rate") = a[1];
  a[0].attr("_min_commission") = a[2];
  return py::none();
}

py::object get_commission(const Args& a) {
  py::handle self = a[0];
  // price x quantity first, then the rate: the order fixes the floating-point rounding.
  py::object commission = multiply(multiply(a[1], a[2]), self.attr("_commission_rate"));
  py::object minimum = self.attr("_min_commission");
  if (compare(minimum, commission, Py_GT)) return minimum;
  return commission;
}

py::object get_trade_tax(const Args&) {
  return py::int_(0);
}

py::object get_trade_commission(const Args& a) {
  py::handle self = a[0], trade = a[1];
  if (converts(a, trade.attr("side"))) return py::int_(0);
  return self.attr("_get_commission")(trade.attr("last_price"), trade.attr("last_quantity"));
}

py::object get_order_transaction_cost(const Args& a) {
  py::handle self = a[0], order = a[1];
  if (converts(a, order.attr("side"))) return py::int_(0);
  return self.attr("_get_commission")(order.attr("frozen_price"), order.attr("quantity"));
}

}  // namespace nimbra::transaction

PYBIND11_MODULE(transaction, m) {
  using namespace nimbra;
  import_from(m, "valtrix.nimbra.const", {"SIDE"});
  import_from(m, "valtrix.nimbra.interface", {"AbstractTransactionCostDecider"});
  make_class(
      m, "ConvertibleTransactionDecider", py::make_tuple(m.attr("AbstractTransactionCostDecider")),
      {Method{"__init__", {arg("self"), arg("commission_rate"), arg("min_commission")}, transaction::init},
       Method{"_get_commission", {arg("self"), arg("price"), arg("quantity")}, transaction::get_commission},
       Method{"get_trade_tax", {arg("self"), arg("trade")}, transaction::get_trade_tax},
       Method{"get_trade_commission", {arg("self"), arg("trade")}, transaction::get_trade_commission},
       Method{"get_order_transaction_cost",
              {arg("self"), arg("order")},
              transaction::get_order_transaction_cost}},
      py::dict(),
      "\n    订单税费计算接口，通过实现次接口可以定义不同市场、不同合约的个性化税费计算逻辑。\n    ");
}
