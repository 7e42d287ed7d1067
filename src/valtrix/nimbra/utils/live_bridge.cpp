// Live-trading bridge: the gateway strategy whose callbacks become engine events on one process-wide
// ring buffer, with per-security tick and bar histories and the trading-day timers.
#include <algorithm>
#include <cstring>

#include "nimbra/module.hpp"
#include "nimbra/py_cache.hpp"
#include "nimbra/py_call.hpp"
#include "nimbra/py_class.hpp"
#include "nimbra/py_ops.hpp"

namespace nimbra::live_bridge {

// Module globals, read at each call through a cache that notices a replaced global.
#define LB_GLOBALS(X) \
  X(Environment) X(EVENT) X(Event) X(TickObject) X(Trade) X(L2Order) X(L2Transaction)                     \
  X(convert_int_to_whole_date) X(convert_int_to_datetime) X(get_exchane_from_relo_mdtype)                 \
  X(get_relo_tdtype) X(get_side_from_relo_l2_order) X(get_order_type_from_relo_l2_order)                  \
  X(get_trade_type_from_relo) X(get_l2order_type_from_relo) X(system_log) X(user_system_log)              \
  X(AlgoParentOrder) X(AlgoChildOrder) X(AlgoChildTrade) X(ORDER_STATUS) X(POSITION_DIRECTION) X(SIDE)    \
  X(Asset) X(Position) X(np) X(deque) X(copy) X(datetime) X(time) X(timedelta) X(MDType) X(MarketType)    \
  X(SubscribeDataType) X(AlgoType) X(OrderStatusType) X(relo_params) X(event_queue) X(history_bar)        \
  X(history_tick) X(orders_dict) X(algo_parent_orders) X(algo_child_orders) X(algo_child_trades) X(chr)   \
  X(ReloStrategy) X(super) X(len)                                                                        

// Attributes of the gateway's callback objects.
#define LB_ATTRS(X) \
  X(orig_time) X(security_id) X(market_type) X(open_price) X(close_price) X(high_price) X(low_price)      \
  X(total_value_trade) X(total_volume_trade) X(pre_close_price) X(ask_volume) X(ask_price)                \
  X(bid_volume) X(bid_price) X(high_limited) X(last_price) X(low_limited) X(open_interest)                \
  X(prev_settlement) X(iopv) X(trading_phase_code) X(order_time) X(side) X(biz_index) X(order_price)      \
  X(order_volume) X(order_type) X(orig_order_no) X(trade_time) X(bid_appl_seq_num)                        \
  X(offer_appl_seq_num) X(trade_price) X(trade_volume) X(value_trade) X(trade_type) X(end_time) X(open)   \
  X(close) X(high) X(low) X(amount) X(volume) X(prev_close) X(fund_account_id) X(error_code)              \
  X(client_seq_id) X(error_msg) X(leaves_value) X(available_t1) X(frozen_all) X(market_value)             \
  X(total_asset) X(init_leaves_value) X(market_id) X(init_qty) X(leaves_qty) X(available_qty)             \
  X(cost_price) X(profit_loss) X(client_order_id) X(order_status) X(order_qty) X(trade_qty)               \
  X(total_trade_value) X(last_match_qty) X(last_match_price) X(counter_order_id) X(frozen_trade_value)    \
  X(trader_id) X(sys_quote_id) X(control_type)                                                           

// Other names: enumeration members, methods, engine order members and dict keys.
#define LB_NAMES(X) \
  X(BEFORE_TRADING) X(OPEN_AUCTION) X(AFTER_TRADING) X(BAR) X(TICK) X(L2_ORDER) X(L2_TRANSACTION)        \
  X(LOGIN) X(QUERY_ACCOUNT) X(QUERY_POSITION) X(ORDER_CREATION_PASS) X(TRADE)                            \
  X(ORDER_CANCELLATION_PASS) X(ORDER_PENDING_CANCEL) X(ORDER_UNSOLICITED_UPDATE)                         \
  X(ORDER_CANCELLATION_REJECT) X(ALGO_LOGIN) X(PARENT_ORDER_CREATE) X(PARENT_ORDER_CANCEL)               \
  X(PARENT_ORDER_PAUSE) X(PARENT_ORDER_RESUME) X(PARENT_ORDER_UPDATE) X(CHILD_ORDER_UPDATE)              \
  X(CHILD_ORDER_TRADE) X(ACTIVE) X(PARTIALLY_FILLED) X(FILLED) X(CANCELLED) X(REJECTED) X(LONG) X(BUY)   \
  X(SELL) X(ReMD) X(AMD) X(SZSE) X(Bar) X(ATX) X(UnSend) X(Sended) X(PartiallyFilled) X(Filled)          \
  X(PartiallyFilledPartiallyCancelled) X(WaitCancelled) X(PartiallyFilledWaitCancelled) X(Cancelled)     \
  X(Reject) X(Pause) X(Resume) X(AlgoControlType) X(append) X(clear) X(get_instance) X(data_proxy)       \
  X(instruments) X(get_universe) X(get_account) X(info) X(warning) X(items) X(split) X(upper)            \
  X(add_md_broker) X(set_order_way) X(add_td_broker) X(add_algo_broker) X(subscribe)                     \
  X(add_timer_interval) X(context) X(config) X(base) X(md_type) X(order_way) X(accounts)                 \
  X(algo_account) X(trading_calendar) X(set_timer) X(create_time_listener) X(send_day_event)             \
  X(send_before_trading_event) X(send_open_auction_event) X(send_after_trading_event) X(now) X(date)     \
  X(combine) X(total_seconds) X(replace) X(datetime64) X(deepcopy) X(__from_create__) X(from_relo)       \
  X(set_state) X(set_frozen_cash) X(mark_rejected) X(__init__) X(logged_in) X(order_num) X(bar_cnt)      \
  X(current_trade_dt) X(first_dt) X(market_code) X(status) X(secondary_order_id) X(order_id)             \
  X(position_effect) X(price) X(avg_price) X(filled_quantity) X(unfilled_quantity) X(datetime)           \
  X(time) X(total_turnover) X(ask_vols) X(asks) X(bid_vols) X(bids) X(quantity) X(daily_pnl)

// Attributes read on a class (enumeration members, classmethods), each cached for one class.
#define LB_CLASS_ATTRS(X) X(TICK) X(L2_ORDER) X(L2_TRANSACTION) X(BAR) X(BUY) X(SELL) X(get_instance)

struct Names {
#define LB_GLOBAL(n) GlobalName g_##n{#n};
#define LB_ATTR(n) SlotAttr n{#n};
#define LB_FIELD(n) py::object n;
#define LB_CLASS_ATTR(n) ClassAttr c_##n{#n};
  LB_GLOBALS(LB_GLOBAL)
  LB_ATTRS(LB_ATTR)
  LB_NAMES(LB_FIELD)
  LB_CLASS_ATTRS(LB_CLASS_ATTR)
#undef LB_GLOBAL
#undef LB_ATTR
#undef LB_FIELD
#undef LB_CLASS_ATTR
  ClassAttr c_order_create{"__from_create__"}, c_transaction_create{"__from_create__"};
  NewInstance new_Event, new_TickObject;
  py::object builtin_chr;
  // The keys of the tick and bar dicts, in their order, each bound to None: a new record starts
  // as a copy of these and its values are filled in key order.
  py::object tick_keys, bar_keys;
  bool direct_records = false;
  py::object kw_day, kw_tick, kw_l2_order, kw_l2_transaction, kw_login, kw_account_fail, kw_account_ok,
      kw_position_fail, kw_positions, kw_order, kw_trade, kw_trade_create, kw_algo_login, kw_parent_create,
      kw_parent_answer, kw_parent_update, kw_child_update, kw_child_trade, kw_maxlen, kw_replace, kw_days,
      kw_ringbuffer;
  py::object zero, one, thousand, nano, sixty, dot, underscore, empty, today, day_unit, time_9, time_924,
      time_927, time_1530, ns_3s, ns_20s, text_remd, text_atx, period_1m, eight, minus_one;
};

// A new record dict: a copy of `keys` (its keys in order, each bound to None) whose values are
// then given in key order. The copy has the final size and the keys in place, so each value goes
// straight into its entry where the interpreter's entry layout is known (checked once against a
// copy made here), and through PyDict_SetItem on the existing key otherwise.
namespace record_layout {

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
// The interpreter's dict keys object and its entries for str keys.
struct Keys {
  Py_ssize_t dk_refcnt;
  uint8_t dk_log2_size;
  uint8_t dk_log2_index_bytes;
  uint8_t dk_kind;
  uint32_t dk_version;
  Py_ssize_t dk_usable;
  Py_ssize_t dk_nentries;
  char dk_indices[];
};
struct Entry {
  PyObject* me_key;
  PyObject* me_value;
};
constexpr uint8_t kUnicodeKeys = 1;

// The entries of a dict that holds its own table of str keys, or null.
inline Entry* entries(PyObject* dict, Py_ssize_t size) {
  auto* d = reinterpret_cast<PyDictObject*>(dict);
  if (d->ma_values != nullptr || d->ma_used != size) return nullptr;
  auto* k = reinterpret_cast<Keys*>(d->ma_keys);
  if (k->dk_kind != kUnicodeKeys || k->dk_refcnt != 1 || k->dk_nentries != size) return nullptr;
  return reinterpret_cast<Entry*>(k->dk_indices + (std::size_t(1) << k->dk_log2_index_bytes));
}

// Whether a copy of `keys` shows its keys, in order, with None values, where entries() finds them.
inline bool understood(const py::object& keys) {
  py::object copy = steal_or_throw(PyDict_Copy(keys.ptr()));
  const Py_ssize_t size = PyDict_GET_SIZE(keys.ptr());
  Entry* e = entries(copy.ptr(), size);
  if (e == nullptr) return false;
  Py_ssize_t pos = 0, i = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(keys.ptr(), &pos, &key, &value)) {
    if (e[i].me_key != key || e[i].me_value != Py_None) return false;
    ++i;
  }
  return i == size;
}
#else
struct Entry {
  PyObject* me_key;
  PyObject* me_value;
};
inline Entry* entries(PyObject*, Py_ssize_t) {
  return nullptr;
}
inline bool understood(const py::object&) {
  return false;
}
#endif

}  // namespace record_layout

inline py::handle key(const SlotAttr& attr) {
  return attr.name();
}

// {key: None for key in keys}: a table of str keys, as a dict display with str keys makes.
inline py::object key_template(std::initializer_list<py::handle> keys) {
  py::object d = py::reinterpret_steal<py::object>(PyDict_New());
  if (!d) throw py::error_already_set();
  for (py::handle k : keys)
    if (PyDict_SetItem(d.ptr(), k.ptr(), Py_None) < 0) throw py::error_already_set();
  return d;
}

const Names& names() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Names> storage;
  return storage
      .call_once_and_store_result([] {
        Names n;
#define LB_INIT(s) n.s = intern(#s);
        LB_NAMES(LB_INIT)
#undef LB_INIT
        n.kw_day = kwnames({"calendar_dt", "trading_dt"});
        n.kw_tick = kwnames({"calendar_dt", "trading_dt", "tick"});
        n.kw_l2_order = kwnames({"calendar_dt", "trading_dt", "l2_order"});
        n.kw_l2_transaction = kwnames({"calendar_dt", "trading_dt", "l2_transaction"});
        n.kw_login = kwnames({"rid", "account_id", "code", "msg"});
        n.kw_account_fail = kwnames({"rid", "account_id", "code", "msg"});
        n.kw_account_ok = kwnames({"rid", "account_id", "asset"});
        n.kw_position_fail = kwnames({"rid", "code", "msg"});
        n.kw_positions = kwnames({"rid", "positions"});
        n.kw_order = kwnames({"account", "order"});
        n.kw_trade = kwnames({"account", "trade", "order"});
        n.kw_trade_create = kwnames(
            {"order_id", "price", "amount", "side", "position_effect", "market_code", "frozen_price"});
        n.kw_algo_login = kwnames({"req_id", "algo_account", "code", "msg"});
        n.kw_parent_create = kwnames({"req_id", "parent_order_id", "code", "msg"});
        n.kw_parent_answer = kwnames({"parent_order_id", "code", "msg"});
        n.kw_parent_update = kwnames({"algo_parent_order"});
        n.kw_child_update = kwnames({"algo_child_order"});
        n.kw_child_trade = kwnames({"algo_child_trade"});
        n.kw_maxlen = kwnames({"maxlen"});
        n.kw_replace = kwnames({"hour", "minute", "second", "microsecond"});
        n.kw_days = kwnames({"days"});
        n.kw_ringbuffer = kwnames({"capacity", "dtype"});
        n.zero = py::int_(0);
        n.one = py::int_(1);
        n.thousand = py::int_(1000);
        n.nano = py::int_(1000000000);
        n.sixty = py::int_(60);
        n.eight = py::int_(8);
        n.minus_one = py::int_(-1);
        n.ns_3s = py::int_(3000000000LL);
        n.ns_20s = py::int_(20000000000LL);
        n.dot = intern(".");
        n.underscore = intern("_");
        n.empty = intern("");
        n.today = intern("today");
        n.day_unit = intern("D");
        n.text_remd = intern("ReMD");
        n.text_atx = intern("ATX");
        n.period_1m = intern("1m");
        n.builtin_chr = py::module_::import("builtins").attr("chr");
        n.tick_keys = key_template({n.market_code,
                                    n.datetime,
                                    key(n.open_price),
                                    key(n.close_price),
                                    key(n.high_price),
                                    key(n.low_price),
                                    n.total_turnover,
                                    key(n.volume),
                                    key(n.prev_close),
                                    n.ask_vols,
                                    n.asks,
                                    n.bid_vols,
                                    n.bids,
                                    key(n.high_limited),
                                    key(n.last_price),
                                    key(n.low_limited),
                                    key(n.open_interest),
                                    key(n.prev_settlement),
                                    key(n.iopv),
                                    key(n.trading_phase_code)});
        n.bar_keys = key_template({n.market_code, key(n.orig_time), key(n.open_price), key(n.close_price),
                                   key(n.high_price), key(n.low_price), n.total_turnover, key(n.volume),
                                   key(n.prev_close)});
        n.direct_records = record_layout::understood(n.tick_keys) && record_layout::understood(n.bar_keys);
        return n;
      })
      .get_stored();
}

// ---- small pieces of the interpreter's semantics ------------------------------------------------

inline py::object add(py::handle a, py::handle b) {
  return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr()));
}

inline py::object true_div(py::handle a, py::handle b) {
  return steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}

inline py::object item(py::handle container, py::handle key) {
  return steal_or_throw(PyObject_GetItem(container.ptr(), key.ptr()));
}

inline void set_item(py::handle container, py::handle key, py::handle value) {
  if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

inline void dict_set(py::handle d, py::handle key, py::handle value) {
  if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

inline void dict_set(py::handle d, const SlotAttr& key, py::handle value) { dict_set(d, key.name(), value); }

using nimbra::get;
inline py::object get(py::handle obj, const SlotAttr& attr) { return attr.get(obj); }

// A dict that will hold `size` keys, made at its final size.
inline py::dict presized(Py_ssize_t size) {
  return py::reinterpret_steal<py::dict>(steal_or_throw(_PyDict_NewPresized(size)).release());
}

// Texts joined by concatenation, each value as str() renders it.
inline py::object text(std::initializer_list<py::handle> parts) {
  py::object out = py::reinterpret_borrow<py::object>(names().empty);
  for (py::handle p : parts) out = steal_or_throw(PyUnicode_Concat(out.ptr(), str_of(p).ptr()));
  return out;
}

// Both operands exact str: the concatenation that `+` comes to for them, without its dispatch.
inline py::object concat(py::handle a, py::handle b) {
  if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()))
    return steal_or_throw(PyUnicode_Concat(a.ptr(), b.ptr()));
  return add(a, b);
}

// Event state shared by the methods: the module's globals, looked up at each call.
struct Ctx {
  py::handle globals;
  const Names& n = names();
  explicit Ctx(const Args& args) : globals(args.globals()) {}
  explicit Ctx(py::handle module_globals) : globals(module_globals) {}
  py::object g(const GlobalName& name) const { return name.get(globals); }

  // EVENT.<member>
  py::object event_type(const py::object& member) const { return get(g(n.g_EVENT), member); }
  py::object event_type(const ClassAttr& member) const { return member.get(g(n.g_EVENT)); }

  // event_queue.append(Event(event_type, **fields))
  void post(py::handle event_type, std::initializer_list<py::handle> values, const py::object& kw) const {
    PyObject* argv[10];
    argv[1] = event_type.ptr();
    std::size_t i = 2;
    for (py::handle h : values) argv[i++] = h.ptr();
    py::object Event = g(n.g_Event);
    py::object event = n.new_Event.call(Event, argv, i - 1, kw);
    call_method(g(n.g_event_queue), n.append, {event});
  }

  void log_info(py::handle message) const { call_method(g(n.g_system_log), n.info, {message}); }

  // security_id + "." + get_exchane_from_relo_mdtype(market_type)
  py::object market_code(py::handle security_id, py::handle market_type) const {
    if (is_text(security_id)) {
      // `security_id + "."` cannot fail for a str: the two additions become one joined text.
      py::object suffix = call(g(n.g_get_exchane_from_relo_mdtype), {market_type});
      if (is_text(suffix)) return dotted(security_id, suffix);
      return concat(concat(security_id, n.dot), suffix);
    }
    py::object head = concat(security_id, n.dot);
    return concat(head, call(g(n.g_get_exchane_from_relo_mdtype), {market_type}));
  }

  // A non-empty exact str of one-byte characters.
  static bool is_text(py::handle v) {
    PyObject* o = v.ptr();
    return PyUnicode_CheckExact(o) && PyUnicode_IS_READY(o) && PyUnicode_KIND(o) == PyUnicode_1BYTE_KIND &&
           PyUnicode_GET_LENGTH(o) > 0;
  }

  // head + "." + tail for two texts of is_text, made at its final length.
  static py::object dotted(py::handle head, py::handle tail) {
    const Py_ssize_t nh = PyUnicode_GET_LENGTH(head.ptr()), nt = PyUnicode_GET_LENGTH(tail.ptr());
    const Py_UCS4 maxchar =
        std::max(PyUnicode_MAX_CHAR_VALUE(head.ptr()), PyUnicode_MAX_CHAR_VALUE(tail.ptr()));
    py::object out = steal_or_throw(PyUnicode_New(nh + 1 + nt, maxchar));
    Py_UCS1* data = PyUnicode_1BYTE_DATA(out.ptr());
    std::memcpy(data, PyUnicode_1BYTE_DATA(head.ptr()), std::size_t(nh));
    data[nh] = '.';
    std::memcpy(data + nh + 1, PyUnicode_1BYTE_DATA(tail.ptr()), std::size_t(nt));
    return out;
  }

  // Environment.get_instance()
  py::object environment() const { return n.c_get_instance.call(g(n.g_Environment), {}); }

  // convert_int_to_datetime(value / 1000): true division, the quotient a float.
  py::object gateway_time(py::handle value) const {
    py::object q = true_div(value, n.thousand);
    return call(g(n.g_convert_int_to_datetime), {q});
  }

  // chr(code): the builtin's own conversion for an int it accepts, the call otherwise.
  py::object chr(py::handle code) const {
    py::object f = g(n.g_chr);
    if (f.ptr() == n.builtin_chr.ptr() && PyLong_CheckExact(code.ptr())) {
      int overflow = 0;
      const long v = PyLong_AsLongAndOverflow(code.ptr(), &overflow);
      if (overflow == 0 && v >= 0 && v < 0x110000) return steal_or_throw(PyUnicode_FromOrdinal(int(v)));
    }
    return call(f, {code});
  }

  py::object deepcopy(py::handle obj) const { return call_method(g(n.g_copy), n.deepcopy, {obj}); }

  py::object account_of(py::handle dq_order) const {
    return call_method(environment(), n.get_account, {get(dq_order, n.market_code)});
  }
};

// ---- module functions ---------------------------------------------------------------------------

py::object current(const Args& a, const GlobalName& map_name) {
  const Names& n = names();
  py::object history = map_name.get(a.globals());
  if (!contains(history, a[0])) return py::none();
  return item(item(history, a[0]), n.minus_one);
}

py::object last_entries(const Args& a, const GlobalName& map_name) {
  py::object history = map_name.get(a.globals());
  if (!contains(history, a[0])) return py::none();
  py::object entries = steal_or_throw(PySequence_List(item(history, a[0]).ptr()));
  py::object start = steal_or_throw(PyNumber_Negative(a[1].ptr()));
  py::object cut = steal_or_throw(PySlice_New(start.ptr(), nullptr, nullptr));
  return item(entries, cut);
}

// ---- set-up -------------------------------------------------------------------------------------

py::object strategy_init(const Args& a) {
  Ctx c(a);
  const Names& n = c.n;
  py::handle self = a[0];
  py::object parent = call(c.g(n.g_super), {c.g(n.g_ReloStrategy), self});
  call_method(parent, n.__init__, {});
  put(self, n.logged_in, py::bool_(false));
  put(self, n.order_num, n.zero);
  put(self, n.bar_cnt, n.zero);
  put(self, n.current_trade_dt, n.zero);
  py::object now = call_method(c.g(n.g_datetime), n.now, {});
  put(self, n.first_dt, call_method(now, n.date, {}));
  put(self, n.config, a[1]);
  return py::none();
}

py::object initialize(const Args& a) {
  Ctx c(a);
  const Names& n = c.n;
  py::handle self = a[0];
  c.log_info(py::str("ReloStrategy initialize..."));

  py::object base = get(get(self, n.config), n.base);
  py::object relo_params = c.g(n.g_relo_params);
  py::object context = get(self, n.context);
  py::object md_type = get_optional(base, n.md_type);
  py::object md = get(c.g(n.g_MDType), (md_type && compare(md_type, n.text_remd, Py_EQ)) ? n.ReMD : n.AMD);
  call_method(context, n.add_md_broker, {md});
  set_item(relo_params, py::str("relo_md"), md);

  if (py::object order_way = get_optional(base, n.order_way)) {
    call_method(get(self, n.context), n.set_order_way, {order_way});
  }

  py::object accounts = get(base, n.accounts);
  py::object pairs = call_method(accounts, n.items, {});
  py::object iter = steal_or_throw(PyObject_GetIter(pairs.ptr()));
  while (py::object pair = py::reinterpret_steal<py::object>(PyIter_Next(iter.ptr()))) {
    auto kv = unpack<2>(pair);
    auto parts = unpack<2>(call_method(kv[1], n.split, {n.underscore}));
    py::object td = call(c.g(n.g_get_relo_tdtype), {call_method(parts[1], n.upper, {})});
    call_method(get(self, n.context), n.add_td_broker, {td});
    set_item(relo_params, py::str("relo_td"), call(c.g(n.g_get_relo_tdtype), {call_method(parts[1], n.upper, {})}));
  }
  if (PyErr_Occurred()) throw py::error_already_set();

  py::object algo_account = get_optional(base, n.algo_account);
  if (algo_account && !algo_account.is_none()) {
    auto parts = unpack<2>(call_method(algo_account, n.split, {n.underscore}));
    if (compare(call_method(parts[1], n.upper, {}), n.text_atx, Py_EQ))
      call_method(get(self, n.context), n.add_algo_broker, {get(c.g(n.g_AlgoType), n.ATX)});
  }

  set_item(relo_params, py::str("relo_context"), get(self, n.context));
  call_method(get(self, n.context), n.subscribe,
              {item(relo_params, py::str("relo_md")), get(c.g(n.g_MarketType), n.SZSE),
               get(c.g(n.g_SubscribeDataType), n.Bar), py::list(), n.period_1m});
  call_method(self, n.set_timer, {});
  return py::none();
}

py::object on_initialize(const Args&) { return py::none(); }

// ---- trading-day timers and day events ----------------------------------------------------------

py::object on_switch_day(const Args& a) {
  Ctx c(a);
  const Names& n = c.n;
  for (const GlobalName* name : {&n.g_orders_dict, &n.g_history_bar, &n.g_history_tick, &n.g_algo_parent_orders,
                                 &n.g_algo_child_orders, &n.g_algo_child_trades})
    call_method(c.g(*name), n.clear, {});
  return py::none();
}

// int((target - now).total_seconds() * 1000000000)
py::object interval_ns(const Ctx& c, py::handle target, py::handle now) {
  py::object diff = steal_or_throw(PyNumber_Subtract(target.ptr(), now.ptr()));
  py::object seconds = call_method(diff, c.n.total_seconds, {});
  return to_int(steal_or_throw(PyNumber_Multiply(seconds.ptr(), c.n.nano.ptr())));
}

py::object create_time_listener(const Args& a) {
  Ctx c(a);
  const Names& n = c.n;
  py::handle self = a[0];
  py::object current_date = call_method(c.g(n.g_np), n.datetime64, {n.today, n.day_unit});
  py::object calendar = get(get(get(self, n.config), n.base), n.trading_calendar);
  if (!contains(calendar, current_date)) {
    c.log_info(text({current_date, py::str(" not trade day... "), calendar}));
    return py::none();
  }
  py::object datetime = c.g(n.g_datetime);
  py::object time = c.g(n.g_time);
  py::object now = call_method(datetime, n.now, {});
  py::object current_time = call_method(now, n.time, {});

  auto arm = [&](const py::object& delay, const py::object& target) {
    call_method(get(self, n.context), n.add_timer_interval, {delay, get(self, target)});
  };
  auto at = [&](int hour, int minute) {
    py::object t = call(time, {py::int_(hour), py::int_(minute), n.zero});
    return call_method(datetime, n.combine, {call_method(now, n.date, {}), t});
  };

  if (compare(current_time, call(time, {py::int_(9), n.zero, n.zero}), Py_LT))
    arm(interval_ns(c, at(9, 0), now), n.send_before_trading_event);
  else
    arm(n.ns_3s, n.send_before_trading_event);

  if (compare(current_time, call(time, {py::int_(9), py::int_(27), n.zero}), Py_LT))
    arm(interval_ns(c, at(9, 24), now), n.send_open_auction_event);

  if (compare(current_time, call(time, {py::int_(15), py::int_(30), n.zero}), Py_LT))
    arm(interval_ns(c, at(15, 30), now), n.send_after_trading_event);
  else
    arm(n.ns_20s, n.send_after_trading_event);
  return py::none();
}

py::object send_day_event(const Args& a) {
  Ctx c(a);
  c.post(a[1], {a[2], a[2]}, c.n.kw_day);
  return py::none();
}

py::object send_phase_event(const Args& a, const py::object& member) {
  Ctx c(a);
  py::object event_type = c.event_type(member);
  py::object now = call_method(c.g(c.n.g_datetime), c.n.now, {});
  call_method(a[0], c.n.send_day_event, {event_type, now});
  return py::none();
}

py::object send_before_trading_event(const Args& a) { return send_phase_event(a, names().BEFORE_TRADING); }
py::object send_open_auction_event(const Args& a) { return send_phase_event(a, names().OPEN_AUCTION); }

py::object send_after_trading_event(const Args& a) {
  send_phase_event(a, names().AFTER_TRADING);
  call_method(names().g_orders_dict.get(a.globals()), names().clear, {});
  return py::none();
}

py::object set_timer(const Args& a) {
  Ctx c(a);
  const Names& n = c.n;
  py::handle self = a[0];
  call_method(self, n.create_time_listener, {});
  py::object datetime = c.g(n.g_datetime);
  py::object eight_oclock =
      call_method(call_method(datetime, n.now, {}), n.replace, {n.eight, n.zero, n.zero, n.zero}, n.kw_replace);
  py::object one_day = call(c.g(n.g_timedelta), {n.one}, n.kw_days);
  py::object tomorrow_8am = add(eight_oclock, one_day);
  py::object delay = interval_ns(c, tomorrow_8am, call_method(datetime, n.now, {}));
  call_method(get(self, n.context), n.add_timer_interval, {delay, get(self, n.set_timer)});
  return py::none();
}

// ---- snapshot and level-2 callbacks -------------------------------------------------------------

// history[key].append(record), creating the deque first when the key is new.
void keep(const Ctx& c, const GlobalName& map_name, py::handle key, py::handle record, bool bounded) {
  const Names& n = c.n;
  py::object history = c.g(map_name);
  // A plain dict and a str key: `key in history` and `history[key]` are one and the same lookup.
  if (PyDict_CheckExact(history.ptr()) && PyUnicode_CheckExact(key.ptr())) {
    if (PyObject* d = PyDict_GetItemWithError(history.ptr(), key.ptr())) {
      call_method(d, n.append, {record});
      return;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
  } else if (contains(history, key)) {
    call_method(item(history, key), n.append, {record});
    return;
  }
  py::object d = bounded ? call(c.g(n.g_deque), {n.sixty}, n.kw_maxlen) : call(c.g(n.g_deque), {});
  set_item(history, key, d);
  call_method(item(history, key), n.append, {record});
}

class Record {
 public:
  Record(const py::object& keys, bool direct)
      : keys_(keys), dict_(steal_or_throw(PyDict_Copy(keys.ptr()))), size_(PyDict_GET_SIZE(keys.ptr())) {
    if (direct) entries_ = record_layout::entries(dict_.ptr(), size_);
    tracked_ = PyObject_GC_IsTracked(dict_.ptr()) != 0;
  }
  void set(py::handle value) {
    if (entries_ != nullptr) {
      if (pos_ >= size_) throw std::logic_error("record has no more keys");
      PyObject* old = entries_[pos_].me_value;
      entries_[pos_++].me_value = Py_NewRef(value.ptr());
      Py_DECREF(old);
      // Tracked by the collector once it holds a value that may be, as a dict insert would do.
      if (!tracked_ && may_be_tracked(value.ptr())) {
        PyObject_GC_Track(dict_.ptr());
        tracked_ = true;
      }
      return;
    }
    PyObject* key = nullptr;
    PyObject* ignored = nullptr;
    if (!PyDict_Next(keys_.ptr(), &pos_, &key, &ignored)) throw std::logic_error("record has no more keys");
    if (PyDict_SetItem(dict_.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
  }
  const py::object& dict() const { return dict_; }

 private:
  static bool may_be_tracked(PyObject* v) {
    if (!PyType_IS_GC(Py_TYPE(v)) || !PyObject_IS_GC(v)) return false;
    return !PyTuple_CheckExact(v) || PyObject_GC_IsTracked(v);
  }

  const py::object& keys_;
  py::object dict_;
  Py_ssize_t size_;
  Py_ssize_t pos_ = 0;
  record_layout::Entry* entries_ = nullptr;
  bool tracked_ = false;
};

void on_snapshot(py::handle, py::handle s, py::handle globals) {
  Ctx c(globals);
  const Names& n = c.n;
  py::object dt = c.gateway_time(get(s, n.orig_time));
  py::object market_code = c.market_code(get(s, n.security_id), get(s, n.market_type));

  Record tick(n.tick_keys, n.direct_records);
  tick.set(market_code);
  tick.set(dt);
  tick.set(get(s, n.open_price));
  tick.set(get(s, n.close_price));
  tick.set(get(s, n.high_price));
  tick.set(get(s, n.low_price));
  tick.set(get(s, n.total_value_trade));
  tick.set(get(s, n.total_volume_trade));
  tick.set(get(s, n.pre_close_price));
  tick.set(get(s, n.ask_volume));
  tick.set(get(s, n.ask_price));
  tick.set(get(s, n.bid_volume));
  tick.set(get(s, n.bid_price));
  tick.set(get(s, n.high_limited));
  tick.set(get(s, n.last_price));
  tick.set(get(s, n.low_limited));
  tick.set(get(s, n.open_interest));
  tick.set(get(s, n.prev_settlement));
  tick.set(get(s, n.iopv));
  tick.set(get(s, n.trading_phase_code));

  keep(c, n.g_history_tick, market_code, tick.dict(), true);

  py::object env = c.environment();
  py::object instrument = call_method(get(env, n.data_proxy), n.instruments, {market_code});
  py::object tick_object = n.new_TickObject.call(c.g(n.g_TickObject), {instrument, tick.dict()});
  c.post(c.event_type(n.c_TICK), {dt, dt, tick_object}, n.kw_tick);
}

void on_tick_order(py::handle, py::handle o, py::handle globals) {
  Ctx c(globals);
  const Names& n = c.n;
  py::object dt = c.gateway_time(get(o, n.order_time));
  py::object market_code = c.market_code(get(o, n.security_id), get(o, n.market_type));
  py::object side = call(c.g(n.g_get_side_from_relo_l2_order), {c.chr(get(o, n.side)), get(o, n.market_type)});
  BoundClassAttr create = n.c_order_create.bind(c.g(n.g_L2Order));
  py::object biz_index = get(o, n.biz_index);
  py::object price = get(o, n.order_price);
  py::object volume = get(o, n.order_volume);
  py::object order_type =
      call(c.g(n.g_get_order_type_from_relo_l2_order), {c.chr(get(o, n.order_type)), get(o, n.market_type)});
  py::object orig_order_no = get(o, n.orig_order_no);
  py::object l2_type =
      call(c.g(n.g_get_l2order_type_from_relo), {c.chr(get(o, n.order_type)), get(o, n.market_type)});
  py::object l2_order =
      create.call({biz_index, market_code, dt, side, price, volume, order_type, orig_order_no, l2_type});
  c.post(c.event_type(n.c_L2_ORDER), {dt, dt, l2_order}, n.kw_l2_order);
}

void on_tick_trade(py::handle, py::handle t, py::handle globals) {
  Ctx c(globals);
  const Names& n = c.n;
  py::object dt = c.gateway_time(get(t, n.trade_time));
  py::object market_code = c.market_code(get(t, n.security_id), get(t, n.market_type));
  const bool buy = compare(get(t, n.bid_appl_seq_num), get(t, n.offer_appl_seq_num), Py_GT);
  py::object side = (buy ? n.c_BUY : n.c_SELL).get(c.g(n.g_SIDE));
  BoundClassAttr create = n.c_transaction_create.bind(c.g(n.g_L2Transaction));
  py::object biz_index = get(t, n.biz_index);
  py::object price = get(t, n.trade_price);
  py::object volume = get(t, n.trade_volume);
  py::object value = get(t, n.value_trade);
  py::object trade_type = call(c.g(n.g_get_trade_type_from_relo), {c.chr(get(t, n.trade_type))});
  py::object bid_no = get(t, n.bid_appl_seq_num);
  py::object offer_no = get(t, n.offer_appl_seq_num);
  py::object l2_transaction =
      create.call({biz_index, market_code, dt, side, price, volume, value, trade_type, bid_no, offer_no});
  c.post(c.event_type(n.c_L2_TRANSACTION), {dt, dt, l2_transaction}, n.kw_l2_transaction);
}

// ---- bar callback -------------------------------------------------------------------------------

void on_bar(py::handle self, py::handle b, py::handle globals) {
  Ctx c(globals);
  const Names& n = c.n;
  py::object market_code = c.market_code(get(b, n.security_id), get(b, n.market_type));

  Record bar(n.bar_keys, n.direct_records);
  bar.set(market_code);
  bar.set(c.gateway_time(get(b, n.end_time)));
  bar.set(get(b, n.open));
  bar.set(get(b, n.close));
  bar.set(get(b, n.high));
  bar.set(get(b, n.low));
  bar.set(get(b, n.amount));
  bar.set(get(b, n.volume));
  bar.set(get(b, n.prev_close));
  keep(c, n.g_history_bar, market_code, bar.dict(), false);

  // Bars that share one end time are counted; the universe's size of them makes one BAR event.
  py::object current = get(self, n.current_trade_dt);
  if (compare(current, n.zero, Py_EQ) || compare(current, true_div(get(b, n.end_time), n.thousand), Py_EQ))
    put(self, n.bar_cnt, add(get(self, n.bar_cnt), n.one));
  else
    put(self, n.bar_cnt, n.one);
  put(self, n.current_trade_dt, true_div(get(b, n.end_time), n.thousand));

  py::object env = c.environment();
  py::object universe_size = call(c.g(n.g_len), {call_method(env, n.get_universe, {})});
  if (compare(get(self, n.bar_cnt), universe_size, Py_EQ)) {
    py::object whole = to_int(get(self, n.current_trade_dt));
    py::object d = call(c.g(n.g_convert_int_to_whole_date), {whole});
    c.post(c.event_type(n.c_BAR), {d, d}, n.kw_day);
    put(self, n.bar_cnt, n.zero);
  }
}

// The gateway's record callbacks, `method(self, record)`: called straight with the two values when
// the gateway passes them so, through the ordinary argument binding otherwise.
using RecordBody = void (*)(py::handle self, py::handle record, py::handle globals);

template <RecordBody Body>
py::object record_method(const Args& a) {
  Body(a[0], a[1], a.globals());
  return py::none();
}

template <RecordBody Body>
PyObject* record_vectorcall(PyObject* fn, PyObject* const* argv, size_t nargsf, PyObject* kwnames) {
  if (kwnames != nullptr || PyVectorcall_NARGS(nargsf) != 2)
    return FunctionAccess::call(fn, argv, nargsf, kwnames);
  try {
    Body(argv[0], argv[1], nimbra::detail::data_of(fn).globals);
    Py_RETURN_NONE;
  } catch (...) {
    set_python_error();
  }
  return nullptr;
}

// Give the class's function `name` the direct call of `Body`.
template <RecordBody Body>
void direct_record_call(py::handle cls, const char* name) {
  PyObject* fn = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, name);
  if (fn == nullptr || Py_TYPE(fn) != nimbra::detail::function_type())
    throw std::logic_error(std::string("no bridge method ") + name);
  reinterpret_cast<nimbra::detail::FunctionObject*>(fn)->vectorcall = &record_vectorcall<Body>;
}

// ---- login and account queries ------------------------------------------------------------------

py::object on_login(const Args& a) {
  Ctx c(a);
  const Names& n = c.n;
  py::handle r = a[1];
  c.log_info(text({py::str("on_login fund_account_id:"), get(r, n.fund_account_id), py::str(", error_code:"),
                   get(r, n.error_code)}));
  c.post(c.event_type(n.LOGIN),
         {get(r, n.client_seq_id), get(r, n.fund_account_id), get(r, n.error_code), get(r, n.error_msg)},
         n.kw_login);
  return py::none();
}

py::object on_query_asset(const Args& a) {
  Ctx c(a);
  const Names& n = c.n;
  py::handle r = a[1], request_id = a[2], code = a[3], msg = a[4];
  c.log_info(text({py::str("on_query_asset, "), get(r, n.fund_account_id), py::str(", leaves_value:"),
                   get(r, n.leaves_value), py::str(" code "), code, py::str("  ms "), msg}));
  if (compare(code, n.zero, Py_NE)) {
    c.post(c.event_type(n.QUERY_ACCOUNT), {request_id, get(r, n.fund_account_id), code, msg}, n.kw_account_fail);
    return py::none();
  }
  py::object asset = call(c.g(n.g_Asset), {get(r, n.fund_account_id), get(r, n.available_t1), get(r, n.frozen_all),
                                         get(r, n.market_value), get(r, n.total_asset), get(r, n.leaves_value),
                                         get(r, n.init_leaves_value)});
  c.post(c.event_type(n.QUERY_ACCOUNT), {request_id, get(r, n.fund_account_id), asset}, n.kw_account_ok);
  return py::none();
}

py::object position_of(const Ctx& c, py::handle record) {
  const Names& n = c.n;
  py::object market_code = c.market_code(get(record, n.security_id), get(record, n.market_id));
  py::object position =
      call(c.g(n.g_Position), {market_code, get(c.g(n.g_POSITION_DIRECTION), n.LONG), get(record, n.init_qty)});
  py::dict state = presized(6);
  dict_set(state, n.quantity, get(record, n.leaves_qty));
  dict_set(state, n.available_qty, get(record, n.available_qty));
  dict_set(state, n.avg_price, get(record, n.cost_price));
  dict_set(state, n.last_price, get(record, n.last_price));
  dict_set(state, n.market_value, get(record, n.market_value));
  dict_set(state, n.daily_pnl, get(record, n.profit_loss));
  call_method(position, n.set_state, {state});
  return position;
}

py::object on_query_position(const Args& a) {
  Ctx c(a);
  const Names& n = c.n;
  py::handle answer = a[1], request_id = a[2], code = a[3], msg = a[4];
  c.log_info(text({py::str("on_query_position: code:"), code, py::str(", msg:"), msg}));
  // A failed query is told as a position event, where the waiting side looks for it.
  if (compare(code, n.zero, Py_NE)) {
    c.post(c.event_type(n.QUERY_POSITION), {request_id, code, msg}, n.kw_position_fail);
    return py::none();
  }
  py::list positions;
  if (Py_IS_TYPE(answer.ptr(), &PyList_Type)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(answer.ptr()); ++i) {
      py::object record = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(answer.ptr(), i));
      try {
        positions.append(position_of(c, record));
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object reason = e.value();
        py::object message = text({py::str("on_query_position position do not add: "),
                                   get(record, n.security_id), py::str("  exception: "), reason});
        call_method(c.g(n.g_user_system_log), n.warning, {message});
      }
    }
  }
  // An empty answer is posted too (with no positions): nothing should wait on it forever.
  c.post(c.event_type(n.QUERY_POSITION), {request_id, positions}, n.kw_positions);
  return py::none();
}

// ---- order reports ------------------------------------------------------------------------------

py::object on_order(const Args& a) {
  Ctx c(a);
  const Names& n = c.n;
  py::handle r = a[1];
  static const std::pair<const char*, SlotAttr Names::*> kLogged[] = {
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
  py::object line = py::reinterpret_borrow<py::object>(n.empty);
  for (const auto& [literal, attr] : kLogged) {
    py::object shown = steal_or_throw(PyObject_Format(get(r, n.*attr).ptr(), n.empty.ptr()));
    line = steal_or_throw(PyUnicode_Concat(line.ptr(), py::str(literal).ptr()));
    line = steal_or_throw(PyUnicode_Concat(line.ptr(), shown.ptr()));
  }
  c.log_info(line);

  py::object orders = c.g(n.g_orders_dict);
  if (!contains(orders, get(r, n.client_order_id))) return py::none();
  py::object dq_order = item(orders, get(r, n.client_order_id));
  py::object account = c.account_of(dq_order);

  py::object status = get(r, n.order_status);
  py::object S = c.g(n.g_OrderStatusType);
  auto is = [&](const py::object& member) { return compare(status, get(S, member), Py_EQ); };
  py::object engine_status = c.g(n.g_ORDER_STATUS);
  auto state = [&](const py::object& member) { return get(engine_status, member); };
  // A filled, cancelled or rejected order is done: a late report never makes it live again.
  auto is_final = [&]() {
    py::object current = get(dq_order, n.status);
    return compare(current, state(n.FILLED), Py_EQ) || compare(current, state(n.CANCELLED), Py_EQ) ||
           compare(current, state(n.REJECTED), Py_EQ);
  };

  if (is(n.UnSend) || is(n.Sended)) {
    put(dq_order, n.secondary_order_id, get(r, n.counter_order_id));
    call_method(dq_order, n.set_frozen_cash, {get(r, n.frozen_trade_value)});
    py::object counter_id = get(r, n.counter_order_id);
    if (truthy(counter_id) && compare(counter_id, n.zero, Py_GT) &&
        compare(get(dq_order, n.status), state(n.ACTIVE), Py_NE) && !is_final()) {
      put(dq_order, n.status, state(n.ACTIVE));
      c.post(c.event_type(n.ORDER_CREATION_PASS), {account, c.deepcopy(dq_order)}, n.kw_order);
    }
  } else if (is(n.PartiallyFilled) || is(n.Filled) || is(n.PartiallyFilledPartiallyCancelled) ||
             is(n.WaitCancelled) || is(n.PartiallyFilledWaitCancelled) || is(n.Cancelled)) {
    if (compare(get(r, n.last_match_qty), n.zero, Py_GT)) {
      // The cumulative quantity tells a new fill from a report seen before: a replayed report
      // does not advance it past what the order already holds.
      py::object trade_qty = get(r, n.trade_qty);
      const bool has_total = compare(trade_qty, n.zero, Py_NE);
      const bool new_fill = !has_total || compare(trade_qty, get(dq_order, n.filled_quantity), Py_GT);
      if (new_fill) {
        py::object trade = call(get(c.g(n.g_Trade), n.__from_create__),
                                {get(dq_order, n.order_id), get(r, n.last_match_price), get(r, n.last_match_qty),
                                 get(dq_order, n.side), get(dq_order, n.position_effect),
                                 get(dq_order, n.market_code), get(dq_order, n.price)},
                                n.kw_trade_create);
        // Without a cumulative quantity the report has no figures to average over: the order
        // keeps its own, and the fill still reaches the engine as a trade.
        if (has_total) {
          put(dq_order, n.avg_price, true_div(get(r, n.total_trade_value), get(r, n.trade_qty)));
          put(dq_order, n.filled_quantity, get(r, n.trade_qty));
          put(dq_order, n.unfilled_quantity,
              steal_or_throw(PyNumber_Subtract(get(r, n.order_qty).ptr(), get(r, n.trade_qty).ptr())));
        }
        if (is(n.Filled))
          put(dq_order, n.status, state(n.FILLED));
        else if (is(n.PartiallyFilled) && !is_final())
          put(dq_order, n.status, state(n.PARTIALLY_FILLED));
        c.post(c.event_type(n.TRADE), {account, trade, c.deepcopy(dq_order)}, n.kw_trade);
      }
    }
    if (is(n.PartiallyFilledPartiallyCancelled) || is(n.Cancelled)) {
      put(dq_order, n.status, state(n.CANCELLED));
      c.post(c.event_type(n.ORDER_CANCELLATION_PASS), {account, c.deepcopy(dq_order)}, n.kw_order);
    } else if (is(n.PartiallyFilledWaitCancelled) || is(n.WaitCancelled)) {
      if (compare(get(dq_order, n.filled_quantity), n.zero, Py_GT) && !is_final())
        put(dq_order, n.status, state(n.PARTIALLY_FILLED));
      c.post(c.event_type(n.ORDER_PENDING_CANCEL), {account, c.deepcopy(dq_order)}, n.kw_order);
    }
  } else if (is(n.Reject)) {
    // A missing message leaves the reason as the code and the underscore.
    py::object message = get(r, n.error_msg);
    py::object reason = add(str_of(get(r, n.error_code)), n.underscore);
    if (!message.is_none()) reason = add(reason, str_of(message));
    call_method(dq_order, n.mark_rejected, {reason});
    call_method(dq_order, n.set_frozen_cash, {get(r, n.frozen_trade_value)});
    c.post(c.event_type(n.ORDER_UNSOLICITED_UPDATE), {account, c.deepcopy(dq_order)}, n.kw_order);
  }
  return py::none();
}

py::object on_trade(const Args&) { return py::none(); }

py::object on_order_action_error(const Args& a) {
  Ctx c(a);
  const Names& n = c.n;
  py::handle r = a[1];
  py::object orders = c.g(n.g_orders_dict);
  if (!contains(orders, get(r, n.client_order_id))) return py::none();
  py::object dq_order = item(orders, get(r, n.client_order_id));
  py::object account = c.account_of(dq_order);
  c.post(c.event_type(n.ORDER_CANCELLATION_REJECT), {account, c.deepcopy(dq_order)}, n.kw_order);
  return py::none();
}

// ---- algorithmic-order callbacks ----------------------------------------------------------------

py::object on_algo_login(const Args& a) {
  Ctx c(a);
  const Names& n = c.n;
  py::handle r = a[1];
  c.post(c.event_type(n.ALGO_LOGIN),
         {get(r, n.client_seq_id), get(r, n.trader_id), get(r, n.error_code), get(r, n.error_msg)},
         n.kw_algo_login);
  return py::none();
}

py::object on_create_algo_parent_order_res(const Args& a) {
  Ctx c(a);
  const Names& n = c.n;
  py::handle r = a[1];
  c.post(c.event_type(n.PARENT_ORDER_CREATE),
         {get(r, n.client_seq_id), get(r, n.sys_quote_id), get(r, n.error_code), get(r, n.error_msg)},
         n.kw_parent_create);
  return py::none();
}

py::object on_cancel_algo_parent_order_res(const Args& a) {
  Ctx c(a);
  const Names& n = c.n;
  py::handle r = a[1];
  c.post(c.event_type(n.PARENT_ORDER_CANCEL), {get(r, n.sys_quote_id), get(r, n.error_code), get(r, n.error_msg)},
         n.kw_parent_answer);
  return py::none();
}

py::object on_control_algo_parent_order_res(const Args& a) {
  Ctx c(a);
  const Names& n = c.n;
  py::handle r = a[1];
  py::object control = get(py::module_::import("pyrelo.enums"), n.AlgoControlType);
  // Pause and resume are told apart by the one control-type field of the answer.
  py::object control_type = get(r, n.control_type);
  const py::object* member = nullptr;
  if (compare(control_type, get(control, n.Pause), Py_EQ))
    member = &n.PARENT_ORDER_PAUSE;
  else if (compare(control_type, get(control, n.Resume), Py_EQ))
    member = &n.PARENT_ORDER_RESUME;
  if (member != nullptr)
    c.post(c.event_type(*member), {get(r, n.sys_quote_id), get(r, n.error_code), get(r, n.error_msg)},
           n.kw_parent_answer);
  return py::none();
}

py::object algo_update(const Args& a, const GlobalName& map_name, const GlobalName& model_class,
                       const py::object& member, const py::object& kw) {
  Ctx c(a);
  const Names& n = c.n;
  py::handle report = a[1];
  py::object key = get(report, n.sys_quote_id);
  py::object models = c.g(map_name);
  py::object existing = contains(models, key) ? item(models, key) : py::object(py::none());
  py::object model = call_method(c.g(model_class), n.from_relo, {report, existing});
  set_item(models, key, model);
  c.post(c.event_type(member), {c.deepcopy(model)}, kw);
  return py::none();
}

py::object on_algo_parent_order_update(const Args& a) {
  const Names& n = names();
  return algo_update(a, n.g_algo_parent_orders, n.g_AlgoParentOrder, n.PARENT_ORDER_UPDATE, n.kw_parent_update);
}

py::object on_algo_child_order_update(const Args& a) {
  const Names& n = names();
  return algo_update(a, n.g_algo_child_orders, n.g_AlgoChildOrder, n.CHILD_ORDER_UPDATE, n.kw_child_update);
}

py::object on_algo_child_order_trade(const Args& a) {
  const Names& n = names();
  return algo_update(a, n.g_algo_child_trades, n.g_AlgoChildTrade, n.CHILD_ORDER_TRADE, n.kw_child_trade);
}

// `from <module> import *`: the module's __all__, or its names without a leading underscore.
void import_star(py::module_& m, const char* module) {
  py::module_ src = py::module_::import(module);
  py::object public_names = get_optional(src, intern("__all__"));
  if (!public_names) {
    py::list all;
    for (py::handle key : src.attr("__dict__")) {
      py::str name = py::reinterpret_borrow<py::str>(key);
      if (!name.cast<std::string>().starts_with("_")) all.append(name);
    }
    public_names = all;
  }
  for (py::handle name : public_names) m.attr(name) = src.attr(name);
}

}  // namespace nimbra::live_bridge

PYBIND11_MODULE(live_bridge, m) {
  using namespace nimbra;
  namespace lb = nimbra::live_bridge;
  m.doc() = "实盘交易桥：把交易网关的回调转成引擎事件，放入进程内的事件环形队列。";

  import_from(m, "valtrix.nimbra.environment", {"Environment"});
  import_from(m, "valtrix.nimbra.core.events", {"EVENT", "Event"});
  import_from(m, "valtrix.nimbra.model.tick", {"TickObject"});
  import_from(m, "valtrix.nimbra.model.trade", {"Trade"});
  import_from(m, "valtrix.nimbra.model.l2_order", {"L2Order"});
  import_from(m, "valtrix.nimbra.model.l2_transaction", {"L2Transaction"});
  import_from(m, "valtrix.nimbra.utils.datetime_func", {"convert_int_to_whole_date", "convert_int_to_datetime"});
  import_from(m, "valtrix.nimbra.utils.trade_func",
              {"get_exchane_from_relo_mdtype", "get_relo_tdtype", "get_side_from_relo_l2_order",
               "get_order_type_from_relo_l2_order", "get_trade_type_from_relo", "get_l2order_type_from_relo"});
  import_from(m, "valtrix.nimbra.utils.logger", {"system_log", "user_system_log"});
  import_from(m, "valtrix.nimbra.model.algo_parent_order", {"AlgoParentOrder"});
  import_from(m, "valtrix.nimbra.model.algo_child_order", {"AlgoChildOrder"});
  import_from(m, "valtrix.nimbra.model.algo_child_trade", {"AlgoChildTrade"});
  import_from(m, "valtrix.nimbra.const", {"ORDER_STATUS", "POSITION_DIRECTION", "SIDE"});
  import_from(m, "valtrix.nimbra.portfolio.account", {"Asset"});
  import_from(m, "valtrix.nimbra.portfolio.position", {"Position"});
  m.attr("RB") = py::module_::import("numpy_ringbuffer").attr("RingBuffer");
  m.attr("np") = py::module_::import("numpy");
  import_from(m, "collections", {"deque"});
  m.attr("copy") = py::module_::import("copy");
  import_from(m, "datetime", {"datetime", "time", "timedelta"});
  import_from(m, "pyrelo", {"strategy"});
  lb::import_star(m, "pyrelo.enums");

  const lb::Names& n = lb::names();
  m.attr("relo_params") = py::dict();
  m.attr("event_queue") =
      call(m.attr("RB"), {py::int_(1000000), py::module_::import("builtins").attr("object")}, n.kw_ringbuffer);
  m.attr("history_bar") = py::dict();
  m.attr("history_tick") = py::dict();
  m.attr("orders_dict") = py::dict();
  m.attr("algo_parent_orders") = py::dict();
  m.attr("algo_child_orders") = py::dict();
  m.attr("algo_child_trades") = py::dict();

  def(m, "get_current_bar", {arg("market_code")}, [](const Args& a) { return lb::current(a, lb::names().g_history_bar); },
      "某证券最新的一根 bar（字典），没有时返回 None。");
  def(m, "get_current_tick", {arg("market_code")},
      [](const Args& a) { return lb::current(a, lb::names().g_history_tick); }, "某证券最新的一个 tick（字典），没有时返回 None。");
  def(m, "history_ticks", {arg("market_code"), arg("count")},
      [](const Args& a) { return lb::last_entries(a, lb::names().g_history_tick); },
      "某证券最近 count 个 tick（字典）的列表，旧的在前；没有时返回 None。");
  def(m, "history_bars", {arg("market_code"), arg("count")},
      [](const Args& a) { return lb::last_entries(a, lb::names().g_history_bar); },
      "某证券最近 count 根 bar（字典）的列表，旧的在前；没有时返回 None。");

  auto self_and = [](std::initializer_list<const char*> params) {
    std::vector<Param> out{arg("self")};
    for (const char* p : params) out.push_back(arg(p));
    return out;
  };
  std::vector<Method> methods = {
      {"__init__", self_and({"config"}), lb::strategy_init},
      {"initialize", self_and({"config"}), lb::initialize,
       "连接行情、交易和算法券商，订阅一分钟 bar，启动交易日定时器。"},
      {"on_initialize", self_and({}), lb::on_initialize},
      {"on_switch_day", self_and({}), lb::on_switch_day, "交易日切换：清空当日订单、历史和算法单映射。"},
      {"on_snapshot", self_and({"snapshot"}), lb::record_method<lb::on_snapshot>},
      {"on_tick_order", self_and({"tick_order"}), lb::record_method<lb::on_tick_order>},
      {"on_tick_trade", self_and({"tick_trade"}), lb::record_method<lb::on_tick_trade>},
      {"on_bar", self_and({"bar"}), lb::record_method<lb::on_bar>},
      {"on_login", self_and({"login_res"}), lb::on_login},
      {"on_query_asset", self_and({"asset_res", "request_id", "code", "msg"}), lb::on_query_asset},
      {"on_query_position", self_and({"query_position_res", "request_id", "code", "msg"}),
       lb::on_query_position},
      {"on_order", self_and({"order"}), lb::on_order},
      {"on_trade", self_and({"trade"}), lb::on_trade},
      {"on_order_action_error", self_and({"order_action_error"}), lb::on_order_action_error},
      {"on_algo_login", self_and({"algo_login_res"}), lb::on_algo_login},
      {"on_create_algo_parent_order_res", self_and({"create_parent_order_res"}),
       lb::on_create_algo_parent_order_res},
      {"on_cancel_algo_parent_order_res", self_and({"cancel_parent_order_res"}),
       lb::on_cancel_algo_parent_order_res},
      {"on_control_algo_parent_order_res", self_and({"control_parent_order_res"}),
       lb::on_control_algo_parent_order_res},
      {"on_algo_parent_order_update", self_and({"parent_order"}), lb::on_algo_parent_order_update},
      {"on_algo_child_order_update", self_and({"child_order"}), lb::on_algo_child_order_update},
      {"on_algo_child_order_trade", self_and({"child_trade"}), lb::on_algo_child_order_trade},
      {"create_time_listener", self_and({}), lb::create_time_listener},
      {"send_day_event", self_and({"event_type", "dt"}), lb::send_day_event},
      {"send_before_trading_event", self_and({}), lb::send_before_trading_event},
      {"send_after_trading_event", self_and({}), lb::send_after_trading_event},
      {"send_open_auction_event", self_and({}), lb::send_open_auction_event},
      {"set_timer", self_and({}), lb::set_timer},
  };
  py::object cls = make_class(m, "ReloStrategy", py::make_tuple(m.attr("strategy").attr("ReloStrategy")),
                              std::move(methods), py::dict(), "交易网关策略：把网关回调转成引擎事件。");
  lb::direct_record_call<lb::on_snapshot>(cls, "on_snapshot");
  lb::direct_record_call<lb::on_tick_order>(cls, "on_tick_order");
  lb::direct_record_call<lb::on_tick_trade>(cls, "on_tick_trade");
  lb::direct_record_call<lb::on_bar>(cls, "on_bar");
}
