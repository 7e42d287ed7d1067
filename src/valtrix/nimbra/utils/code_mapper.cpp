// Exchange-suffix conversion: engine codes (".XSHE", ".XSHG", ".XHKG") to data-service codes.
#include <string_view>

#include "nimbra/module.hpp"
#include "nimbra/publish.hpp"
#include "nimbra/py_function.hpp"

namespace nimbra::code_mapper {

// The two-letter suffix replacing the ISO market identifier, or empty when the code has none of them.
inline std::string_view wind_suffix(std::string_view code) {
  if (code.ends_with(".XSHE")) return "SZ";
  if (code.ends_with(".XSHG")) return "SH";
  if (code.ends_with(".XHKG")) return "HK";
  return {};
}

// An exact str. Only its last five characters decide, so they are read as code points: the text is
// never encoded (lone surrogates are valid text here) and long codes cost nothing extra.
py::object convert_exact(py::handle market_code) {
  PyObject* text = market_code.ptr();
  const Py_ssize_t size = PyUnicode_GET_LENGTH(text);
  constexpr Py_ssize_t kTail = 5;
  if (size < kTail) return py::reinterpret_borrow<py::object>(market_code);
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  char tail[kTail];
  for (Py_ssize_t i = 0; i < kTail; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, size - kTail + i);
    if (c > 127) return py::reinterpret_borrow<py::object>(market_code);
    tail[i] = static_cast<char>(c);
  }
  const std::string_view suffix = wind_suffix(std::string_view(tail, kTail));
  if (suffix.empty()) return py::reinterpret_borrow<py::object>(market_code);
  py::object head = steal_or_throw(PyUnicode_Substring(text, 0, size - 4));
  return steal_or_throw(PyUnicode_Concat(head.ptr(), py::str(suffix.data(), suffix.size()).ptr()));
}

constexpr auto kConvertExchangeToWind = signature(arg("market_code"));

py::object convert_exchange_to_wind(ArgsOf<kConvertExchangeToWind> a) {
  py::handle code = a["market_code"];
  if (PyUnicode_CheckExact(code.ptr())) return convert_exact(code);
  // Anything else, str subclasses included, goes through its own endswith, slicing and +, as Python
  // code would.
  static const char* const kSuffixes[][2] = {{".XSHE", "SZ"}, {".XSHG", "SH"}, {".XHKG", "HK"}};
  for (const auto& pair : kSuffixes) {
    if (py::bool_(code.attr("endswith")(pair[0])))
      return py::object(code[py::slice(py::none(), py::int_(-4), py::none())]) + py::str(pair[1]);
  }
  return py::reinterpret_borrow<py::object>(code);
}

}  // namespace nimbra::code_mapper

NIMBRA_MODULE(code_mapper, m) {
  using namespace nimbra;
  publish<code_mapper::kConvertExchangeToWind>(
      m, "convert_exchange_to_wind", code_mapper::convert_exchange_to_wind,
      "把以 .XSHE、.XSHG、.XHKG 结尾的代码转换为 .SZ、.SH、.HK 结尾的代码。");
}
