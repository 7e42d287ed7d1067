// Fallback for a backtest whose data service refuses convertible-bond data: the run starts, and every
// convertible order and instrument lookup then fails with the service's own refusal.
//
// Start-up imports this module only after catching the refusal and stores it in PERMISSION_ERROR; the
// order functions are registered here at import, so the raising function reads the global at each call.
#include "nimbra/module.hpp"
#include "nimbra/publish.hpp"
#include "nimbra/py_class.hpp"

namespace nimbra::dummy {

constexpr auto kRaiseError = signature(varargs("_"), varkw("__"));

// `raise PERMISSION_ERROR`, with the interpreter's rules for what may be raised.
py::object raise_error(ArgsOf<kRaiseError> a) {
  py::object error = a.g("PERMISSION_ERROR");
  PyObject* e = error.ptr();
  if (PyExceptionInstance_Check(e)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e)), e);
    throw py::error_already_set();
  }
  if (PyExceptionClass_Check(e)) {
    py::object instance = error();
    if (!PyExceptionInstance_Check(instance.ptr()))
      raise(PyExc_TypeError, py::str("calling {!r} should have returned an instance of BaseException, not {}")
                                 .format(error, py::str(Py_TYPE(instance.ptr())->tp_name)));
    PyErr_SetObject(e, instance.ptr());
    throw py::error_already_set();
  }
  raise(PyExc_TypeError, py::str("exceptions must derive from BaseException"));
}

constexpr auto kInstrumentType = signature(arg("self"));

py::object instrument_type(ArgsOf<kInstrumentType> a) {
  return a.g("INSTRUMENT_TYPE").attr("CONVERTIBLE");
}

constexpr auto kAllIdAndSyms = signature(arg("self"));

py::object all_id_and_syms(ArgsOf<kAllIdAndSyms> a) {
  return a.g("valtrix").attr("nimbra").attr("datac").attr("instruments")("Convertible");
}

constexpr auto kGetInstruments = signature(arg("self"), arg("id_or_syms"));

py::object get_instruments(ArgsOf<kGetInstruments> a) {
  a.g("raise_error")();
  return py::none();  // not reached: raise_error always raises
}

}  // namespace nimbra::dummy

NIMBRA_MODULE(dummy, m) {
  using namespace nimbra;
  import_as(m, "valtrix.nimbra.datac");
  import_from(m, "valtrix.nimbra.data.base_data_source.storage_interface",
              {"AbstractDayBarStore", "AbstractInstrumentStore"});
  import_from(m, "valtrix.nimbra.const", {"INSTRUMENT_TYPE"});
  static const char* const kOrderFunctions[] = {"order",
                                                "order_to",
                                                "order_shares",
                                                "order_value",
                                                "order_target_value",
                                                "order_percent",
                                                "order_target_percent",
                                                "exercise"};
  import_from(m, "valtrix.nimbra.apis.api_abstract",
              {kOrderFunctions[0], kOrderFunctions[1], kOrderFunctions[2], kOrderFunctions[3],
               kOrderFunctions[4], kOrderFunctions[5], kOrderFunctions[6], kOrderFunctions[7]});
  m.attr("PERMISSION_ERROR") = py::none();
  py::object raise_error = publish<dummy::kRaiseError>(m, "raise_error", dummy::raise_error, nullptr);

  py::object convertible = m.attr("INSTRUMENT_TYPE").attr("CONVERTIBLE");
  for (const char* name : kOrderFunctions) m.attr(name).attr("register")(convertible)(raise_error);

  py::dict day_bar_members;
  day_bar_members["get_bars"] = raise_error;
  make_class(m, "DummyDayBarStore", py::make_tuple(m.attr("AbstractDayBarStore")), {}, day_bar_members);

  py::handle property = builtin_type(PyProperty_Type);
  py::dict store_members;
  store_members["instrument_type"] = property(make_function<dummy::kInstrumentType>(
      m, "instrument_type", dummy::instrument_type, nullptr, "DummyInstrumentStore.instrument_type"));
  store_members["all_id_and_syms"] = property(make_function<dummy::kAllIdAndSyms>(
      m, "all_id_and_syms", dummy::all_id_and_syms, nullptr, "DummyInstrumentStore.all_id_and_syms"));
  make_class(m, "DummyInstrumentStore", py::make_tuple(m.attr("AbstractInstrumentStore")),
             {method<dummy::kGetInstruments>("get_instruments", dummy::get_instruments)}, store_members);
}
