// Exchange-suffix conversion: engine codes (".XSHE", ".XSHG", ".XHKG") to data-service codes.
#include <string_view>

#include "nimbra/py_function.hpp"

namespace nimbra::code_mapper {

// The two-letter suffix replacing the ISO market identifier, or empty when the code has none of them.
inline std::string_view wind_suffix(std::string_view code) {
  if (code.ends_with(".XSHE")) return "SZ";
  if (code.ends_with(".XSHG")) return "SH";
  if (code.ends_with(".XHKG")) return "HK";
  return {};
}

py::object convert_exchange_to_wind(py::handle market_code) {
  py::str text = py::reinterpret_borrow<py::str>(market_code);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (utf8 == nullptr) throw py::error_already_set();
  std::string_view code(utf8, static_cast<std::size_t>(size));
  std::string_view suffix = wind_suffix(code);
  if (suffix.empty()) return py::reinterpret_borrow<py::object>(market_code);
  std::string out(code.substr(0, code.size() - 4));
  out += suffix;
  return py::str(out);
}

}  // namespace nimbra::code_mapper

PYBIND11_MODULE(code_mapper, m) {
  using namespace nimbra;
  def(m, "convert_exchange_to_wind", {arg("market_code")},
      [](const Args& a) -> py::object {
        py::handle code = a[0];
        if (PyUnicode_Check(code.ptr())) return code_mapper::convert_exchange_to_wind(code);
        // Anything else goes through its own endswith and slicing, as Python code would.
        static const char* const kSuffixes[][2] = {{".XSHE", "SZ"}, {".XSHG", "SH"}, {".XHKG", "HK"}};
        for (const auto& pair : kSuffixes) {
          if (py::bool_(code.attr("endswith")(pair[0])))
            return py::object(code[py::slice(py::none(), py::int_(-4), py::none())]) + py::str(pair[1]);
        }
        return py::reinterpret_borrow<py::object>(code);
      },
      "把以 .XSHE、.XSHG、.XHKG 结尾的代码转换为 .SZ、.SH、.HK 结尾的代码。");
}
