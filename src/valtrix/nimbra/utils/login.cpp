// Data-service login with the account kept in the environment.
#include "nimbra/module.hpp"
#include "nimbra/publish.hpp"
#include "nimbra/py_function.hpp"
#include "nimbra/py_ops.hpp"

namespace nimbra::login {

constexpr auto kInitZlink = signature();

py::object init_zlink(ArgsOf<kInitZlink> a) {
  py::object info = a.g("get_license_info")();
  auto [user, pw] = unpack<2>(info);
  // An empty part means no usable account; the not-configured case has already been reported.
  if (truthy(user) && truthy(pw)) a.g("zlink").attr("init")(user, pw);
  return py::none();
}

}  // namespace nimbra::login

NIMBRA_MODULE(login, m) {
  using namespace nimbra;
  import_from(m, "valtrix", {"zlink"});
  import_from(m, "valtrix.nimbra.sdk.cred_env", {"get_license_info"});

  publish<login::kInitZlink>(m, "init_zlink", login::init_zlink,
                             "用环境变量 VALTRIX_LICENSE 中的账号登录数据服务客户端 zlink。");
}
