// The data-service account in the environment: read, stored for this and later processes, confirmed.
#include <string>

#include "nimbra/module.hpp"
#include "nimbra/py_function.hpp"

namespace nimbra::cred_env {

inline constexpr const char* kLicenseName = "VALTRIX_LICENSE";
inline constexpr const char* kSecretMask = "******";

inline void echo(const Args& a, const char* text) {
  a.g("click").attr("echo")(py::str(text));
}

py::object get_license_info(const Args& a) {
  py::object value = a.g("os").attr("environ").attr("get")(a[0]);
  int set = PyObject_IsTrue(value.ptr());
  if (set < 0) throw py::error_already_set();
  if (set == 0) {
    echo(a, "当前环境未配置用户名和密码");
    return py::make_tuple(py::none(), py::none());
  }
  // Split at the first colon: the password may hold colons, the user name cannot. A text without any
  // colon is all user name with an empty password, so no login is tried with it.
  py::tuple parts = value.attr("partition")(":");
  return py::make_tuple(parts[0], parts[2]);
}

// Starts `setx name value` directly (no command interpreter), waits for it and reports its failure.
// Neither its output nor any error text carries the value: it is the account's password.
inline void setx(py::handle name, py::handle value) {
  py::module_ subprocess = py::module_::import("subprocess");
  py::object devnull = subprocess.attr("DEVNULL");
  py::object done;
  try {
    done = subprocess.attr("run")(py::list(py::make_tuple(py::str("setx"), name, value)),
                                  py::arg("stdin") = devnull, py::arg("stdout") = devnull,
                                  py::arg("stderr") = devnull);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    py::object cause = e.value();
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_OSError)(
        py::str("setx could not be started to set {}: {}").format(name, cause.attr("strerror")));
    PyException_SetCause(exc.ptr(), cause.release().ptr());
    PyErr_SetObject(PyExc_OSError, exc.ptr());
    throw py::error_already_set();
  }
  py::object code = done.attr("returncode");
  if (!code.equal(py::int_(0)))
    raise(PyExc_OSError, py::str("setx failed to set {} (exit status {})").format(name, code));
}

py::object set_to_environ(const Args& a) {
  py::object variables = py::reinterpret_borrow<py::object>(a[0]);
  py::object value = py::reinterpret_borrow<py::object>(a[1]);
  py::object display =
      variables.equal(py::str(kLicenseName)) ? py::object(py::str("valtrix license")) : variables;
  if (!PyList_Check(variables.ptr())) variables = py::list(py::make_tuple(variables));

  py::str platform = py::str(a.g("sys").attr("platform"));
  if (py::bool_(platform.attr("startswith")("win"))) {
    for (py::handle name : variables) setx(name, value);
  } else {
    a.g("update_bash_file")(variables, value);
  }
  py::object environ = a.g("os").attr("environ");
  for (py::handle name : variables) environ[name] = value;

  a.g("click").attr("echo")(py::str("当前 {} 已设置为 {}").format(py::str(display), kSecretMask));
  echo(a, "请重启当前的 terminal ");
  return py::none();
}

py::object get_environ(const Args& a) {
  return a.g("os").attr("environ").attr("get")("valtrixsdk_env");
}

}  // namespace nimbra::cred_env

PYBIND11_MODULE(cred_env, m) {
  using namespace nimbra;
  m.attr("os") = py::module_::import("os");
  m.attr("sys") = py::module_::import("sys");
  m.attr("click") = py::module_::import("click");
  import_from(m, "valtrix.nimbra.sdk.shell_profile", {"update_bash_file"});

  def(m, "get_license_info", {arg("license_name", cred_env::kLicenseName)}, cred_env::get_license_info,
      "读取环境变量 license_name 中的账号，按第一个冒号拆分为 (用户名, 密码)；未配置时返回 (None, None)。");
  def(m, "set_to_environ", {arg("variables"), arg("value")}, cred_env::set_to_environ,
      "把 value 保存到一个或多个环境变量中：当前进程，以及 shell 启动文件（Windows 上为用户环境变量）。");
  def(m, "get_environ", {}, cred_env::get_environ, "返回环境变量 valtrixsdk_env 的值，未设置时返回 None。");
}
