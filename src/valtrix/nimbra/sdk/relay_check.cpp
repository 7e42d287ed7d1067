// Proxy address validation: only HTTP, SOCKS4 and SOCKS5 proxies are taken.
#include "nimbra/module.hpp"
#include "nimbra/publish.hpp"
#include "nimbra/py_function.hpp"

namespace nimbra::relay_check {

inline constexpr const char* kSchemes[] = {"HTTP", "SOCKS4", "SOCKS5"};

constexpr auto kVerifyProxyUri = signature(arg("proxy_uri"));

py::object verify_proxy_uri(ArgsOf<kVerifyProxyUri> a) {
  py::object scheme = a.g("urlparse")(a["proxy_uri"]).attr("scheme").attr("upper")();
  for (const char* accepted : kSchemes)
    if (scheme.equal(py::str(accepted))) return py::bool_(true);
  // Reached only when no listed scheme matched, so HTTPS, or any other scheme, raises ValueError
  // here.
  raise(PyExc_ValueError, py::str("代理开头应该类似: http:// 、SOCKS4:// 或者 SOCKS5://"));
}

}  // namespace nimbra::relay_check

NIMBRA_MODULE(relay_check, m) {
  using namespace nimbra;
  // verify_proxy_uri finds urlparse among this module's names through a.g.
  import_from(m, "six.moves.urllib.parse", {"urlparse"});

  publish<relay_check::kVerifyProxyUri>(
      m, "verify_proxy_uri", relay_check::verify_proxy_uri,
      "检查代理地址的协议是否为 HTTP、SOCKS4 或 SOCKS5：是则返回 True，否则抛出 ValueError。");
}
