// Shell start-up file update: keeps environment variables for later shells through export lines.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nimbra/module.hpp"
#include "nimbra/publish.hpp"
#include "nimbra/py_call.hpp"
#include "nimbra/py_function.hpp"
#include "nimbra/py_ops.hpp"
#include "shell_text.hpp"

namespace nimbra::shell_profile {

using shell_text::Export;
using shell_text::is_identifier;
using shell_text::rewrite;
using shell_text::shell_quote;

// Runs a clean-up call while an error is already on its way out; its own failure is dropped.
template <class F>
void quietly(F&& f) {
  try {
    f();
  } catch (py::error_already_set&) {
  }
}

// The whole file as text, with universal line ends turned into LF. A file that is not UTF-8 is refused
// by name only: the decoder's own error would carry the file's bytes, old account lines included.
inline std::string read_text(py::handle file) {
  py::object open = import_names("io", {"open"})[0];
  py::object f = open(file, "r", py::arg("encoding") = "utf8");
  py::object text;
  try {
    text = f.attr("read")();
  } catch (py::error_already_set& e) {
    const bool undecodable = e.matches(PyExc_UnicodeDecodeError);
    quietly([&] { f.attr("close")(); });
    if (!undecodable) throw;
    raise(PyExc_ValueError, py::str("start-up file {} is not UTF-8 text").format(file));
  }
  f.attr("close")();
  // A strict decoder gives no lone surrogate; were one there, the file is refused by name as above.
  const auto data = utf8_view(text);
  if (!data) raise(PyExc_ValueError, py::str("start-up file {} is not UTF-8 text").format(file));
  return std::string(*data);
}

// Gives the new file the old one's owner and group, so that a file rewritten by another account (root
// running the set-up for a user) stays the user's. Where the system does not allow it, the file keeps
// the running account as owner.
inline void keep_owner(py::handle os, py::handle tmp, py::handle real) {
  // hasattr: only an AttributeError means "no chown"; any other error of the lookup passes.
  if (!get_optional(os, "chown")) return;
  try {
    py::object old = os.attr("stat")(real);
    py::object now = os.attr("stat")(tmp);
    if (old.attr("st_uid").equal(now.attr("st_uid")) && old.attr("st_gid").equal(now.attr("st_gid"))) return;
    os.attr("chown")(tmp, old.attr("st_uid"), old.attr("st_gid"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
  }
}

// Writes a sibling temporary file and renames it over the file, so that a reader, or a failure part-way,
// never sees a half-written start-up file. A symlinked dotfile keeps its link: its target is replaced.
// On any failure the temporary file, which holds the secret, is removed before the error goes on.
inline void replace_file(py::handle os, py::handle file, const std::string& content) {
  py::object path = os.attr("path");
  py::object real = path.attr("realpath")(file);
  py::object folder = path.attr("dirname")(real);
  py::str prefix = py::str(".{}.").format(path.attr("basename")(real));
  py::object mkstemp = import_names("tempfile", {"mkstemp"})[0];
  py::tuple made = mkstemp(py::arg("suffix") = ".tmp", py::arg("prefix") = prefix, py::arg("dir") = folder);
  py::object fd = made[0], tmp = made[1];
  try {
    py::object f;
    try {
      f = import_names("io", {"open"})[0](fd, "wb");
    } catch (...) {
      quietly([&] { os.attr("close")(fd); });
      throw;
    }
    try {
      f.attr("write")(py::bytes(content));
      f.attr("flush")();
      os.attr("fsync")(fd);
    } catch (...) {
      quietly([&] { f.attr("close")(); });
      throw;
    }
    f.attr("close")();
    // The file holds the data-service account in the clear.
    os.attr("chmod")(tmp, 0600);
    keep_owner(os, tmp, real);
    os.attr("replace")(tmp, real);
  } catch (...) {
    quietly([&] { os.attr("unlink")(tmp); });
    throw;
  }
}

// "A, B" of the listed names, for messages that must say which variable without its value.
inline std::string listed_names(const std::vector<std::string>& names) {
  std::string listed;
  for (const std::string& n : names) listed += (listed.empty() ? "" : ", ") + n;
  return listed.empty() ? std::string("the variables") : listed;
}

// str(value) as UTF-8. A text the encoder refuses (a lone surrogate) is reported by variable name:
// the encoder's own error would hold the whole value, the account's password.
inline std::string value_text(py::handle value, const std::vector<std::string>& names) {
  py::str text = py::str(value);
  const auto data = utf8_view(text);
  if (!data)
    raise(PyExc_ValueError, py::str("the value for " + listed_names(names) +
                                    " is not valid UTF-8 text and cannot be kept in a start-up file"));
  return std::string(*data);
}

constexpr auto kUpdateBashFile = signature(arg("variables"), arg("value"));

py::object update_bash_file(ArgsOf<kUpdateBashFile> a) {
  // Everything the files will receive is checked before the first one is touched.
  // A name listed twice is kept once: its second line would say nothing new, and a long text given
  // as the list (one name per character) would otherwise append as many copies of the value.
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (py::handle item : py::iter(borrow(a["variables"]))) {
    py::str text = py::str(item);
    // A non-ASCII name is no identifier; testing that first also keeps lone surrogates from the encoder.
    const auto name = PyUnicode_IS_ASCII(text.ptr()) ? utf8_view(text) : std::nullopt;
    if (!name || !is_identifier(*name))
      raise(PyExc_ValueError, py::str("not a shell variable name: {!r}").format(text));
    if (seen.emplace(*name).second) names.emplace_back(*name);
  }
  std::string value = value_text(a["value"], names);
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    raise(PyExc_ValueError,
          py::str("the value for " + listed_names(names) +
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
    if (!truthy(path.attr("exists")(file))) continue;
    replace_file(os, file, rewrite(read_text(file), exports, quoted));
  }
  return py::none();
}

}  // namespace nimbra::shell_profile

NIMBRA_MODULE(shell_profile, m) {
  using namespace nimbra;
  import_as(m, "os");
  import_from(m, "valtrix.nimbra.sdk.const", {"BASH_FILE"});

  publish<shell_profile::kUpdateBashFile>(
      m, "update_bash_file", shell_profile::update_bash_file,
      "把 variables 中的每个环境变量以 export 行写入用户主目录下已存在的每个 shell 启动文件，"
      "值统一为 value（按 shell 规则加引号）。");
}
