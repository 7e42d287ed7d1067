// Log capture and replay: hold back one Logbook logger's records during a block, hand them over later.
#include "nimbra/module.hpp"
#include "nimbra/py_class.hpp"
#include "nimbra/py_ops.hpp"

namespace nimbra::logtrap {

constexpr auto kHandlerInit = signature(arg("self"));

py::object handler_init(ArgsOf<kHandlerInit> a) {
  py::handle self = a["self"];
  builtin_type(PySuper_Type)(a.g("CaptureHandler"), self).attr("__init__")();
  self.attr("captured") = py::list();
  return py::none();
}

constexpr auto kHandlerEmit = signature(arg("self"), arg("record"));

py::object handler_emit(ArgsOf<kHandlerEmit> a) {
  a["self"].attr("captured").attr("append")(a["record"]);
  return py::none();
}

constexpr auto kTrapInit = signature(arg("self"), arg("logger"));

py::object trap_init(ArgsOf<kTrapInit> a) {
  py::handle self = a["self"];
  self.attr("_logger") = a["logger"];
  self.attr("_capture_handler") = a.g("CaptureHandler")();
  self.attr("_handlers") = py::none();
  // Entering a trap twice would overwrite the remembered handler list and lose it for good.
  self.attr("_active") = py::bool_(false);
  return py::none();
}

constexpr auto kTrapEnter = signature(arg("self"));

py::object trap_enter(ArgsOf<kTrapEnter> a) {
  py::handle self = a["self"];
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

constexpr auto kTrapExit = signature(arg("self"), arg("exc_type"), arg("exc_val"), arg("exc_tb"));

py::object trap_exit(ArgsOf<kTrapExit> a) {
  py::handle self = a["self"];
  self.attr("_logger").attr("handlers") = self.attr("_handlers");
  self.attr("_active") = py::bool_(false);
  return py::none();
}

constexpr auto kTrapReplay = signature(arg("self"));

py::object trap_replay(ArgsOf<kTrapReplay> a) {
  py::handle self = a["self"];
  py::object logger = self.attr("_logger");
  // Replay what was captured when the call began. While the trap is active the logger hands each
  // record straight back to the capturing handler, so walking the live list would never end; with
  // the snapshot every record is handed over once and re-captured once.
  py::list records = new_list(self.attr("_capture_handler").attr("captured"));
  py::object handle = logger.attr("handle");
  for_each_item(records, [&](py::handle record) { handle(record); });
  return py::none();
}

}  // namespace nimbra::logtrap

NIMBRA_MODULE(logtrap, m) {
  using namespace nimbra;
  namespace lt = nimbra::logtrap;
  import_from(m, "logbook", {"Handler"});

  make_class(m, "CaptureHandler", py::make_tuple(m.attr("Handler")),
             {method<lt::kHandlerInit>("__init__", lt::handler_init),
              method<lt::kHandlerEmit>("emit", lt::handler_emit, "把收到的日志记录追加到 captured。")},
             py::dict(), "收集日志记录而不输出的 Logbook 处理器。");

  make_class(
      m, "LogTrap", py::make_tuple(),
      {method<lt::kTrapInit>("__init__", lt::trap_init), method<lt::kTrapEnter>("__enter__", lt::trap_enter),
       method<lt::kTrapExit>("__exit__", lt::trap_exit),
       method<lt::kTrapReplay>("replay", lt::trap_replay, "把截获的日志记录按顺序再交给 logger 处理。")},
      py::dict(), "在代码块运行期间截获某个 Logbook logger 的日志记录，之后可重放。");
}
