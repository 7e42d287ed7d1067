// Live-trading bridge: the gateway strategy whose callbacks become engine events on one process-wide
// ring buffer, with per-security tick and bar histories and the trading-day timers.
//
// Every callback reads the gateway's attributes, the module's globals and the engine's classes through
// the interpreter's ordinary lookups, at each call, in the order the Python statement would: values
// that a statement reads one after another are read into locals first, since C++ leaves the order of
// function arguments open.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <span>
#include <stdexcept>
#include <utility>

#include "nimbra/module.hpp"
#include "nimbra/publish.hpp"
#include "nimbra/py_call.hpp"
#include "nimbra/py_class.hpp"
#include "nimbra/py_ops.hpp"

namespace nimbra::live_bridge {

// Interned names: module globals, attributes of the gateway's objects, enumeration members,
// methods and dict keys.
#define LB_NAMES(X)                                                                                     \
  X(Environment), X(EVENT), X(Event), X(TickObject), X(Trade), X(L2Order), X(L2Transaction),            \
      X(convert_int_to_whole_date), X(convert_int_to_datetime), X(get_exchane_from_relo_mdtype),        \
      X(get_relo_tdtype), X(get_side_from_relo_l2_order), X(get_order_type_from_relo_l2_order),         \
      X(get_trade_type_from_relo), X(get_l2order_type_from_relo), X(system_log), X(user_system_log),    \
      X(AlgoParentOrder), X(AlgoChildOrder), X(AlgoChildTrade), X(ORDER_STATUS), X(POSITION_DIRECTION), \
      X(SIDE), X(Asset), X(Position), X(np), X(deque), X(copy), X(datetime), X(time), X(timedelta),     \
      X(MDType), X(MarketType), X(SubscribeDataType), X(AlgoType), X(OrderStatusType), X(relo_params),  \
      X(event_queue), X(history_bar), X(history_tick), X(orders_dict), X(algo_parent_orders),           \
      X(algo_child_orders), X(algo_child_trades), X(chr), X(ReloStrategy), X(super), X(len)
// Attribute names read from the gateway's records: snapshots, level-2 orders and trades, bars,
// login, asset, position and order reports, and algorithmic answers. Each X(name) becomes a Names
// field holding the interned text of the same spelling.
#define LB_ATTRS(X)                                                                                         \
  X(orig_time), X(security_id), X(market_type), X(open_price), X(close_price), X(high_price), X(low_price), \
      X(total_value_trade), X(total_volume_trade), X(pre_close_price), X(ask_volume), X(ask_price),         \
      X(bid_volume), X(bid_price), X(high_limited), X(last_price), X(low_limited), X(open_interest),        \
      X(prev_settlement), X(iopv), X(trading_phase_code), X(order_time), X(side), X(biz_index),             \
      X(order_price), X(order_volume), X(order_type), X(orig_order_no), X(trade_time), X(bid_appl_seq_num), \
      X(offer_appl_seq_num), X(trade_price), X(trade_volume), X(value_trade), X(trade_type), X(end_time),   \
      X(open), X(close), X(high), X(low), X(amount), X(volume), X(prev_close), X(fund_account_id),          \
      X(error_code), X(client_seq_id), X(error_msg), X(leaves_value), X(available_t1), X(frozen_all),       \
      X(market_value), X(total_asset), X(init_leaves_value), X(market_id), X(init_qty), X(leaves_qty),      \
      X(available_qty), X(cost_price), X(profit_loss), X(client_order_id), X(order_status), X(order_qty),   \
      X(trade_qty), X(total_trade_value), X(last_match_qty), X(last_match_price), X(counter_order_id),      \
      X(frozen_trade_value), X(trader_id), X(sys_quote_id), X(control_type)
// Enumeration members, read through EVENT, ORDER_STATUS, POSITION_DIRECTION, SIDE, MDType,
// MarketType, SubscribeDataType, AlgoType, OrderStatusType and AlgoControlType, always as
// attribute lookups at call time.
#define LB_MEMBERS(X)                                                                                      \
  X(BEFORE_TRADING), X(OPEN_AUCTION), X(AFTER_TRADING), X(BAR), X(TICK), X(L2_ORDER), X(L2_TRANSACTION),   \
      X(LOGIN), X(QUERY_ACCOUNT), X(QUERY_POSITION), X(ORDER_CREATION_PASS), X(TRADE),                     \
      X(ORDER_CANCELLATION_PASS), X(ORDER_PENDING_CANCEL), X(ORDER_UNSOLICITED_UPDATE),                    \
      X(ORDER_CANCELLATION_REJECT), X(ALGO_LOGIN), X(PARENT_ORDER_CREATE), X(PARENT_ORDER_CANCEL),         \
      X(PARENT_ORDER_PAUSE), X(PARENT_ORDER_RESUME), X(PARENT_ORDER_UPDATE), X(CHILD_ORDER_UPDATE),        \
      X(CHILD_ORDER_TRADE), X(ACTIVE), X(PARTIALLY_FILLED), X(FILLED), X(CANCELLED), X(REJECTED), X(LONG), \
      X(BUY), X(SELL), X(ReMD), X(AMD), X(SZSE), X(Bar), X(ATX), X(UnSend), X(Sended), X(PartiallyFilled), \
      X(Filled), X(PartiallyFilledPartiallyCancelled), X(WaitCancelled), X(PartiallyFilledWaitCancelled),  \
      X(Cancelled), X(Reject), X(Pause), X(Resume)
// Names of methods called on objects, attributes set on the strategy instance (logged_in,
// order_num, bar_cnt, current_trade_dt, first_dt) and keys of the tick, bar and position-state
// dicts (total_turnover, asks, bids, quantity, daily_pnl and others).
#define LB_METHODS(X)                                                                                        \
  X(append), X(clear), X(get_instance), X(data_proxy), X(instruments), X(get_universe), X(get_account),      \
      X(info), X(warning), X(items), X(split), X(upper), X(add_md_broker), X(set_order_way),                 \
      X(add_td_broker), X(add_algo_broker), X(subscribe), X(add_timer_interval), X(context), X(config),      \
      X(base), X(md_type), X(order_way), X(accounts), X(algo_account), X(trading_calendar), X(set_timer),    \
      X(create_time_listener), X(send_day_event), X(send_before_trading_event), X(send_open_auction_event),  \
      X(send_after_trading_event), X(now), X(date), X(combine), X(total_seconds), X(replace), X(datetime64), \
      X(deepcopy), X(from_relo), X(set_state), X(set_frozen_cash), X(mark_rejected), X(logged_in),           \
      X(order_num), X(bar_cnt), X(current_trade_dt), X(first_dt), X(market_code), X(status),                 \
      X(secondary_order_id), X(order_id), X(position_effect), X(price), X(avg_price), X(filled_quantity),    \
      X(unfilled_quantity), X(total_turnover), X(ask_vols), X(asks), X(bid_vols), X(bids), X(quantity),      \
      X(daily_pnl)

// Interned texts and constants shared by every function of this module. Each entry of the four
// lists becomes a handle member here, so a name may sit in only one list: a second member of the
// same name would not compile. Fields such as volume or last_price serve as record attributes and
// as dict keys at once. The two record templates are filled in the constructor, after all of these
// exist.
struct Names {
// Expands each list entry to "name = kept_name("name")", so each declaration below makes one
// handle per entry, each with its own default initializer.
#define LB_FIELD(n) n = kept_name(#n)
  py::handle LB_NAMES(LB_FIELD);
  py::handle LB_ATTRS(LB_FIELD);
  py::handle LB_MEMBERS(LB_FIELD);
  py::handle LB_METHODS(LB_FIELD);
#undef LB_FIELD
  // The dunder names get their own fields because identifiers with a double underscore are
  // reserved in C++.
  py::handle init = kept_name("__init__"), from_create = kept_name("__from_create__");
  // Keyword-name tuples for vectorcall. The values given to Pending::post end with one value per
  // name, in this order: for example post({dt, dt}, kw_day) passes calendar_dt=dt and
  // trading_dt=dt.
  py::handle kw_day = keep(kwnames({"calendar_dt", "trading_dt"}));
  py::handle kw_tick = keep(kwnames({"calendar_dt", "trading_dt", "tick"}));
  py::handle kw_l2_order = keep(kwnames({"calendar_dt", "trading_dt", "l2_order"}));
  py::handle kw_l2_transaction = keep(kwnames({"calendar_dt", "trading_dt", "l2_transaction"}));
  py::handle kw_login = keep(kwnames({"rid", "account_id", "code", "msg"}));
  // Same names as kw_login, kept as a separate handle for the failed account query.
  py::handle kw_account_fail = keep(kwnames({"rid", "account_id", "code", "msg"}));
  py::handle kw_account_ok = keep(kwnames({"rid", "account_id", "asset"}));
  py::handle kw_position_fail = keep(kwnames({"rid", "code", "msg"}));
  py::handle kw_positions = keep(kwnames({"rid", "positions"}));
  py::handle kw_order = keep(kwnames({"account", "order"}));
  py::handle kw_trade = keep(kwnames({"account", "trade", "order"}));
  // Keywords of Trade.__from_create__ in trade_of: seven values, all passed as keywords, with
  // frozen_price taking the engine order's price.
  py::handle kw_trade_create = keep(
      kwnames({"order_id", "price", "amount", "side", "position_effect", "market_code", "frozen_price"}));
  py::handle kw_algo_login = keep(kwnames({"req_id", "algo_account", "code", "msg"}));
  py::handle kw_parent_create = keep(kwnames({"req_id", "parent_order_id", "code", "msg"}));
  py::handle kw_parent_answer = keep(kwnames({"parent_order_id", "code", "msg"}));
  py::handle kw_parent_update = keep(kwnames({"algo_parent_order"}));
  py::handle kw_child_update = keep(kwnames({"algo_child_order"}));
  py::handle kw_child_trade = keep(kwnames({"algo_child_trade"}));
  // maxlen for the bounded tick history: add_to_history passes sixty with it.
  py::handle kw_maxlen = keep(kwnames({"maxlen"}));
  // Keywords of datetime.replace in set_timer, which passes 8, 0, 0, 0 to get eight o'clock.
  py::handle kw_replace = keep(kwnames({"hour", "minute", "second", "microsecond"}));
  py::handle kw_days = keep(kwnames({"days"}));
  // Keywords for the RingBuffer that holds the event queue: capacity and dtype.
  py::handle kw_ringbuffer = keep(kwnames({"capacity", "dtype"}));
  // Integer constants made once: nano turns seconds into nanoseconds, ns_3s and ns_20s are the
  // fallback delays when a day's time is already past, thousand is the divisor on the slow path of
  // per_thousand.
  py::handle zero = keep(py::int_(0)), one = keep(py::int_(1)), eight = keep(py::int_(8)),
             sixty = keep(py::int_(60)), minus_one = keep(py::int_(-1)), thousand = keep(py::int_(1000)),
             nano = keep(py::int_(1000000000)), ns_3s = keep(py::int_(3000000000LL)),
             ns_20s = keep(py::int_(20000000000LL));
  // Text constants: "." joins security id and exchange, "_" splits account strings and joins
  // reject reasons, "" starts every concatenation, "today" and "D" build numpy's date, and the
  // relo_* texts are keys of relo_params.
  py::handle dot = kept_name("."), underscore = kept_name("_"), empty = kept_name(""),
             today = kept_name("today"), day_unit = kept_name("D"), text_remd = kept_name("ReMD"),
             text_atx = kept_name("ATX"), period_1m = kept_name("1m"), relo_md = kept_name("relo_md"),
             relo_td = kept_name("relo_td"), relo_context = kept_name("relo_context");
  // Each callback's record dict starts as a copy of one of these (its keys in order, values None):
  // a copy takes the finished key table at once, where inserting key by key would grow it twice.
  py::handle tick_template, bar_template;
  // The builtin len as the interpreter had it when the module first needed it: a `len` that differs
  // from this one (a module global, a replaced builtin) is called instead of the direct size.
  py::handle builtin_len = keep(builtin("len"));
  // collections.deque and its own append, a method descriptor taking (deque, item).
  py::handle deque_type = keep(import_names("collections", {"deque"})[0]);
  // The deque type's own append, taken from its __dict__ as an unbound descriptor; append_to calls
  // it with (deque, item) for exact deques.
  py::handle deque_append = keep(deque_type.attr("__dict__")["append"]);

  // Defined after kTickFields and kBarFields, since it builds the record templates from those
  // tables.
  Names();
};

// Every caller gets the Names held by kept; the lambda builds one when kept asks for it.
const Names& names() {
  return kept<Names>([] { return Names(); });
}

using Name = py::handle Names::*;

// The tick dict's keys, in their order, and the snapshot attribute each is read from.
constexpr std::pair<Name, Name> kTickFields[] = {
    {&Names::open_price, &Names::open_price},
    {&Names::close_price, &Names::close_price},
    {&Names::high_price, &Names::high_price},
    {&Names::low_price, &Names::low_price},
    {&Names::total_turnover, &Names::total_value_trade},
    {&Names::volume, &Names::total_volume_trade},
    {&Names::prev_close, &Names::pre_close_price},
    {&Names::ask_vols, &Names::ask_volume},
    {&Names::asks, &Names::ask_price},
    {&Names::bid_vols, &Names::bid_volume},
    {&Names::bids, &Names::bid_price},
    {&Names::high_limited, &Names::high_limited},
    {&Names::last_price, &Names::last_price},
    {&Names::low_limited, &Names::low_limited},
    {&Names::open_interest, &Names::open_interest},
    {&Names::prev_settlement, &Names::prev_settlement},
    {&Names::iopv, &Names::iopv},
    {&Names::trading_phase_code, &Names::trading_phase_code},
};

// The bar dict's keys after "market_code" and "orig_time", and the bar attribute of each.
constexpr std::pair<Name, Name> kBarFields[] = {
    {&Names::open_price, &Names::open},       {&Names::close_price, &Names::close},
    {&Names::high_price, &Names::high},       {&Names::low_price, &Names::low},
    {&Names::total_turnover, &Names::amount}, {&Names::volume, &Names::volume},
    {&Names::prev_close, &Names::prev_close},
};

// Builds both record templates. The member initializers above have already run, so this->*key
// reads finished handles. The tick keys run market_code, datetime, then the kTickFields keys; the
// bar keys run market_code, orig_time, then the kBarFields keys. This order is the order a reader
// of the dicts sees.
Names::Names() {
  py::dict tick, bar;
  tick[market_code] = py::none();
  tick[datetime] = py::none();
  // The attribute half of each pair is unused here; only the key decides the dict's layout.
  for (const auto& [key, attr] : kTickFields) tick[this->*key] = py::none();
  bar[market_code] = py::none();
  bar[orig_time] = py::none();
  for (const auto& [key, attr] : kBarFields) bar[this->*key] = py::none();
  // The finished dicts are kept for the process, each callback copying one.
  tick_template = keep(std::move(tick));
  bar_template = keep(std::move(bar));
}

// A new dict with the keys of `tmpl`, in its order, for the caller to fill.
inline py::object dict_from(py::handle tmpl) {
  // PyDict_Copy keeps the template's insertion order. A later dict_set on a key already present
  // replaces its value in place, so the filled dict keeps the template's key order whatever order
  // the values arrive in.
  return steal_or_throw(PyDict_Copy(tmpl.ptr()));
}

// The state a position receives, key and position-record attribute, in order.
constexpr std::pair<Name, Name> kPositionState[] = {
    {&Names::quantity, &Names::leaves_qty},       {&Names::available_qty, &Names::available_qty},
    {&Names::avg_price, &Names::cost_price},      {&Names::last_price, &Names::last_price},
    {&Names::market_value, &Names::market_value}, {&Names::daily_pnl, &Names::profit_loss},
};

// The order report's log line: each literal followed by the value of one attribute.
constexpr std::pair<const char*, Name> kOrderLog[] = {
    {"on_order:", &Names::client_order_id},
    {", symbol: ", &Names::security_id},
    {", price:", &Names::order_price},
    {", status:", &Names::order_status},
    {", order_qty:", &Names::order_qty},
    {", trade_qty:", &Names::trade_qty},
    {", total_trade_value: ", &Names::total_trade_value},
    {", error_msg:", &Names::error_msg},
    {", last_match_qty: ", &Names::last_match_qty},
};

// ---- small pieces of the interpreter's semantics ------------------------------------------------
// py_ops.hpp has no number operators, item assignment or len() yet; these stay thin wrappers of the C
// calls here. The division by 1000 is the callbacks' measured fast path.

inline py::object add(py::handle a, py::handle b) {
  // Generic `a + b` through the number protocol, so either operand's __add__ or __radd__ decides.
  return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr()));
}

// a + b where both are usually exact str: then `+` is concatenation and nothing else, so the
// generic operator dispatch is skipped.
inline py::object concat(py::handle a, py::handle b) {
  // Only exact str skips dispatch: a str subclass may define its own __add__ or __radd__, so it
  // goes through add.
  if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()))
    return steal_or_throw(PyUnicode_Concat(a.ptr(), b.ptr()));
  return add(a, b);
}

// `a - b` through the number protocol; interval_ns uses it on datetimes and on_order on
// quantities.
inline py::object subtract(py::handle a, py::handle b) {
  return steal_or_throw(PyNumber_Subtract(a.ptr(), b.ptr()));
}

// `a / b` through the number protocol; on_order uses it for the average price, per_thousand as its
// fallback.
inline py::object true_div(py::handle a, py::handle b) {
  return steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}

// n / 1000 for 0 < n < 2**64, rounded to nearest with ties to even, as int true division rounds.
// Gateway times have 17 digits, past 2**53, so a double quotient of a converted n would round
// twice: the exact quotient is taken in 128 bits and rounded once to 53.
inline double thousandth(std::uint64_t n) {
  using U128 = unsigned __int128;
  // Shift that puts n's top bit at bit 126. For n = 1000 (ten bits) k is 117. For a 57-bit gateway
  // time k is 70.
  const int k = 127 - (64 - std::countl_zero(n));  // n << k fills 127 bits
  const U128 scaled = U128(n) << k;
  // The quotient of a 127-bit value by 1000 (below 2**10) is above 2**116, so it keeps at least
  // 117 significant bits, more than the 53 a double holds.
  const U128 q = scaled / 1000;
  // A nonzero remainder means the true quotient lies slightly above q. The tie test below needs
  // that.
  const bool inexact = scaled % 1000 != 0;
  const auto high = std::uint64_t(q >> 64);
  // Count of significant bits in q: 64 plus those of the high half. With n = 1000, q is exactly
  // 2**117, high is 2**53, bits is 118.
  const int bits = 128 - std::countl_zero(high);  // q > 2**116, so high is never 0
  // At least 64 bits are dropped, so the shifts by drop and drop - 1 below stay in range.
  const int drop = bits - 53;
  auto mantissa = std::uint64_t(q >> drop);
  // rest is the part dropped below the 53 kept bits. half is its midpoint.
  const U128 rest = q & ((U128(1) << drop) - 1), half = U128(1) << (drop - 1);
  // Above half rounds up. Exactly half rounds up when the division left a remainder, since the
  // true value then lies past the midpoint. Otherwise a tie goes to the even mantissa. A carry to
  // 2**53 is still exact.
  if (rest > half || (rest == half && (inexact || (mantissa & 1)))) ++mantissa;
  // The result is mantissa * 2**drop / 2**k. For n = 1000: 2**52 * 2**(65 - 117) = 1.0. ldexp
  // scales by a power of two, so no second rounding happens.
  return std::ldexp(double(mantissa), drop - k);
}

// value / 1000: an exact int within 64 bits is divided here, anything else (subclasses, floats,
// objects with their own division, larger ints) through the number protocol.
inline py::object per_thousand(py::handle value) {
  // Only an exact int takes the fast path. bool, int subclasses and everything else fall through
  // to true division, so their own __truediv__ still applies.
  if (PyLong_CheckExact(value.ptr())) {
    int overflow = 0;
    // overflow is nonzero for values outside long long; they too fall through to true_div.
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow == 0) {
      // -1 is a valid value, so only a set error marks a failed conversion.
      if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
      // thousandth needs a nonzero n: for 0 the shift and bit counts would leave its range.
      if (v == 0) return steal_or_throw(PyFloat_FromDouble(0.0));
      // The magnitude is taken in unsigned arithmetic, so the most negative long long (2**63) is
      // negated without overflow.
      const std::uint64_t magnitude = v < 0 ? 0 - std::uint64_t(v) : std::uint64_t(v);
      const double q = thousandth(magnitude);
      // Rounding to nearest with ties to even is symmetric about zero, so negating the magnitude's
      // quotient gives the quotient of v.
      return steal_or_throw(PyFloat_FromDouble(v < 0 ? -q : q));
    }
  }
  // Slow path: value / 1000 as the interpreter computes it.
  return true_div(value, names().thousand);
}

// len(obj) for the builtin len.
inline py::object size_of(py::handle obj) {
  // PyObject_Size returns -1 with an error set for objects without a length.
  const Py_ssize_t size = PyObject_Size(obj.ptr());
  if (size < 0) throw py::error_already_set();
  return steal_or_throw(PyLong_FromSsize_t(size));
}

// Item assignment through the object's own __setitem__, for containers that may not be plain
// dicts.
inline void set_item(py::handle container, py::handle key, py::handle value) {
  if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Direct dict store. Only for objects known to be dicts: the copied templates, the position state
// and exact-dict histories.
inline void dict_set(py::handle d, py::handle key, py::handle value) {
  if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Texts joined by concatenation, each value as str() renders it.
inline py::object text(std::initializer_list<py::handle> parts) {
  // Starts from the kept empty str and appends str_of of each part left to right. For example
  // {date, " not trade day... ", calendar} gives the three texts run together.
  py::object out = py::reinterpret_borrow<py::object>(names().empty);
  for (py::handle p : parts) out = steal_or_throw(PyUnicode_Concat(out.ptr(), str_of(p).ptr()));
  return out;
}

// What the methods share: the module's globals, looked up at each call. g() is the shared global()
// given the held name objects; a.g("name") would find the interned text from its C text on every
// read, which the callbacks, a dozen reads each, cannot afford.
struct Ctx {
  // The module's globals, borrowed for the length of one callback.
  py::handle globals;
  // Bound once per context, so the callbacks reach the names without calling names() again.
  const Names& n = names();
  explicit Ctx(py::handle module_globals) : globals(module_globals) {}

  // One global read by its held name object, done at each use, so a global rebound between
  // callbacks is seen by the next one.
  py::object g(py::handle name) const { return global(globals, name); }

  // An event about to be built: `Event` and `EVENT.<member>` are read first, as the call
  // `Event(EVENT.<member>, ...)` reads them before its fields.
  struct Pending {
    // Refers to the Ctx that made it, so a Pending must not outlive that context.
    const Ctx& c;
    // Event class and event type, both read before any field value, as the Python call reads them.
    py::object cls, type;
    // event_queue.append(Event(type, **fields)), the field names in `kw`.
    void post(std::initializer_list<py::handle> values, py::handle kw) const {
      // An initializer list as a span; the handles stay valid while the call's full expression
      // lasts.
      post(std::span<const py::handle>(values.begin(), values.size()), kw);
    }
    void post(std::span<const py::handle> values, py::handle kw) const {
      // argv[0] is left free for PY_VECTORCALL_ARGUMENTS_OFFSET, which lets the callee use that
      // slot. Slot 1 holds the type and up to six values follow; more throws.
      PyObject* argv[8];
      if (values.size() + 2 > std::size(argv)) throw std::logic_error("too many event fields");
      argv[1] = type.ptr();
      std::size_t i = 2;
      for (py::handle h : values) argv[i++] = h.ptr();
      const std::size_t nkw = std::size_t(PyTuple_GET_SIZE(kw.ptr()));
      // The positional count is everything but the keyword values: for a TICK event three values
      // and three names give i = 5, so 4 - 3 = 1 positional argument, the type, and every value
      // goes by keyword.
      py::object event = steal_or_throw(
          PyObject_Vectorcall(cls.ptr(), argv + 1, (i - 1 - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, kw.ptr()));
      // event_queue is looked up after the event is built, at each post, and appended to by its
      // own append method.
      call_method(c.g(c.n.event_queue), c.n.append, {event});
    }
  };
  // Event is read before EVENT, and EVENT.<member> before any field, as `Event(EVENT.X, ...)`
  // evaluates.
  Pending event(py::handle member) const {
    py::object cls = g(n.Event);
    py::object type = get(g(n.EVENT), member);
    return Pending{*this, std::move(cls), std::move(type)};
  }
  // For send_day_event, whose caller already holds the type: only Event is read here.
  Pending event_of_type(py::handle type) const {
    return Pending{*this, g(n.Event), py::reinterpret_borrow<py::object>(type)};
  }

  // system_log.info(message), with system_log read as a global at each call.
  void log_info(py::handle message) const { call_method(g(n.system_log), n.info, {message}); }

  // record.security_id + "." + get_exchane_from_relo_mdtype(record.<market>)
  py::object market_code(py::handle record, py::handle market) const {
    // The head is built first, then the translator is looked up, then the market field is read:
    // the left-to-right order of the Python expression.
    py::object head = concat(get(record, n.security_id), n.dot);
    py::object translate = g(n.get_exchane_from_relo_mdtype);
    py::object market_type = get(record, market);
    return concat(head, call(translate, {market_type}));
  }

  // convert_int_to_datetime(value / 1000): true division, the quotient a float.
  py::object gateway_time(py::handle record, py::handle field) const {
    // The callee is read before its argument, as Python evaluates a call. The division goes
    // through per_thousand, so a 17-digit gateway time becomes the float that int true division
    // gives.
    py::object convert = g(n.convert_int_to_datetime);
    py::object quotient = per_thousand(get(record, field));
    return call(convert, {quotient});
  }

  // translate(chr(record.<field>), record.market_type), or translate(chr(record.<field>)).
  py::object translated(py::handle translator, py::handle record, py::handle field, bool with_market) const {
    // Reads the translator, then chr, then the field, then market_type: the order of the Python
    // expression.
    py::object translate = g(translator);
    py::object chr = g(n.chr);
    py::object code = call(chr, {get(record, field)});
    if (!with_market) return call(translate, {code});
    py::object market_type = get(record, n.market_type);
    return call(translate, {code, market_type});
  }

  // Environment.get_instance()
  py::object environment() const { return call_method(g(n.Environment), n.get_instance, {}); }

  // copy.deepcopy(obj). Events carry such copies, so later changes to the kept object do not reach
  // events already queued.
  py::object deepcopy(py::handle obj) const { return call_method(g(n.copy), n.deepcopy, {obj}); }

  // Environment.get_instance().get_account(dq_order.market_code)
  py::object account_of(py::handle dq_order) const {
    // The environment is fetched before the order's market_code is read.
    py::object env = environment();
    py::object market_code = get(dq_order, n.market_code);
    return call_method(env, n.get_account, {market_code});
  }
};

// ---- module functions ---------------------------------------------------------------------------

constexpr auto kCurrent = signature(arg("market_code"));
constexpr auto kLast = signature(arg("market_code"), arg("count"));

// history[market_code][-1], the newest record, or None when the code has no history yet.
py::object current(py::handle globals, py::handle market_code, py::handle map_name) {
  const Names& n = names();
  py::object history = global(globals, map_name);
  if (!contains(history, market_code)) return py::none();
  return get_item(get_item(history, market_code), n.minus_one);
}

// list(history[code])[-count:], oldest first. With five entries and count 3 this gives the last
// three. Count 0 gives -0, which is 0, so the whole list is returned. A count larger than the
// length also returns the whole list.
py::object last_entries(py::handle globals, py::handle market_code, py::handle count, py::handle map_name) {
  py::object history = global(globals, map_name);
  if (!contains(history, market_code)) return py::none();
  py::object entries = steal_or_throw(PySequence_List(get_item(history, market_code).ptr()));
  py::object start = steal_or_throw(PyNumber_Negative(count.ptr()));
  py::object cut = steal_or_throw(PySlice_New(start.ptr(), nullptr, nullptr));
  return get_item(entries, cut);
}

// The latest bar dict of a code, from history_bar.
py::object get_current_bar(ArgsOf<kCurrent> a) {
  return current(a.globals(), a["market_code"], names().history_bar);
}
// The latest tick dict of a code, from history_tick.
py::object get_current_tick(ArgsOf<kCurrent> a) {
  return current(a.globals(), a["market_code"], names().history_tick);
}
// The last count tick dicts of a code.
py::object history_ticks(ArgsOf<kLast> a) {
  return last_entries(a.globals(), a["market_code"], a["count"], names().history_tick);
}
// The last count bar dicts of a code.
py::object history_bars(ArgsOf<kLast> a) {
  return last_entries(a.globals(), a["market_code"], a["count"], names().history_bar);
}

// ---- set-up -------------------------------------------------------------------------------------

constexpr auto kSelf = signature(arg("self"));
// The (self, config) signature of __init__ and initialize.
constexpr auto kConfig = signature(arg("self"), arg("config"));

// Runs super(ReloStrategy, self).__init__() first, then sets the instance state the callbacks
// read. current_trade_dt and bar_cnt start at 0, which on_bar reads as "no bar yet". first_dt is
// today's date.
py::object strategy_init(ArgsOf<kConfig> a) {
  Ctx c(a.globals());
  const Names& n = c.n;
  py::handle self = a["self"];
  py::object super = c.g(n.super);
  py::object cls = c.g(n.ReloStrategy);
  call_method(call(super, {cls, self}), n.init, {});
  put(self, n.logged_in, py::bool_(false));
  put(self, n.order_num, n.zero);
  put(self, n.bar_cnt, n.zero);
  put(self, n.current_trade_dt, n.zero);
  py::object now = call_method(c.g(n.datetime), n.now, {});
  put(self, n.first_dt, call_method(now, n.date, {}));
  put(self, n.config, a["config"]);
  return py::none();
}

// get_relo_tdtype(dest.upper())
py::object trading_type(const Ctx& c, py::handle dest) {
  // The translator is looked up before dest.upper() is called, as the Python expression reads
  // them.
  py::object translate = c.g(c.n.get_relo_tdtype);
  return call(translate, {call_method(dest, c.n.upper, {})});
}

// Sets up the brokers in this order: market data, the optional order way, one trading broker per
// account, an optional algorithmic broker. It then stores the context, subscribes to SZSE
// one-minute bars and starts the timers. self.context is read again before each use, as the Python
// statements would.
py::object initialize(ArgsOf<kConfig> a) {
  Ctx c(a.globals());
  const Names& n = c.n;
  py::handle self = a["self"];
  c.log_info(py::str("ReloStrategy initialize..."));

  py::object base = get(get(self, n.config), n.base);
  py::object relo_params = c.g(n.relo_params);
  py::object md_type = get_optional(base, n.md_type);
  // ReMD is chosen only when base has an md_type equal to "ReMD"; otherwise AMD is used.
  const bool remd = md_type && compare(md_type, n.text_remd, Py_EQ);
  py::object context = get(self, n.context);
  py::object md = get(c.g(n.MDType), remd ? n.ReMD : n.AMD);
  call_method(context, n.add_md_broker, {md});
  // relo_params["relo_md"] records the chosen market-data type; the subscription below reads it
  // back.
  set_item(relo_params, n.relo_md, md);

  // Only when base has an order_way attribute is it passed to set_order_way.
  if (py::object order_way = get_optional(base, n.order_way)) {
    context = get(self, n.context);
    call_method(context, n.set_order_way, {order_way});
  }

  // Each account value is split on "_" into two parts, and the second part, uppercased, names the
  // trading type: "abc_xyz" gives get_relo_tdtype("XYZ"). The translation runs twice per account,
  // and relo_td keeps the last account's type.
  py::object pairs = call_method(get(base, n.accounts), n.items, {});
  py::object iter = steal_or_throw(PyObject_GetIter(pairs.ptr()));
  while (py::object pair = next_item(iter)) {
    auto account = unpack<2>(pair);
    auto parts = unpack<2>(call_method(account[1], n.split, {n.underscore}));
    context = get(self, n.context);
    call_method(context, n.add_td_broker, {trading_type(c, parts[1])});
    set_item(relo_params, n.relo_td, trading_type(c, parts[1]));
  }

  // An absent or None algo_account adds no algorithmic broker. One whose second part uppercases to
  // "ATX" adds AlgoType.ATX.
  py::object algo_account = get_optional(base, n.algo_account);
  if (algo_account && !algo_account.is_none()) {
    auto parts = unpack<2>(call_method(algo_account, n.split, {n.underscore}));
    if (compare(call_method(parts[1], n.upper, {}), n.text_atx, Py_EQ)) {
      context = get(self, n.context);
      call_method(context, n.add_algo_broker, {get(c.g(n.AlgoType), n.ATX)});
    }
  }

  // The context goes into relo_params before the subscription.
  set_item(relo_params, n.relo_context, get(self, n.context));
  context = get(self, n.context);
  // The market-data type is read back from relo_params, so whatever relo_params holds at this
  // point is what gets subscribed.
  py::object md_now = get_item(relo_params, n.relo_md);
  py::object szse = get(c.g(n.MarketType), n.SZSE);
  py::object bars = get(c.g(n.SubscribeDataType), n.Bar);
  // subscribe(md, MarketType.SZSE, SubscribeDataType.Bar, [], "1m").
  call_method(context, n.subscribe, {md_now, szse, bars, py::list(), n.period_1m});
  // Starts the daily timer chain through self.set_timer, so a subclass's override would be used.
  call_method(self, n.set_timer, {});
  return py::none();
}

// Nothing to do here: the set-up happens in initialize.
py::object on_initialize(ArgsOf<kSelf>) {
  return py::none();
}

// ---- trading-day timers and day events ----------------------------------------------------------

constexpr auto kSendDayEvent = signature(arg("self"), arg("event_type"), arg("dt"));

// Clears the six per-day maps. Each global is read again, so a rebound map is the one cleared.
py::object on_switch_day(ArgsOf<kSelf> a) {
  Ctx c(a.globals());
  const Names& n = c.n;
  for (const py::handle* name : {&n.orders_dict, &n.history_bar, &n.history_tick, &n.algo_parent_orders,
                                 &n.algo_child_orders, &n.algo_child_trades})
    call_method(c.g(*name), n.clear, {});
  return py::none();
}

// int((target - now).total_seconds() * 1000000000)
py::object interval_ns(const Ctx& c, py::handle target, py::handle now) {
  // For example, a target of 9:00 with now at 8:59:58.5 gives 1.5 s and an interval of 1500000000
  // ns.
  py::object diff = subtract(target, now);
  py::object seconds = call_method(diff, c.n.total_seconds, {});
  return to_int(steal_or_throw(PyNumber_Multiply(seconds.ptr(), c.n.nano.ptr())));
}

// Arms the day's phase timers only on a trading day. Each timer calls a method of self through
// add_timer_interval with a delay in nanoseconds.
py::object create_time_listener(ArgsOf<kSelf> a) {
  Ctx c(a.globals());
  const Names& n = c.n;
  py::handle self = a["self"];
  // np.datetime64("today", "D"): today's date at day resolution, tested for membership in the
  // configured calendar.
  py::object current_date = call_method(c.g(n.np), n.datetime64, {n.today, n.day_unit});
  py::object calendar = get(get(get(self, n.config), n.base), n.trading_calendar);
  if (!contains(calendar, current_date)) {
    // Not a trading day: the date and the calendar are logged and no timer is armed.
    c.log_info(text({current_date, py::str(" not trade day... "), calendar}));
    return py::none();
  }
  py::object datetime = c.g(n.datetime);
  py::object time = c.g(n.time);
  py::object now = call_method(datetime, n.now, {});
  py::object current_time = call_method(now, n.time, {});

  // The interval from `now` to hour:minute of today.
  auto until = [&](int hour, int minute) {
    // combine(now.date(), time(hour, minute, 0)) - now in nanoseconds. It is negative once that
    // time has passed.
    py::object day = call_method(now, n.date, {});
    py::object at = call(time, {py::int_(hour), py::int_(minute), n.zero});
    return interval_ns(c, call_method(datetime, n.combine, {day, at}), now);
  };
  // self.context.add_timer_interval(delay, self.<target>)
  auto arm = [&](py::handle delay, py::handle target) {
    // self.context and self.<target> are read when the timer is armed.
    py::object context = get(self, n.context);
    py::object method = get(self, target);
    call_method(context, n.add_timer_interval, {delay, method});
  };
  auto before = [&](int hour, int minute) {
    // True while the current time of day is before hour:minute.
    py::object bound = call(time, {py::int_(hour), py::int_(minute), n.zero});
    return compare(current_time, bound, Py_LT);
  };

  // Before 9:00 the before-trading event fires at 9:00. Later it fires 3 s from now: at 10:15 the
  // delay is ns_3s.
  if (before(9, 0))
    arm(until(9, 0), n.send_before_trading_event);
  else
    arm(n.ns_3s, n.send_before_trading_event);

  // Only before 9:27 is an open-auction event armed, aimed at 9:24. From 9:27 on none is sent that
  // day.
  if (before(9, 27)) arm(until(9, 24), n.send_open_auction_event);

  // Before 15:30 the after-trading event fires at 15:30, otherwise 20 s from now.
  if (before(15, 30))
    arm(until(15, 30), n.send_after_trading_event);
  else
    arm(n.ns_20s, n.send_after_trading_event);
  return py::none();
}

// Posts Event(event_type, calendar_dt=dt, trading_dt=dt) to the queue.
py::object send_day_event(ArgsOf<kSendDayEvent> a) {
  Ctx c(a.globals());
  c.event_of_type(a["event_type"]).post({a["dt"], a["dt"]}, c.n.kw_day);
  return py::none();
}

// self.send_day_event(EVENT.<member>, datetime.now())
void send_phase_event(const Ctx& c, py::handle self, py::handle member) {
  py::object event_type = get(c.g(c.n.EVENT), member);
  py::object now = call_method(c.g(c.n.datetime), c.n.now, {});
  call_method(self, c.n.send_day_event, {event_type, now});
}

py::object send_before_trading_event(ArgsOf<kSelf> a) {
  send_phase_event(Ctx(a.globals()), a["self"], names().BEFORE_TRADING);
  return py::none();
}

py::object send_open_auction_event(ArgsOf<kSelf> a) {
  send_phase_event(Ctx(a.globals()), a["self"], names().OPEN_AUCTION);
  return py::none();
}

// After the event is posted, the day's engine orders are forgotten.
py::object send_after_trading_event(ArgsOf<kSelf> a) {
  Ctx c(a.globals());
  send_phase_event(c, a["self"], c.n.AFTER_TRADING);
  call_method(c.g(c.n.orders_dict), c.n.clear, {});
  return py::none();
}

// Arms the day's timers, then re-arms itself for 8:00 the next day. initialize starts this chain,
// and from then on it runs once a day. now() is read twice: once for eight o'clock and once for
// the interval.
py::object set_timer(ArgsOf<kSelf> a) {
  Ctx c(a.globals());
  const Names& n = c.n;
  py::handle self = a["self"];
  call_method(self, n.create_time_listener, {});
  py::object datetime = c.g(n.datetime);
  py::object eight_oclock = call_method(call_method(datetime, n.now, {}), n.replace,
                                        {n.eight, n.zero, n.zero, n.zero}, n.kw_replace);
  // timedelta(days=1), added to today's eight o'clock.
  py::object one_day = call(c.g(n.timedelta), {n.one}, n.kw_days);
  py::object tomorrow_8am = add(eight_oclock, one_day);
  // At 14:00 the delay to tomorrow's 8:00 is 18 h, that is 64800000000000 ns.
  py::object delay = interval_ns(c, tomorrow_8am, call_method(datetime, n.now, {}));
  py::object context = get(self, n.context);
  py::object method = get(self, n.set_timer);
  call_method(context, n.add_timer_interval, {delay, method});
  return py::none();
}

// ---- snapshot and level-2 callbacks -------------------------------------------------------------

constexpr auto kSnapshot = signature(arg("self"), arg("snapshot"));
constexpr auto kTickOrder = signature(arg("self"), arg("tick_order"));
constexpr auto kTickTrade = signature(arg("self"), arg("tick_trade"));

// entries.append(record). An exact deque has no instance dict and its type cannot be changed, so
// its own append is the method the lookup would find; subclasses and other objects are asked.
void append_to(py::handle entries, py::handle record) {
  const Names& n = names();
  // An exact deque only; Py_IS_TYPE does not match subclasses.
  if (Py_IS_TYPE(entries.ptr(), reinterpret_cast<PyTypeObject*>(n.deque_type.ptr()))) {
    PyObject* argv[] = {entries.ptr(), record.ptr()};
    // The descriptor's result is None and is dropped; a failure raises.
    steal_or_throw(PyObject_Vectorcall(n.deque_append.ptr(), argv, 2, nullptr));
    return;
  }
  call_method(entries, n.append, {record});
}

// history[key].append(record), creating the deque first when the key is new.
void add_to_history(const Ctx& c, py::handle map_name, py::handle key, py::handle record, bool bounded) {
  const Names& n = c.n;
  py::object history = c.g(map_name);
  // A dict keyed by a str has no hooks to run: one lookup serves the test and the fetch.
  auto new_entries = [&] {
    // deque is looked up only when a new code needs one.
    py::object deque = c.g(n.deque);
    return bounded ? call(deque, {n.sixty}, n.kw_maxlen) : call(deque, {});
  };
  // Neither an exact dict nor an exact str key runs Python code on lookup, so a single lookup both
  // tests and fetches.
  if (PyDict_CheckExact(history.ptr()) && PyUnicode_CheckExact(key.ptr())) {
    PyObject* found = PyDict_GetItemWithError(history.ptr(), key.ptr());  // borrowed
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    py::object entries;
    if (found != nullptr) {
      entries = py::reinterpret_borrow<py::object>(found);
    } else {
      entries = new_entries();
      // The new deque is stored first and then receives its first record.
      dict_set(history, key, entries);
    }
    append_to(entries, record);
    return;
  }
  // Generic path: membership, store and fetch through the container's own methods.
  if (!contains(history, key)) set_item(history, key, new_entries());
  append_to(get_item(history, key), record);
}

// Reads the time and market code first, then fills the tick dict and stores it in history. The
// same dict then goes into a TickObject for the TICK event, with the instrument from the data
// proxy.
py::object on_snapshot(ArgsOf<kSnapshot> a) {
  Ctx c(a.globals());
  const Names& n = c.n;
  py::handle s = a["snapshot"];
  py::object dt = c.gateway_time(s, n.orig_time);
  py::object market_code = c.market_code(s, n.market_type);

  py::object tick = dict_from(n.tick_template);
  dict_set(tick, n.market_code, market_code);
  dict_set(tick, n.datetime, dt);
  // Each key gets its snapshot attribute, for example total_turnover from total_value_trade and
  // volume from total_volume_trade.
  for (const auto& [key, attr] : kTickFields) dict_set(tick, n.*key, get(s, n.*attr));
  // History is keyed by the built market code; the dict stored is the same one handed to
  // TickObject.
  add_to_history(c, n.history_tick, market_code, tick, true);

  py::object proxy = get(c.environment(), n.data_proxy);
  py::object instrument = call_method(proxy, n.instruments, {market_code});
  py::object tick_object = call(c.g(n.TickObject), {instrument, tick});
  // TICK with calendar_dt and trading_dt both set to the snapshot time and tick set to the
  // TickObject.
  c.event(n.TICK).post({dt, dt, tick_object}, n.kw_tick);
  return py::none();
}

// Builds an L2Order from a level-2 order record. The side is translated before
// L2Order.__from_create__ is looked up. The remaining values are read in the argument order of the
// create call.
py::object on_tick_order(ArgsOf<kTickOrder> a) {
  Ctx c(a.globals());
  const Names& n = c.n;
  py::handle o = a["tick_order"];
  py::object dt = c.gateway_time(o, n.order_time);
  py::object market_code = c.market_code(o, n.market_type);
  // get_side_from_relo_l2_order(chr(o.side), o.market_type).
  py::object side = c.translated(n.get_side_from_relo_l2_order, o, n.side, true);
  py::object create = get(c.g(n.L2Order), n.from_create);
  py::object biz_index = get(o, n.biz_index);
  py::object price = get(o, n.order_price);
  py::object volume = get(o, n.order_volume);
  // order_type feeds two translators: the order type here and the level-2 type below.
  py::object order_type = c.translated(n.get_order_type_from_relo_l2_order, o, n.order_type, true);
  py::object orig_order_no = get(o, n.orig_order_no);
  py::object l2_type = c.translated(n.get_l2order_type_from_relo, o, n.order_type, true);
  py::object l2_order =
      call(create, {biz_index, market_code, dt, side, price, volume, order_type, orig_order_no, l2_type});
  c.event(n.L2_ORDER).post({dt, dt, l2_order}, n.kw_l2_order);
  return py::none();
}

// Builds an L2Transaction from a level-2 trade. The side comes from comparing the two sequence
// numbers.
py::object on_tick_trade(ArgsOf<kTickTrade> a) {
  Ctx c(a.globals());
  const Names& n = c.n;
  py::handle t = a["tick_trade"];
  py::object dt = c.gateway_time(t, n.trade_time);
  py::object market_code = c.market_code(t, n.market_type);
  py::object bid_seq = get(t, n.bid_appl_seq_num);
  py::object offer_seq = get(t, n.offer_appl_seq_num);
  // The side is BUY only when the bid sequence number is the larger: 105 against 98 gives BUY, and
  // equal numbers give SELL.
  const bool buy = compare(bid_seq, offer_seq, Py_GT);
  py::object side = get(c.g(n.SIDE), buy ? n.BUY : n.SELL);
  py::object create = get(c.g(n.L2Transaction), n.from_create);
  py::object biz_index = get(t, n.biz_index);
  py::object price = get(t, n.trade_price);
  py::object volume = get(t, n.trade_volume);
  py::object value = get(t, n.value_trade);
  py::object trade_type = c.translated(n.get_trade_type_from_relo, t, n.trade_type, false);
  // The sequence numbers are read again for the create call, as the Python call reads its
  // arguments afresh.
  py::object bid_no = get(t, n.bid_appl_seq_num);
  py::object offer_no = get(t, n.offer_appl_seq_num);
  py::object l2_transaction =
      call(create, {biz_index, market_code, dt, side, price, volume, value, trade_type, bid_no, offer_no});
  c.event(n.L2_TRANSACTION).post({dt, dt, l2_transaction}, n.kw_l2_transaction);
  return py::none();
}

// ---- bar callback -------------------------------------------------------------------------------

constexpr auto kBar = signature(arg("self"), arg("bar"));

// Stores the bar in the unbounded history. It then counts bars that share one end time, and once
// the count reaches the universe's size it posts one BAR event.
py::object on_bar(ArgsOf<kBar> a) {
  Ctx c(a.globals());
  const Names& n = c.n;
  py::handle self = a["self"], b = a["bar"];
  py::object market_code = c.market_code(b, n.market_type);

  py::object bar = dict_from(n.bar_template);
  dict_set(bar, n.market_code, market_code);
  // orig_time is the bar's end_time divided by 1000 and converted to a datetime.
  dict_set(bar, n.orig_time, c.gateway_time(b, n.end_time));
  for (const auto& [key, attr] : kBarFields) dict_set(bar, n.*key, get(b, n.*attr));
  add_to_history(c, n.history_bar, market_code, bar, false);

  // Bars that share one end time are counted; the universe's size of them makes one BAR event.
  py::object current = get(self, n.current_trade_dt);
  // A stored 0 means no bar has been seen yet, so the first bar continues the count. With a
  // universe of three codes, three bars with the same end time take bar_cnt to 1, 2, 3. A bar with
  // a new end time restarts it at 1.
  if (compare(current, n.zero, Py_EQ) || compare(current, per_thousand(get(b, n.end_time)), Py_EQ))
    put(self, n.bar_cnt, add(get(self, n.bar_cnt), n.one));
  else
    put(self, n.bar_cnt, n.one);
  // Stored as the float quotient; the comparison above uses the same per_thousand value.
  put(self, n.current_trade_dt, per_thousand(get(b, n.end_time)));

  py::object count = get(self, n.bar_cnt);
  // len is read as a global, so a module-level len replaces the builtin.
  py::object len = c.g(n.len);
  py::object universe = call_method(c.environment(), n.get_universe, {});
  // The builtin len is asked for the size directly; a replaced `len` is called.
  py::object size = len.ptr() == n.builtin_len.ptr() ? size_of(universe) : call(len, {universe});
  if (compare(count, size, Py_EQ)) {
    py::object convert = c.g(n.convert_int_to_whole_date);
    // The float end time is turned back into an int, and from that into a whole date for the BAR
    // event.
    py::object d = call(convert, {to_int(get(self, n.current_trade_dt))});
    c.event(n.BAR).post({d, d}, n.kw_day);
    // Reset after each completed group.
    put(self, n.bar_cnt, n.zero);
  }
  return py::none();
}

// ---- login and account queries ------------------------------------------------------------------

constexpr auto kLogin = signature(arg("self"), arg("login_res"));
// Asset answer: the record plus the request id, code and message the gateway passes separately.
constexpr auto kQueryAsset =
    signature(arg("self"), arg("asset_res"), arg("request_id"), arg("code"), arg("msg"));
constexpr auto kQueryPosition =
    signature(arg("self"), arg("query_position_res"), arg("request_id"), arg("code"), arg("msg"));

// Logs the account and error code, then posts LOGIN with rid, account_id, code and msg taken from
// the login record.
py::object on_login(ArgsOf<kLogin> a) {
  Ctx c(a.globals());
  const Names& n = c.n;
  py::handle r = a["login_res"];
  c.log_info(text({py::str("on_login fund_account_id:"), get(r, n.fund_account_id), py::str(", error_code:"),
                   get(r, n.error_code)}));
  c.event(n.LOGIN).post(
      {get(r, n.client_seq_id), get(r, n.fund_account_id), get(r, n.error_code), get(r, n.error_msg)},
      n.kw_login);
  return py::none();
}

// A nonzero code posts a failure with the code and message. Otherwise it builds an Asset from
// seven record fields, positionally, and posts it.
py::object on_query_asset(ArgsOf<kQueryAsset> a) {
  Ctx c(a.globals());
  const Names& n = c.n;
  py::handle r = a["asset_res"], request_id = a["request_id"], code = a["code"], msg = a["msg"];
  c.log_info(text({py::str("on_query_asset, "), get(r, n.fund_account_id), py::str(", leaves_value:"),
                   get(r, n.leaves_value), py::str(" code "), code, py::str("  ms "), msg}));
  if (compare(code, n.zero, Py_NE)) {
    c.event(n.QUERY_ACCOUNT).post({request_id, get(r, n.fund_account_id), code, msg}, n.kw_account_fail);
    return py::none();
  }
  py::object asset_class = c.g(n.Asset);
  py::object asset = call(asset_class, {get(r, n.fund_account_id), get(r, n.available_t1),
                                        get(r, n.frozen_all), get(r, n.market_value), get(r, n.total_asset),
                                        get(r, n.leaves_value), get(r, n.init_leaves_value)});
  c.event(n.QUERY_ACCOUNT).post({request_id, get(r, n.fund_account_id), asset}, n.kw_account_ok);
  return py::none();
}

// Position(market_code, POSITION_DIRECTION.LONG, record.init_qty), given its state.
py::object position_of(const Ctx& c, py::handle record) {
  const Names& n = c.n;
  py::object market_code = c.market_code(record, n.market_id);
  py::object position_class = c.g(n.Position);
  py::object long_side = get(c.g(n.POSITION_DIRECTION), n.LONG);
  py::object position = call(position_class, {market_code, long_side, get(record, n.init_qty)});
  py::dict state;
  for (const auto& [key, attr] : kPositionState) dict_set(state, n.*key, get(record, n.*attr));
  call_method(position, n.set_state, {state});
  return position;
}

// Logs the answer, posts a failure for a nonzero code, and otherwise converts each record into a
// Position and posts the list.
py::object on_query_position(ArgsOf<kQueryPosition> a) {
  Ctx c(a.globals());
  const Names& n = c.n;
  py::handle answer = a["query_position_res"], request_id = a["request_id"], code = a["code"], msg = a["msg"];
  c.log_info(text({py::str("on_query_position: code:"), code, py::str(", msg:"), msg}));
  // A failed query is told as a position event, where the waiting side looks for it.
  if (compare(code, n.zero, Py_NE)) {
    c.event(n.QUERY_POSITION).post({request_id, code, msg}, n.kw_position_fail);
    return py::none();
  }
  // The records may come in any sequence (a tuple, a list of the gateway's own type); anything
  // else holds none, text included: a str or bytes is a sequence of characters, not of records.
  py::list positions;
  PyObject* records = answer.ptr();
  // PySequence_Check alone would accept str and bytes, so they are ruled out here.
  if (PySequence_Check(records) && !PyUnicode_Check(records) && !PyBytes_Check(records)) {
    py::object iter = steal_or_throw(PyObject_GetIter(answer.ptr()));
    while (py::object record = next_item(iter)) {
      // A record whose conversion raises an Exception is logged as a warning and skipped. Anything
      // else, such as KeyboardInterrupt, propagates.
      try {
        positions.append(position_of(c, record));
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        Handling handling(e);
        py::object reason = e.value();
        py::object message = text({py::str("on_query_position position do not add: "),
                                   get(record, n.security_id), py::str("  exception: "), reason});
        call_method(c.g(n.user_system_log), n.warning, {message});
      }
    }
  }
  // An empty answer is posted too (with no positions): nothing should wait on it forever.
  c.event(n.QUERY_POSITION).post({request_id, positions}, n.kw_positions);
  return py::none();
}

// ---- order reports ------------------------------------------------------------------------------

constexpr auto kOrder = signature(arg("self"), arg("order"));
constexpr auto kTrade = signature(arg("self"), arg("trade"));
constexpr auto kOrderActionError = signature(arg("self"), arg("order_action_error"));

// Trade.__from_create__(...) for the latest match of report `r` on engine order `dq_order`.
py::object trade_of(const Ctx& c, py::handle r, py::handle dq_order) {
  const Names& n = c.n;
  py::object create = get(c.g(n.Trade), n.from_create);
  return call(
      create,
      {get(dq_order, n.order_id), get(r, n.last_match_price), get(r, n.last_match_qty), get(dq_order, n.side),
       get(dq_order, n.position_effect), get(dq_order, n.market_code), get(dq_order, n.price)},
      n.kw_trade_create);
}

// Logs the order report, then updates the engine order with the report's client_order_id in
// orders_dict by its status. Reports for unknown ids are only logged.
py::object on_order(ArgsOf<kOrder> a) {
  Ctx c(a.globals());
  const Names& n = c.n;
  py::handle r = a["order"];
  py::object line = py::reinterpret_borrow<py::object>(n.empty);
  for (const auto& [literal, attr] : kOrderLog) {
    // format(value, "") as an f-string field renders it. Each value is read before its literal is
    // appended.
    py::object shown = steal_or_throw(PyObject_Format(get(r, n.*attr).ptr(), n.empty.ptr()));
    line = steal_or_throw(PyUnicode_Concat(line.ptr(), py::str(literal).ptr()));
    line = steal_or_throw(PyUnicode_Concat(line.ptr(), shown.ptr()));
  }
  c.log_info(line);

  py::object orders = c.g(n.orders_dict);
  // client_order_id is read once for the test and again for the fetch.
  if (!contains(orders, get(r, n.client_order_id))) return py::none();
  py::object dq_order = get_item(orders, get(r, n.client_order_id));
  py::object account = c.account_of(dq_order);

  py::object status = get(r, n.order_status);
  py::object S = c.g(n.OrderStatusType);
  // Each test reads OrderStatusType.<member> anew.
  auto is = [&](py::handle member) { return compare(status, get(S, member), Py_EQ); };
  py::object engine_status = c.g(n.ORDER_STATUS);
  auto state = [&](py::handle member) { return get(engine_status, member); };
  // A filled, cancelled or rejected order is done: a late report never makes it live again.
  auto is_final = [&]() {
    py::object current = get(dq_order, n.status);
    return compare(current, state(n.FILLED), Py_EQ) || compare(current, state(n.CANCELLED), Py_EQ) ||
           compare(current, state(n.REJECTED), Py_EQ);
  };

  // Sent reports store the counter id and frozen cash. The order becomes ACTIVE, with one
  // ORDER_CREATION_PASS, only for a positive counter id on an order not already active or done. A
  // second Sended report for an ACTIVE order posts nothing.
  if (is(n.UnSend) || is(n.Sended)) {
    put(dq_order, n.secondary_order_id, get(r, n.counter_order_id));
    call_method(dq_order, n.set_frozen_cash, {get(r, n.frozen_trade_value)});
    py::object counter_id = get(r, n.counter_order_id);
    if (truthy(counter_id) && compare(counter_id, n.zero, Py_GT) &&
        compare(get(dq_order, n.status), state(n.ACTIVE), Py_NE) && !is_final()) {
      put(dq_order, n.status, state(n.ACTIVE));
      c.event(n.ORDER_CREATION_PASS).post({account, c.deepcopy(dq_order)}, n.kw_order);
    }
  } else if (is(n.PartiallyFilled) || is(n.Filled) || is(n.PartiallyFilledPartiallyCancelled) ||
             is(n.WaitCancelled) || is(n.PartiallyFilledWaitCancelled) || is(n.Cancelled)) {
    // Fill handling runs only when the report carries a match. Cancellation handling below runs
    // either way.
    if (compare(get(r, n.last_match_qty), n.zero, Py_GT)) {
      // The cumulative quantity tells a new fill from a report seen before: a replayed report
      // does not advance it past what the order already holds.
      py::object trade_qty = get(r, n.trade_qty);
      const bool has_total = compare(trade_qty, n.zero, Py_NE);
      // With filled_quantity 300, a report with trade_qty 500 is a new fill. A replay with
      // trade_qty 300 is not. A trade_qty of 0 counts as new.
      const bool new_fill = !has_total || compare(trade_qty, get(dq_order, n.filled_quantity), Py_GT);
      if (new_fill) {
        py::object trade = trade_of(c, r, dq_order);
        // Without a cumulative quantity the report has no figures to average over: the order
        // keeps its own, and the fill still reaches the engine as a trade.
        if (has_total) {
          py::object total_value = get(r, n.total_trade_value);
          py::object filled = get(r, n.trade_qty);
          // Average price total_trade_value / trade_qty, for example 5100 / 500 = 10.2. Unfilled
          // is order_qty - trade_qty: 1000 - 500 = 500.
          put(dq_order, n.avg_price, true_div(total_value, filled));
          put(dq_order, n.filled_quantity, get(r, n.trade_qty));
          py::object ordered = get(r, n.order_qty);
          filled = get(r, n.trade_qty);
          put(dq_order, n.unfilled_quantity, subtract(ordered, filled));
        }
        // Filled always sets FILLED. PartiallyFilled does so only for an order not yet done.
        if (is(n.Filled))
          put(dq_order, n.status, state(n.FILLED));
        else if (is(n.PartiallyFilled) && !is_final())
          put(dq_order, n.status, state(n.PARTIALLY_FILLED));
        // The event carries a deep copy, so later reports do not change what was posted.
        c.event(n.TRADE).post({account, trade, c.deepcopy(dq_order)}, n.kw_trade);
      }
    }
    // A report that both fills and cancels posts TRADE first, then ORDER_CANCELLATION_PASS.
    if (is(n.PartiallyFilledPartiallyCancelled) || is(n.Cancelled)) {
      put(dq_order, n.status, state(n.CANCELLED));
      c.event(n.ORDER_CANCELLATION_PASS).post({account, c.deepcopy(dq_order)}, n.kw_order);
    } else if (is(n.PartiallyFilledWaitCancelled) || is(n.WaitCancelled)) {
      // ORDER_PENDING_CANCEL is posted in both wait-cancel states. Only an order with fills that
      // is not done becomes PARTIALLY_FILLED.
      if (compare(get(dq_order, n.filled_quantity), n.zero, Py_GT) && !is_final())
        put(dq_order, n.status, state(n.PARTIALLY_FILLED));
      c.event(n.ORDER_PENDING_CANCEL).post({account, c.deepcopy(dq_order)}, n.kw_order);
    }
  } else if (is(n.Reject)) {
    // A missing message leaves the reason as the code and the underscore.
    py::object reason = add(str_of(get(r, n.error_code)), n.underscore);
    py::object message = get(r, n.error_msg);
    if (!message.is_none()) reason = add(reason, str_of(message));
    // The order is marked rejected before its frozen cash is updated and the event posted.
    call_method(dq_order, n.mark_rejected, {reason});
    call_method(dq_order, n.set_frozen_cash, {get(r, n.frozen_trade_value)});
    c.event(n.ORDER_UNSOLICITED_UPDATE).post({account, c.deepcopy(dq_order)}, n.kw_order);
  }
  return py::none();
}

// Fills reach the engine through on_order's TRADE events; this callback posts nothing.
py::object on_trade(ArgsOf<kTrade>) {
  return py::none();
}

// A rejected cancel posts ORDER_CANCELLATION_REJECT with a copy of the engine order and leaves its
// status unchanged. Unknown ids are ignored.
py::object on_order_action_error(ArgsOf<kOrderActionError> a) {
  Ctx c(a.globals());
  const Names& n = c.n;
  py::handle r = a["order_action_error"];
  py::object orders = c.g(n.orders_dict);
  if (!contains(orders, get(r, n.client_order_id))) return py::none();
  py::object dq_order = get_item(orders, get(r, n.client_order_id));
  py::object account = c.account_of(dq_order);
  c.event(n.ORDER_CANCELLATION_REJECT).post({account, c.deepcopy(dq_order)}, n.kw_order);
  return py::none();
}

// ---- algorithmic-order callbacks ----------------------------------------------------------------

constexpr auto kAlgoLogin = signature(arg("self"), arg("algo_login_res"));
constexpr auto kCreateParent = signature(arg("self"), arg("create_parent_order_res"));
constexpr auto kCancelParent = signature(arg("self"), arg("cancel_parent_order_res"));
constexpr auto kControlParent = signature(arg("self"), arg("control_parent_order_res"));
constexpr auto kParentUpdate = signature(arg("self"), arg("parent_order"));
constexpr auto kChildUpdate = signature(arg("self"), arg("child_order"));
constexpr auto kChildTrade = signature(arg("self"), arg("child_trade"));

// AlgoControlType is fetched with import_names at each call. A control type that is neither Pause
// nor Resume posts nothing.
py::object on_control_algo_parent_order_res(ArgsOf<kControlParent> a) {
  Ctx c(a.globals());
  const Names& n = c.n;
  py::handle r = a["control_parent_order_res"];
  py::object control = import_names("pyrelo.enums", {"AlgoControlType"})[0];
  // Pause and resume are told apart by the one control-type field of the answer.
  py::object control_type = get(r, n.control_type);
  const py::handle* member = nullptr;
  if (compare(control_type, get(control, n.Pause), Py_EQ))
    member = &n.PARENT_ORDER_PAUSE;
  else if (compare(control_type, get(control, n.Resume), Py_EQ))
    member = &n.PARENT_ORDER_RESUME;
  if (member != nullptr)
    c.event(*member).post({get(r, n.sys_quote_id), get(r, n.error_code), get(r, n.error_msg)},
                          n.kw_parent_answer);
  return py::none();
}

// map[key] = ModelClass.from_relo(report, map.get(key)), then its event with a copy of the model.
void algo_update(const Ctx& c, py::handle report, py::handle map_name, py::handle model_class,
                 py::handle member, py::handle kw) {
  const Names& n = c.n;
  py::object key = get(report, n.sys_quote_id);
  py::object models = c.g(map_name);
  py::object existing = contains(models, key) ? get_item(models, key) : py::object(py::none());
  py::object model = call_method(c.g(model_class), n.from_relo, {report, existing});
  set_item(models, key, model);
  c.event(member).post({c.deepcopy(model)}, kw);
}

// The other answers of the algorithmic broker, one event each: the report's fields that the event
// carries, read in this order, or for an update the model kept in the module's map.
struct AlgoEvent {
  // Pointers to members of Names, resolved against names() when the callback runs.
  Name member, kw;
  // Read in order until the first null slot.
  std::array<Name, 4> fields{};                  // an answer's fields; unused slots null
  // A non-null map selects the update path of on_algo.
  Name models = nullptr, model_class = nullptr;  // an update's map and model class
};

// req_id=client_seq_id, algo_account=trader_id, code=error_code, msg=error_msg.
constexpr AlgoEvent kAlgoLoginEvent{
    &Names::ALGO_LOGIN,
    &Names::kw_algo_login,
    {&Names::client_seq_id, &Names::trader_id, &Names::error_code, &Names::error_msg}};
// req_id=client_seq_id, parent_order_id=sys_quote_id, code, msg.
constexpr AlgoEvent kCreateParentEvent{
    &Names::PARENT_ORDER_CREATE,
    &Names::kw_parent_create,
    {&Names::client_seq_id, &Names::sys_quote_id, &Names::error_code, &Names::error_msg}};
// Three fields; the fourth slot stays null, which ends the read.
constexpr AlgoEvent kCancelParentEvent{&Names::PARENT_ORDER_CANCEL,
                                       &Names::kw_parent_answer,
                                       {&Names::sys_quote_id, &Names::error_code, &Names::error_msg}};
// No answer fields: the update reads the report through algo_update.
constexpr AlgoEvent kParentUpdateEvent{.member = &Names::PARENT_ORDER_UPDATE,
                                       .kw = &Names::kw_parent_update,
                                       .models = &Names::algo_parent_orders,
                                       .model_class = &Names::AlgoParentOrder};
constexpr AlgoEvent kChildUpdateEvent{.member = &Names::CHILD_ORDER_UPDATE,
                                      .kw = &Names::kw_child_update,
                                      .models = &Names::algo_child_orders,
                                      .model_class = &Names::AlgoChildOrder};
constexpr AlgoEvent kChildTradeEvent{.member = &Names::CHILD_ORDER_TRADE,
                                     .kw = &Names::kw_child_trade,
                                     .models = &Names::algo_child_trades,
                                     .model_class = &Names::AlgoChildTrade};

// The callback of signature `S` (self, report) for event `E`.
template <const auto& S, const AlgoEvent& E>
py::object on_algo(ArgsOf<S> a) {
  Ctx c(a.globals());
  const Names& n = c.n;
  // The report parameter is the signature's second, named as in S, for example "algo_login_res".
  py::handle report = a[S.params[1].name];
  if (E.models != nullptr) {
    algo_update(c, report, n.*E.models, n.*E.model_class, n.*E.member, n.*E.kw);
    return py::none();
  }
  // Event and EVENT.<member> first, then the fields, as the call `Event(EVENT.<member>, ...)` reads them.
  const Ctx::Pending event = c.event(n.*E.member);
  // values owns the objects read; handles borrows them for the span, so both must live until post
  // returns.
  std::array<py::object, 4> values;
  std::array<py::handle, 4> handles;
  std::size_t count = 0;
  for (Name field : E.fields) {
    if (field == nullptr) break;
    values[count] = get(report, n.*field);
    handles[count] = values[count];
    ++count;
  }
  event.post(std::span<const py::handle>(handles.data(), count), n.*E.kw);
  return py::none();
}

}  // namespace nimbra::live_bridge

// Binds the imports and the shared maps as module globals, publishes the history readers and
// defines ReloStrategy. The callbacks read all of these through Ctx::g at call time.
NIMBRA_MODULE(live_bridge, m) {
  using namespace nimbra;
  using namespace nimbra::live_bridge;
  m.doc() = "实盘交易桥：把交易网关的回调转成引擎事件，放入进程内的事件环形队列。";

  // Each imported name becomes a module global; these are what Ctx::g finds at call time.
  import_from(m, "valtrix.nimbra.environment", {"Environment"});
  import_from(m, "valtrix.nimbra.core.events", {"EVENT", "Event"});
  import_from(m, "valtrix.nimbra.model.tick", {"TickObject"});
  import_from(m, "valtrix.nimbra.model.trade", {"Trade"});
  import_from(m, "valtrix.nimbra.model.l2_order", {"L2Order"});
  import_from(m, "valtrix.nimbra.model.l2_transaction", {"L2Transaction"});
  import_from(m, "valtrix.nimbra.utils.datetime_func",
              {"convert_int_to_whole_date", "convert_int_to_datetime"});
  import_from(
      m, "valtrix.nimbra.utils.trade_func",
      {"get_exchane_from_relo_mdtype", "get_relo_tdtype", "get_side_from_relo_l2_order",
       "get_order_type_from_relo_l2_order", "get_trade_type_from_relo", "get_l2order_type_from_relo"});
  import_from(m, "valtrix.nimbra.utils.logger", {"system_log", "user_system_log"});
  import_from(m, "valtrix.nimbra.model.algo_parent_order", {"AlgoParentOrder"});
  import_from(m, "valtrix.nimbra.model.algo_child_order", {"AlgoChildOrder"});
  import_from(m, "valtrix.nimbra.model.algo_child_trade", {"AlgoChildTrade"});
  import_from(m, "valtrix.nimbra.const", {"ORDER_STATUS", "POSITION_DIRECTION", "SIDE"});
  import_from(m, "valtrix.nimbra.portfolio.account", {"Asset"});
  import_from(m, "valtrix.nimbra.portfolio.position", {"Position"});
  // RingBuffer bound as RB, used for the event queue below.
  import_from(m, "numpy_ringbuffer", {{"RingBuffer", "RB"}});
  import_as(m, "numpy", "np");
  import_from(m, "collections", {"deque"});
  import_as(m, "copy");
  import_from(m, "datetime", {"datetime", "time", "timedelta"});
  import_from(m, "pyrelo", {"strategy"});
  // MDType, MarketType, SubscribeDataType, AlgoType and OrderStatusType are read as globals but
  // bound by no other import here.
  import_star(m, "pyrelo.enums");

  const Names& n = names();
  // relo_params: initialize fills relo_md, relo_td and relo_context.
  m.attr("relo_params") = py::dict();
  py::handle object_type = builtin_type(PyBaseObject_Type);
  // The one process-wide event queue, RB(capacity=1000000, dtype=object); every Pending::post
  // appends to it.
  m.attr("event_queue") = call(m.attr("RB"), {py::int_(1000000), object_type}, n.kw_ringbuffer);
  m.attr("history_bar") = py::dict();
  m.attr("history_tick") = py::dict();
  // Engine orders by client order id, read by on_order and on_order_action_error. It is cleared on
  // day switch and after trading.
  m.attr("orders_dict") = py::dict();
  // The three algorithmic-order maps are keyed by sys_quote_id, filled by algo_update and cleared
  // by on_switch_day.
  m.attr("algo_parent_orders") = py::dict();
  m.attr("algo_child_orders") = py::dict();
  m.attr("algo_child_trades") = py::dict();

  // History readers, each taking a market code.
  publish<kCurrent>(m, "get_current_bar", get_current_bar, "某证券最新的一根 bar（字典），没有时返回 None。");
  publish<kCurrent>(m, "get_current_tick", get_current_tick,
                    "某证券最新的一个 tick（字典），没有时返回 None。");
  publish<kLast>(m, "history_ticks", history_ticks,
                 "某证券最近 count 个 tick（字典）的列表，旧的在前；没有时返回 None。");
  publish<kLast>(m, "history_bars", history_bars,
                 "某证券最近 count 根 bar（字典）的列表，旧的在前；没有时返回 None。");

  // ReloStrategy subclasses pyrelo's strategy.ReloStrategy. Timers and day events reach these
  // methods through attribute lookup on self.
  make_class(
      m, "ReloStrategy", py::make_tuple(m.attr("strategy").attr("ReloStrategy")),
      {
          method<kConfig>("__init__", strategy_init),
          method<kConfig>("initialize", initialize,
                          "连接行情、交易和算法券商，订阅一分钟 bar，启动交易日定时器。"),
          method<kSelf>("on_initialize", on_initialize),
          method<kSelf>("on_switch_day", on_switch_day, "交易日切换：清空当日订单、历史和算法单映射。"),
          method<kSnapshot>("on_snapshot", on_snapshot),
          method<kTickOrder>("on_tick_order", on_tick_order),
          method<kTickTrade>("on_tick_trade", on_tick_trade),
          method<kBar>("on_bar", on_bar),
          method<kLogin>("on_login", on_login),
          method<kQueryAsset>("on_query_asset", on_query_asset),
          method<kQueryPosition>("on_query_position", on_query_position),
          method<kOrder>("on_order", on_order),
          method<kTrade>("on_trade", on_trade),
          method<kOrderActionError>("on_order_action_error", on_order_action_error),
          method<kAlgoLogin>("on_algo_login", on_algo<kAlgoLogin, kAlgoLoginEvent>),
          method<kCreateParent>("on_create_algo_parent_order_res",
                                on_algo<kCreateParent, kCreateParentEvent>),
          method<kCancelParent>("on_cancel_algo_parent_order_res",
                                on_algo<kCancelParent, kCancelParentEvent>),
          method<kControlParent>("on_control_algo_parent_order_res", on_control_algo_parent_order_res),
          method<kParentUpdate>("on_algo_parent_order_update", on_algo<kParentUpdate, kParentUpdateEvent>),
          method<kChildUpdate>("on_algo_child_order_update", on_algo<kChildUpdate, kChildUpdateEvent>),
          method<kChildTrade>("on_algo_child_order_trade", on_algo<kChildTrade, kChildTradeEvent>),
          method<kSelf>("create_time_listener", create_time_listener),
          method<kSendDayEvent>("send_day_event", send_day_event),
          method<kSelf>("send_before_trading_event", send_before_trading_event),
          method<kSelf>("send_after_trading_event", send_after_trading_event),
          method<kSelf>("send_open_auction_event", send_open_auction_event),
          method<kSelf>("set_timer", set_timer),
      },
      py::dict(), "交易网关策略：把网关回调转成引擎事件。");
}
