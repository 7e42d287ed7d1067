// Shell start-up file update: keeps environment variables for later shells through export lines.
#include <cerrno>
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

// The whole file as text, read from the descriptor that holds its lock, with universal line ends
// turned into LF. A file that is not UTF-8 is refused by name only: the decoder's own error would
// carry the file's bytes, old account lines included.
inline std::string read_text(py::handle fd, py::handle file) {
  py::object open = import_names("io", {"open"})[0];
  py::object f = open(fd, "r", py::arg("encoding") = "utf8", py::arg("closefd") = false);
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

// Writes over the open file as open(file, "w") does: a regular file is emptied and written from its
// start, a device takes the text as it comes. Its kind, links, mode and owner stay as they are.
inline void write_in_place(py::handle os, py::handle fd, bool regular, const std::string& content) {
  if (regular) {
    os.attr("ftruncate")(fd, 0);
    os.attr("lseek")(fd, 0, os.attr("SEEK_SET"));
  }
  py::object f = import_names("io", {"open"})[0](fd, "wb", py::arg("closefd") = false);
  try {
    f.attr("write")(py::bytes(content));
  } catch (...) {
    quietly([&] { f.attr("close")(); });
    throw;
  }
  f.attr("close")();
}

// Writes a sibling temporary file and renames it over the file, so that a reader, or a failure part-way,
// never sees a half-written start-up file. A symlinked dotfile keeps its link: its target is replaced.
// The new file takes the old one's mode, owner and group (`old`: its stat). Where one of them cannot be
// kept (the folder takes no new file from this account, or the system refuses the owner) nothing is
// replaced and the answer is false: the caller writes in place, as open() would. On any failure the
// temporary file, which holds the secret, is removed before the error goes on.
inline bool replace_file(py::handle os, py::handle file, py::handle old, py::handle mode_bits,
                         const std::string& content) {
  // hasattr: only an AttributeError means "no chown"; any other error of the lookup passes.
  py::object chown = get_optional(os, "chown");
  py::object path = os.attr("path");
  py::object real = path.attr("realpath")(file);
  py::object folder = path.attr("dirname")(real);
  py::str prefix = py::str(".{}.").format(path.attr("basename")(real));
  py::object mkstemp = import_names("tempfile", {"mkstemp"})[0];
  py::tuple made;
  try {
    made = mkstemp(py::arg("suffix") = ".tmp", py::arg("prefix") = prefix, py::arg("dir") = folder);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_PermissionError)) throw;
    return false;
  }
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
    // The owner first: a change of owner clears the set-user-ID and set-group-ID bits of the mode.
    py::object now = os.attr("stat")(tmp);
    if (!old.attr("st_uid").equal(now.attr("st_uid")) || !old.attr("st_gid").equal(now.attr("st_gid"))) {
      bool owned = false;
      if (chown) {
        try {
          chown(tmp, old.attr("st_uid"), old.attr("st_gid"));
          owned = true;
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_OSError)) throw;
        }
      }
      if (!owned) {
        os.attr("unlink")(tmp);
        return false;
      }
    }
    os.attr("chmod")(tmp, mode_bits(old.attr("st_mode")));
    os.attr("replace")(tmp, real);
  } catch (...) {
    quietly([&] { os.attr("unlink")(tmp); });
    throw;
  }
  return true;
}

// What the update of one file calls, looked up once per call.
struct Calls {
  py::object os, is_regular, is_device, is_folder, mode_bits, flock, exclusive;
};

// Whether the file of this stat is a regular file, or else a character device. A device (a start-up
// file switched off by a link to /dev/null) is written in place. Any other kind is refused before a
// byte moves: a FIFO would wait for a second process to read or write it, and a block device is no
// text file.
inline bool is_regular_file(const Calls& c, py::handle file, py::handle status) {
  py::object mode = status.attr("st_mode");
  if (truthy(c.is_regular(mode))) return true;
  if (!truthy(c.is_device(mode)))
    raise(PyExc_OSError, EINVAL, "Not a regular file or character device", file);
  return false;
}

// Updates the start-up file open at `fd` under an exclusive lock held from the read to the write, so
// that a second writer waits and then reads what the first wrote. The lock is flock on the file itself:
// it holds for every name of a hard-linked file, for a device and for a file only root may write, needs
// no lock file beside a start-up file, and, unlike a record lock, stays while other descriptors of the
// same file are closed. False when the path no longer names the file that was opened (another writer
// replaced it while this one waited): the caller opens it again.
inline bool update_open_file(const Calls& c, py::handle file, py::handle fd,
                             const std::vector<Export>& exports, const std::string& quoted) {
  py::object opened = c.os.attr("fstat")(fd);
  // Again on what was opened: the path may name another file since it was first looked at.
  const bool regular = is_regular_file(c, file, opened);
  if (!regular) c.os.attr("set_blocking")(fd, true);
  c.flock(fd, c.exclusive);
  py::object now;
  try {
    now = c.os.attr("stat")(file);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
    return false;
  }
  if (!now.attr("st_ino").equal(opened.attr("st_ino")) || !now.attr("st_dev").equal(opened.attr("st_dev")))
    return false;
  const std::string content = rewrite(read_text(fd, file), exports, quoted);
  // Renaming a new file over this one would cut a hard link or make a device a regular file.
  const bool replaceable = regular && compare(now.attr("st_nlink"), py::int_(1), Py_EQ);
  if (!replaceable || !replace_file(c.os, file, now, c.mode_bits, content))
    write_in_place(c.os, fd, regular, content);
  return true;
}

// Updates one start-up file; a missing one is skipped.
inline void update_file(const Calls& c, py::handle file, const std::vector<Export>& exports,
                        const std::string& quoted) {
  py::object path = c.os.attr("path");
  // Read and write, so that the system checks the caller's rights as open(file, "w") does (root's
  // included) and its error names the file; without blocking, so that a FIFO is found out, not waited on.
  py::object flags = c.os.attr("O_RDWR") | c.os.attr("O_NONBLOCK");
  for (;;) {
    if (!truthy(path.attr("exists")(file))) return;
    // Before opening it: opening a FIFO would wake a process waiting at its other end. A folder is left
    // to the opening, whose IsADirectoryError is open()'s.
    py::object status = c.os.attr("stat")(file);
    if (!truthy(c.is_folder(status.attr("st_mode")))) is_regular_file(c, file, status);
    py::object fd = c.os.attr("open")(file, flags);
    bool done = false;
    try {
      done = update_open_file(c, file, fd, exports, quoted);
    } catch (...) {
      quietly([&] { c.os.attr("close")(fd); });
      throw;
    }
    c.os.attr("close")(fd);
    if (done) return;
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

  Calls c;
  c.os = a.g("os");
  std::vector<py::object> tests = import_names("stat", {"S_ISREG", "S_ISCHR", "S_ISDIR", "S_IMODE"});
  c.is_regular = tests[0], c.is_device = tests[1], c.is_folder = tests[2], c.mode_bits = tests[3];
  std::vector<py::object> locks = import_names("fcntl", {"flock", "LOCK_EX"});
  c.flock = locks[0], c.exclusive = locks[1];
  py::object path = c.os.attr("path");
  py::object home = path.attr("expanduser")("~");
  for (py::handle entry : py::iter(a.g("BASH_FILE")))
    update_file(c, path.attr("join")(home, entry), exports, quoted);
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
