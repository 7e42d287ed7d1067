// The data-service account in the environment: read, stored for this and later processes, confirmed.
#include <string>

#include "nimbra/module.hpp"
#include "nimbra/publish.hpp"
#include "nimbra/py_function.hpp"
#include "nimbra/py_ops.hpp"

namespace nimbra::cred_env {

inline constexpr const char* kLicenseName = "VALTRIX_LICENSE";
inline constexpr const char* kSecretMask = "******";

template <class A>
void echo(const A& a, const char* text) {
  a.g("click").attr("echo")(py::str(text));
}

constexpr auto kGetLicenseInfo = signature(arg("license_name", kLicenseName));

py::object get_license_info(ArgsOf<kGetLicenseInfo> a) {
  py::object value = a.g("os").attr("environ").attr("get")(a["license_name"]);
  if (!truthy(value)) {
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
  auto subprocess = import_names("subprocess", {"run", "DEVNULL"});
  const py::object &run = subprocess[0], &devnull = subprocess[1];
  py::object done;
  try {
    done = run(py::list(py::make_tuple(py::str("setx"), name, value)), py::arg("stdin") = devnull,
               py::arg("stdout") = devnull, py::arg("stderr") = devnull);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    Handling handling(e);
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

// The environment takes text only. Checked before any file is touched, so a refused value leaves the
// start-up files as they were; the error names the variables, never the value (the password).
inline void check_value(py::handle variables, py::handle value) {
  if (!PyUnicode_Check(value.ptr()))
    raise(PyExc_TypeError,
          py::str("str expected, not {}").format(py::type::handle_of(value).attr("__name__")));
  if (utf8_view(value)) return;
  raise(PyExc_ValueError, py::str("the value for {} is not valid UTF-8 text")
                              .format(py::str(", ").attr("join")(
                                  builtin_type(PyMap_Type)(builtin_type(PyUnicode_Type), variables))));
}

constexpr auto kSetToEnviron = signature(arg("variables"), arg("value"));

py::object set_to_environ(ArgsOf<kSetToEnviron> a) {
  py::object variables = borrow(a["variables"]);
  py::object value = borrow(a["value"]);
  py::object display =
      variables.equal(py::str(kLicenseName)) ? py::object(py::str("valtrix license")) : variables;
  if (!PyList_Check(variables.ptr())) variables = py::list(py::make_tuple(variables));
  check_value(variables, value);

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

constexpr auto kGetEnviron = signature();

py::object get_environ(ArgsOf<kGetEnviron> a) {
  return a.g("os").attr("environ").attr("get")("valtrixsdk_env");
}

}  // namespace nimbra::cred_env

NIMBRA_MODULE(cred_env, m) {
  using namespace nimbra;
  import_as(m, "os");
  import_as(m, "sys");
  import_as(m, "click");
  import_from(m, "valtrix.nimbra.sdk.shell_profile", {"update_bash_file"});

  namespace ce = nimbra::cred_env;
  publish<ce::kGetLicenseInfo>(
      m, "get_license_info", ce::get_license_info,
      "读取环境变量 license_name 中的账号，按第一个冒号拆分为 (用户名, 密码)；未配置时返回 (None, None)。");
  publish<ce::kSetToEnviron>(
      m, "set_to_environ", ce::set_to_environ,
      "把 value 保存到一个或多个环境变量中：当前进程，以及 shell 启动文件（Windows 上为用户环境变量）。");
  publish<ce::kGetEnviron>(m, "get_environ", ce::get_environ,
                           "返回环境变量 valtrixsdk_env 的值，未设置时返回 None。");
}
