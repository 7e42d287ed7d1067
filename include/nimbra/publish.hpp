// Declarative publication of a data function: its name, compile-time signature, body, doc and
// decorators are given once, and the decorators are made and applied as a decorated def would:
//
//   @export_as_api                                                   (export_api)
//   @compatible_with_parm(name="country", value="cn", replace="market")   (country)
//   @xrdatah_serialize(converter=http_conv_list_to_csv, name=<converter>) (converter)
//   @lru_cache(<lru_cache>)                                           (lru_cache)
//   def name(...): ...
//
// The decorator expressions run top to bottom (export_as_api is looked up, then the others are
// made), then the function is made and the decorators apply bottom up; what the outermost returns is
// bound in the module under the name. The decorators are read from the module's globals, so the
// module must have imported `export_as_api`, `compatible_with_parm`, `xrdatah_serialize`,
// `http_conv_list_to_csv` and `lru_cache` for the decorators it uses.
#pragma once

#include <utility>

#include "nimbra/py_function.hpp"

namespace nimbra {

struct Decorators {
  const char* converter = nullptr;  // header name of the list-to-CSV text converter; none when null
  bool country = false;             // accept the retired keyword `country` for `market`
  bool export_api = false;          // publish on the data package's interface
  int lru_cache = 0;                // the size of the module's `lru_cache` around the function; none when 0
};

// Make the function `name` from signature `S` and `body`, decorate it and bind it in `m`.
template <const auto& S, class Body>
py::object publish(py::module_& m, const char* name, Body body, const char* doc, Decorators d = {}) {
  py::object export_as_api, country, converter, cache;
  if (d.export_api) export_as_api = m.attr("export_as_api");
  if (d.country)
    country = m.attr("compatible_with_parm")(py::arg("name") = "country", py::arg("value") = "cn",
                                             py::arg("replace") = "market");
  if (d.converter)
    converter = m.attr("xrdatah_serialize")(py::arg("converter") = m.attr("http_conv_list_to_csv"),
                                            py::arg("name") = d.converter);
  if (d.lru_cache != 0) cache = m.attr("lru_cache")(d.lru_cache);
  py::object f = make_function<S>(m, name, std::move(body), doc);
  if (cache) f = cache(f);
  if (converter) f = converter(f);
  if (country) f = country(f);
  if (export_as_api) f = export_as_api(f);
  m.attr(name) = f;
  return f;
}

}  // namespace nimbra
