// Shell start-up file update: keeps environment variables for later shells through export lines.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nimbra/module.hpp"
#include "nimbra/py_function.hpp"

namespace nimbra::shell_profile {

// One variable to keep: its name and the text that finds its old line.
struct Export {
  std::string name;
  std::string match;  // "export NAME="
};

// A name the shell can take on the left of "=": anything else would be run as shell code.
inline bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(s[0])) return false;
  for (char c : s.substr(1))
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

inline bool is_safe_char(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
}

// The value as a POSIX shell word that reads back as exactly this text.
inline std::string shell_quote(std::string_view text) {
  bool plain = !text.empty();
  for (char c : text)
    if (!is_safe_char(c)) {
      plain = false;
      break;
    }
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

// "export NAME=VALUE \n", the value already quoted.
inline void append_export_line(std::string& out, const std::string& match, const std::string& quoted_value) {
  out += match;
  out += quoted_value;
  out += " \n";
}

// New content of one file: every line holding a match text becomes that variable's export line (the
// first listed variable wins), and the variables found nowhere are appended in their order.
inline std::string rewrite(std::string_view content, const std::vector<Export>& exports,
                           const std::string& quoted_value) {
  std::string out;
  out.reserve(content.size() + 64);
  std::set<std::string> rewritten;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t end = content.find('\n', pos);
    end = end == std::string_view::npos ? content.size() : end + 1;
    std::string_view line = content.substr(pos, end - pos);
    pos = end;
    const Export* hit = nullptr;
    for (const Export& e : exports)
      if (line.find(e.match) != std::string_view::npos) {
        hit = &e;
        break;
      }
    if (hit != nullptr) {
      rewritten.insert(hit->name);
      append_export_line(out, hit->match, quoted_value);
    } else {
      out += line;
    }
  }
  for (const Export& e : exports) {
    if (rewritten.count(e.name) != 0) continue;
    // A last line without its line end would run into the appended export line.
    if (!out.empty() && out.back() != '\n') out += '\n';
    append_export_line(out, e.match, quoted_value);
  }
  return out;
}

inline std::string utf8(const py::str& text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

// Runs a clean-up call while an error is already on its way out; its own failure is dropped.
template <class F>
void quietly(F&& f) {
  try {
    f();
  } catch (py::error_already_set&) {
  }
}

// The whole file as text, with universal line ends turned into LF.
inline std::string read_text(py::handle file) {
  py::object f = py::module_::import("io").attr("open")(file, "r", py::arg("encoding") = "utf8");
  py::object text;
  try {
    text = f.attr("read")();
  } catch (py::error_already_set&) {
    quietly([&] { f.attr("close")(); });
    throw;
  }
  f.attr("close")();
  return utf8(py::reinterpret_borrow<py::str>(text));
}

// Writes a sibling temporary file and renames it over the file, so that a reader, or a failure part-way,
// never sees a half-written start-up file. A symlinked dotfile keeps its link: its target is replaced.
inline void replace_file(py::handle os, py::handle file, const std::string& content) {
  py::object path = os.attr("path");
  py::object real = path.attr("realpath")(file);
  py::object folder = path.attr("dirname")(real);
  py::str prefix = py::str(".{}.").format(path.attr("basename")(real));
  py::tuple made =
      py::module_::import("tempfile")
          .attr("mkstemp")(py::arg("suffix") = ".tmp", py::arg("prefix") = prefix, py::arg("dir") = folder);
  py::object fd = made[0], tmp = made[1];
  try {
    py::object f;
    try {
      f = py::module_::import("io").attr("open")(fd, "wb");
    } catch (py::error_already_set&) {
      quietly([&] { os.attr("close")(fd); });
      throw;
    }
    try {
      f.attr("write")(py::bytes(content));
      f.attr("flush")();
      os.attr("fsync")(fd);
    } catch (py::error_already_set&) {
      quietly([&] { f.attr("close")(); });
      throw;
    }
    f.attr("close")();
    // The file holds the data-service account in the clear.
    os.attr("chmod")(tmp, 0600);
    os.attr("replace")(tmp, real);
  } catch (py::error_already_set&) {
    quietly([&] { os.attr("unlink")(tmp); });
    throw;
  }
}

py::object update_bash_file(const Args& a) {
  // Everything the files will receive is checked before the first one is touched.
  // A name listed twice is kept once: its second line would say nothing new, and a long text given
  // as the list (one name per character) would otherwise append as many copies of the value.
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (py::handle item : py::iter(py::reinterpret_borrow<py::object>(a[0]))) {
    py::str text = py::str(item);
    // A non-ASCII name is no identifier; testing that first also keeps lone surrogates from the encoder.
    if (!PyUnicode_IS_ASCII(text.ptr()) || !is_identifier(utf8(text)))
      raise(PyExc_ValueError, py::str("not a shell variable name: {!r}").format(text));
    std::string name = utf8(text);
    if (seen.insert(name).second) names.push_back(std::move(name));
  }
  std::string value = utf8(py::str(a[1]));
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    std::string listed;
    for (const std::string& n : names) listed += (listed.empty() ? "" : ", ") + n;
    raise(PyExc_ValueError,
          py::str("the value for " + (listed.empty() ? std::string("the variables") : listed) +
                  " holds a line break or NUL character and cannot be kept in a start-up file"));
  }
  const std::string quoted = shell_quote(value);
  std::vector<Export> exports;
  exports.reserve(names.size());
  for (const std::string& n : names) exports.push_back(Export{n, "export " + n + "="});

  py::object os = a.g("os");
  py::object path = os.attr("path");
  py::object home = path.attr("expanduser")("~");
  for (py::handle entry : py::iter(a.g("BASH_FILE"))) {
    py::object file = path.attr("join")(home, entry);
    int exists = PyObject_IsTrue(path.attr("exists")(file).ptr());
    if (exists < 0) throw py::error_already_set();
    if (exists == 0) continue;
    replace_file(os, file, rewrite(read_text(file), exports, quoted));
  }
  return py::none();
}

}  // namespace nimbra::shell_profile

PYBIND11_MODULE(shell_profile, m) {
  using namespace nimbra;
  m.attr("os") = py::module_::import("os");
  import_from(m, "valtrix.nimbra.sdk.const", {"BASH_FILE"});

  def(m, "update_bash_file", {arg("variables"), arg("value")}, shell_profile::update_bash_file,
      "把 variables 中的每个环境变量以 export 行写入用户主目录下已存在的每个 shell 启动文件，"
      "值统一为 value（按 shell 规则加引号）。");
}
