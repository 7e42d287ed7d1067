// Data-service login with the account kept in the environment.
#include "nimbra/py_function.hpp"

namespace nimbra::login {

inline bool truthy(py::handle value) {
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object init_zlink(const Args& a) {
  py::object info = a.g("get_license_info")();
  // Unpacks into exactly two values, with the interpreter's own errors otherwise.
  if (Py_TYPE(info.ptr())->tp_iter == nullptr && !PySequence_Check(info.ptr()))
    raise(PyExc_TypeError,
          py::str("cannot unpack non-iterable {} object").format(Py_TYPE(info.ptr())->tp_name));
  py::object items[2];
  std::size_t got = 0;
  for (py::handle item : py::iter(info)) {
    if (got == 2) raise(PyExc_ValueError, py::str("too many values to unpack (expected 2)"));
    items[got++] = py::reinterpret_borrow<py::object>(item);
  }
  if (got < 2)
    raise(PyExc_ValueError, py::str("not enough values to unpack (expected 2, got {})").format(got));
  // An empty part means no usable account; the not-configured case has already been reported.
  if (truthy(items[0]) && truthy(items[1])) a.g("zlink").attr("init")(items[0], items[1]);
  return py::none();
}

}  // namespace nimbra::login

PYBIND11_MODULE(login, m) {
  using namespace nimbra;
  import_from(m, "valtrix", {"zlink"});
  import_from(m, "valtrix.nimbra.sdk.cred_env", {"get_license_info"});

  def(m, "init_zlink", {}, login::init_zlink,
      "用环境变量 VALTRIX_LICENSE 中的账号登录数据服务客户端 zlink。");
}
