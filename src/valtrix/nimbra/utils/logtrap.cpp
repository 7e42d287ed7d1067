// Log capture and replay: hold back one Logbook logger's records during a block, hand them over later.
#include "nimbra/module.hpp"
#include "nimbra/py_class.hpp"

namespace nimbra::logtrap {

py::object handler_init(const Args& a) {
  py::handle self = a[0];
  py::module_ builtins = py::module_::import("builtins");
  builtins.attr("super")(a.g("CaptureHandler"), self).attr("__init__")();
  self.attr("captured") = py::list();
  return py::none();
}

py::object handler_emit(const Args& a) {
  a[0].attr("captured").attr("append")(a[1]);
  return py::none();
}

py::object trap_init(const Args& a) {
  py::handle self = a[0];
  self.attr("_logger") = a[1];
  self.attr("_capture_handler") = a.g("CaptureHandler")();
  self.attr("_handlers") = py::none();
  // Entering a trap twice would overwrite the remembered handler list and lose it for good.
  self.attr("_active") = py::bool_(false);
  return py::none();
}

py::object trap_enter(const Args& a) {
  py::handle self = a[0];
  if (py::bool_(self.attr("_active")))
    raise(PyExc_RuntimeError,
          py::str("LogTrap is already active; it cannot be entered again before it exits"));
  py::object logger = self.attr("_logger");
  self.attr("_handlers") = logger.attr("handlers");
  py::list only;
  only.append(self.attr("_capture_handler"));
  logger.attr("handlers") = only;
  self.attr("_active") = py::bool_(true);
  return py::reinterpret_borrow<py::object>(self);
}

py::object trap_exit(const Args& a) {
  py::handle self = a[0];
  self.attr("_logger").attr("handlers") = self.attr("_handlers");
  self.attr("_active") = py::bool_(false);
  return py::none();
}

py::object trap_replay(const Args& a) {
  py::handle self = a[0];
  py::object logger = self.attr("_logger");
  // Replay what was captured when the call began. While the trap is active the logger hands each
  // record straight back to the capturing handler, so walking the live list would never end; with
  // the snapshot every record is handed over once and re-captured once.
  PyObject* copy = PySequence_List(self.attr("_capture_handler").attr("captured").ptr());
  if (copy == nullptr) throw py::error_already_set();
  py::list records = py::reinterpret_steal<py::list>(copy);
  py::object handle = logger.attr("handle");
  for (py::handle record : records) handle(record);
  return py::none();
}

}  // namespace nimbra::logtrap

PYBIND11_MODULE(logtrap, m) {
  using namespace nimbra;
  import_from(m, "logbook", {"Handler"});

  make_class(
      m, "CaptureHandler", py::make_tuple(m.attr("Handler")),
      {Method{"__init__", {arg("self")}, logtrap::handler_init},
       Method{
           "emit", {arg("self"), arg("record")}, logtrap::handler_emit, "把收到的日志记录追加到 captured。"}},
      py::dict(), "收集日志记录而不输出的 Logbook 处理器。");

  make_class(
      m, "LogTrap", py::make_tuple(),
      {Method{"__init__", {arg("self"), arg("logger")}, logtrap::trap_init},
       Method{"__enter__", {arg("self")}, logtrap::trap_enter},
       Method{"__exit__", {arg("self"), arg("exc_type"), arg("exc_val"), arg("exc_tb")}, logtrap::trap_exit},
       Method{"replay", {arg("self")}, logtrap::trap_replay, "把截获的日志记录按顺序再交给 logger 处理。"}},
      py::dict(), "在代码块运行期间截获某个 Logbook logger 的日志记录，之后可重放。");
}
