// The backtest mod for convertible bonds: at start-up it equips the engine with the convertible day-bar
// and instrument stores (or the permission fallback), suspended days, a matcher on the simulation broker,
// the cost decider, a front-end validator and, for one-minute runs, a minute-bar store.
#include <string>
#include <utility>
#include <vector>

#include "nimbra/module.hpp"
#include "nimbra/py_call.hpp"
#include "nimbra/py_class.hpp"
#include "nimbra/py_ops.hpp"

namespace nimbra::convertible_mod {

// What start-up needs of a data source, tested in this order.
constexpr const char* kRequiredCapabilities[] = {"register_day_bar_store", "register_instruments_store",
                                                 "append_suspend_date_set"};

// The package this module belongs to, for its relative imports.
template <class A>
std::string package_of(const A& a) {
  // Cuts the module's dotted __name__ at its last dot, so "a.b.mod" gives "a.b"; a name with no
  // dot comes back whole, since rfind then yields npos and substr keeps everything.
  std::string name = py::str(a.g("__name__")).cast<std::string>();
  return name.substr(0, name.rfind('.'));
}

// Start-up's imports count only a missing name or module as ImportError: a minute-bar store module
// that fails in another way reaches the caller instead of being logged as missing.
constexpr MissingName kImportRule = MissingName::NotFound;

// Only self is taken; the environment arrives later through start_up.
constexpr auto kInit = signature(arg("self"));

py::object init(ArgsOf<kInit> a) {
  py::handle self = a["self"];
  // Starts as None and is filled at the beginning of start_up, which register_minbar_store later
  // relies on.
  self.attr("_env") = py::none();
  // One convertible minute bar: numpy's default (unaligned) layout of seven 8-byte fields.
  py::list fields;
  // The timestamp is a little-endian 64-bit integer and the six price and volume fields are
  // little-endian doubles.
  fields.append(py::make_tuple("datetime", "<i8"));
  for (const char* name :
       {"open_price", "high_price", "low_price", "close_price", "volume", "total_turnover"})
    fields.append(py::make_tuple(name, "<f8"));
  py::dict dtypes_map;
  // Keyed by "Convertible"; register_minbar_store hands this whole map to the minute-bar store.
  dtypes_map["Convertible"] = a.g("np").attr("dtype")(fields);
  self.attr("_dtypes_map") = dtypes_map;
  return py::none();
}

constexpr auto kStartUp = signature(arg("self"), arg("env"), arg("mod_config"));

py::object start_up(ArgsOf<kStartUp> a) {
  py::handle self = a["self"], env = a["env"], mod_config = a["mod_config"];
  // Saved before the run-type check, so even a disabled mod keeps the environment.
  self.attr("_env") = env;
  py::object convertible_type = a.g("INSTRUMENT_TYPE").attr("CONVERTIBLE");
  // Anything but a backtest returns here, before any import or registration.
  if (compare(env.attr("config").attr("base").attr("run_type"), a.g("RUN_TYPE").attr("BACKTEST"), Py_NE)) {
    a.g("system_log").attr("info")("mod_convertible only support backtest, disabled");
    return py::none();
  }
  const std::string package = package_of(a);
  // Imported only for what importing it does; the returned names are not kept.
  import_names(package, {"api"}, kImportRule);

  auto data = import_names(
      package + ".data",
      {"ConvertibleInstrumentStore", "XRDataDayBarStore", "ConvertibleSuspendedDaysDataset"}, kImportRule);
  const py::object &instrument_store_cls = data[0], &day_bar_store_cls = data[1],
                   &suspended_days_cls = data[2];
  py::object day_bar_store = day_bar_store_cls();

  py::object instruments_store;
  // Building the store and loading every instrument both probe the service's permission; a refusal
  // in either step takes the fallback.
  try {
    instruments_store = instrument_store_cls();
    instruments_store.attr("get_all_instruments")();
  } catch (py::error_already_set& refusal) {
    Handling handling(refusal);
    // The class is looked up only now, through the data package, as an except clause would.
    py::object denied =
        a.g("valtrix").attr("nimbra").attr("datac").attr("share").attr("errors").attr("PermissionDenied");
    // Only PermissionDenied is handled; any other error propagates unchanged.
    if (!refusal.matches(denied)) throw;
    py::object fallback = import_names(package, {"dummy"}, kImportRule)[0];
    // Set before DummyInstrumentStore is built so that dummy's raise_error finds the refusal at
    // each later call.
    fallback.attr("PERMISSION_ERROR") = refusal.value();
    instruments_store = fallback.attr("DummyInstrumentStore")();
  }
  py::object suspend_date_set = suspended_days_cls();

  import_names(package, {"position"}, kImportRule);
  py::object broker_cls = import_names("valtrix.nimbra.mod.mod_sys_simulation.simulation_broker",
                                       {"SimulationBroker"}, kImportRule)[0];
  auto matchers = import_names(
      package + ".matcher",
      {"ConvertibleBarMatcher", "ConvertibleTickMatcher", "ConvertibleCounterPartyMatcher"}, kImportRule);

  py::object broker = env.attr("broker");
  // A falsy broker is replaced by a new SimulationBroker built from the sys_simulation config.
  if (!truthy(broker)) broker = broker_cls(env, env.attr("config").attr("mod").attr("sys_simulation"));
  // A broker of another class gets no matcher and is not set on the environment.
  if (!is_instance(broker, broker_cls)) {
    a.g("system_log")
        .attr("info")("mod_convertible: signal mode enabled, some transaction type may not be supported");
  } else {
    py::object matcher_cls = matchers[0];
    // Bar frequencies keep the bar matcher; tick runs use the counterparty matcher under
    // COUNTERPARTY_OFFER and the tick matcher otherwise.
    if (compare(env.attr("config").attr("base").attr("frequency"), py::str("tick"), Py_EQ)) {
      py::object matching_type = env.attr("config").attr("mod").attr("sys_simulation").attr("matching_type");
      matcher_cls = compare(matching_type, a.g("MATCHING_TYPE").attr("COUNTERPARTY_OFFER"), Py_EQ)
                        ? matchers[2]
                        : matchers[1];
    }
    py::object matcher = matcher_cls(env, env.attr("config").attr("mod").attr("sys_simulation"));
    broker.attr("register_matcher")(convertible_type, matcher);
    // Called also when the broker came from the environment, re-setting the same object.
    env.attr("set_broker")(broker);
  }

  py::object data_source = env.attr("data_source");
  // Without a data source one is built from the base config; one that already exists is reused as
  // is.
  if (!truthy(data_source)) {
    py::object base = env.attr("config").attr("base");
    py::object path = base.attr("data_bundle_path");
    py::object future_info;
    // An unavailable future_info gives an empty dict.
    if (!get_optional(base, "future_info"))
      future_info = py::dict();
    else
      future_info = base.attr("future_info");
    // Stays False unless the configured accounts include the future account type.
    py::object trading_parameters = py::bool_(false);
    py::object future_account = a.g("DEFAULT_ACCOUNT_TYPE").attr("FUTURE");  // `in`'s left operand first
    if (contains(base.attr("accounts"), future_account))
      trading_parameters = base.attr("futures_time_series_trading_parameters");
    py::object end_date = base.attr("end_date");
    data_source = a.g("BaseDataSource")(path, future_info, trading_parameters, end_date);
  }
  // Checked in kRequiredCapabilities order, also for a data source that came from the environment;
  // the first missing one raises, naming the source's type.
  for (const char* capability : kRequiredCapabilities) {
    if (!get_optional(data_source, capability))
      raise(PyExc_RuntimeError, py::str("Only support BaseDataSource like data source, current: {}")
                                    .format(py::reinterpret_borrow<py::object>(
                                        reinterpret_cast<PyObject*>(Py_TYPE(data_source.ptr())))));
  }
  data_source.attr("register_day_bar_store")(convertible_type, day_bar_store);
  data_source.attr("register_instruments_store")(instruments_store);
  // A falsy suspended-days set is not appended.
  if (truthy(suspend_date_set)) data_source.attr("append_suspend_date_set")(suspend_date_set);
  // Set only after every convertible store is registered on it.
  env.attr("set_data_source")(data_source);

  py::object decider_cls =
      import_names(package + ".transaction", {"ConvertibleTransactionDecider"}, kImportRule)[0];
  // Both values come from the mod's own config.
  py::object decider = decider_cls(mod_config.attr("commission_rate"), mod_config.attr("min_commission"));
  env.attr("set_transaction_cost_decider")(convertible_type, decider);

  py::object validator_cls = import_names(package + ".validator", {"ConvertibleValidator"}, kImportRule)[0];
  env.attr("add_frontend_validator")(validator_cls(env));

  // Only exactly "1m" runs get a minute-bar store; other frequencies skip it.
  if (compare(env.attr("config").attr("base").attr("frequency"), py::str("1m"), Py_EQ))
    self.attr("_register_minbar_store")(data_source);
  return py::none();
}

constexpr auto kRegisterMinbarStore = signature(arg("self"), arg("data_source"));

py::object register_minbar_store(ArgsOf<kRegisterMinbarStore> a) {
  py::handle self = a["self"], data_source = a["data_source"];
  // A data source that cannot take minute-bar stores disables them with an info log instead of
  // failing.
  if (!get_optional(data_source, "register_minbar_store")) {
    a.g("system_log")
        .attr("info")(
            py::str("convertible minbar store disabled, current data source {}").format(data_source));
    return py::none();
  }
  py::object store_cls;
  try {
    store_cls = import_names("valtrix.nimbra.mod.mod_quant_data.data_sources.data_store", {"H5MinBarStore"},
                             kImportRule)[0];
  } catch (py::error_already_set& e) {
    // Under kImportRule only a missing module or name is an ImportError, so a data_store module
    // that fails otherwise still propagates.
    if (!e.matches(PyExc_ImportError)) throw;
    Handling handling(e);
    a.g("system_log").attr("warning")("contertible minbar store disabled, mod_quant_data needed");
    return py::none();
  }
  // self._env.config.mod.quant_data.h5_minbar_path, None when a step of it is missing
  py::object h5_minbar_path = borrow(self);
  // Walks one attribute per step; if config.mod lacks quant_data, the path becomes None and the
  // bundle's "h5" directory is used.
  for (const char* step : {"_env", "config", "mod", "quant_data", "h5_minbar_path"}) {
    h5_minbar_path = get_optional(h5_minbar_path, step);
    if (!h5_minbar_path) {
      h5_minbar_path = py::none();
      break;
    }
  }
  py::object join = a.g("os").attr("path").attr("join");
  // An empty path falls back too, since the test is truthiness.
  py::object directory =
      truthy(h5_minbar_path)
          ? h5_minbar_path
          : join(self.attr("_env").attr("config").attr("base").attr("data_bundle_path"), "h5");
  // os.path.join with a single argument returns that argument unchanged.
  py::object minbar_path = join(directory);
  // Receives the dtype map that __init__ built.
  py::object store = store_cls(minbar_path, self.attr("_dtypes_map"));
  data_source.attr("register_minbar_store")(a.g("INSTRUMENT_TYPE").attr("CONVERTIBLE"), store);
  return py::none();
}

constexpr auto kTearDown = signature(arg("self"), arg("code"), arg_none("exception"));

// Nothing is undone at tear-down; the code and exception are ignored.
py::object tear_down(ArgsOf<kTearDown>) {
  return py::none();
}

}  // namespace nimbra::convertible_mod

NIMBRA_MODULE(mod, m) {
  using namespace nimbra;
  import_as(m, "os");
  import_as(m, "valtrix.nimbra.datac");
  import_as(m, "numpy", "np");
  import_from(m, "valtrix.nimbra.const",
              {"INSTRUMENT_TYPE", "RUN_TYPE", "MATCHING_TYPE", "DEFAULT_ACCOUNT_TYPE"});
  import_from(m, "valtrix.nimbra.data.base_data_source", {"BaseDataSource"});
  import_from(m, "valtrix.nimbra.interface", {"AbstractMod"});
  import_from(m, "valtrix.nimbra.utils.logger", {"system_log"});
  namespace cm = nimbra::convertible_mod;
  // start_up and _register_minbar_store read self._env, so __init__ must run first to create _env
  // and _dtypes_map.
  make_class(m, "ConvertibleMod", py::make_tuple(m.attr("AbstractMod")),
             {method<cm::kInit>("__init__", cm::init), method<cm::kStartUp>("start_up", cm::start_up),
              method<cm::kRegisterMinbarStore>("_register_minbar_store", cm::register_minbar_store),
              method<cm::kTearDown>("tear_down", cm::tear_down)});
}
