// Python-function objects for C++ implementations.
//
// pybind11's builtin functions cannot take new attributes, have no real signature and do not bind as
// methods. Every public function and method of the package is instead an instance of one type,
// `valtrix.nimbra.function`, shared by all modules through the interpreter's state dict: it binds
// its arguments the way the interpreter binds a def (names, defaults, *args, **kwargs and the
// interpreter's own TypeError texts, in its order), carries a __dict__, reports __name__,
// __qualname__, __module__, __doc__, __defaults__, __kwdefaults__ and an inspect.Signature, is a
// descriptor, so that storing it in a class makes a method, and pickles by reference. It cannot be
// instantiated from Python. The type itself is in detail/function_type.hpp.
//
// A function is made from a compile-time signature and a body that reads its arguments by name:
//
//   constexpr auto kSig = signature(arg("date"), arg("n", 1), arg_none("market"));
//   py::object body(ArgsOf<kSig> a) { ... a["n"] ... a.g("zlink") ... }
//   make_function<kSig>(m, "name", body, "doc");   // or publish<kSig>(...) from publish.hpp
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "nimbra/detail/function_type.hpp"
#include "nimbra/py_core.hpp"

namespace nimbra {

// One parameter written at compile time: its name, kind and a default that is None, a bool, an int,
// a float, a text, or an object made once when the function is made (a list, say, shared by every
// call as a def's default is). Becomes a Param when the function is made.
struct ParamSpec {
  enum class Default : unsigned char { Required, None, Bool, Int, Float, Text, Made };
  const char* name = nullptr;
  Kind kind = Kind::Positional;
  Default def = Default::Required;
  long long int_value = 0;
  double float_value = 0;
  const char* text = nullptr;
  py::object (*make)() = nullptr;

  Param param() const {
    py::object d;
    switch (def) {
      case Default::Required:
        break;
      case Default::None:
        d = py::none();
        break;
      case Default::Bool:
        d = py::bool_(int_value != 0);
        break;
      case Default::Int:
        d = py::int_(int_value);
        break;
      case Default::Float:
        d = py::float_(float_value);
        break;
      case Default::Text:
        d = py::str(text);
        break;
      case Default::Made:
        d = make();
        break;
    }
    return Param{name, kind, std::move(d)};
  }
};

namespace detail {
constexpr ParamSpec spec(const char* name, Kind kind) {
  ParamSpec p;
  p.name = name;
  p.kind = kind;
  return p;
}
constexpr ParamSpec with_none(ParamSpec p) {
  p.def = ParamSpec::Default::None;
  return p;
}
constexpr ParamSpec with(ParamSpec p, bool v) {
  p.def = ParamSpec::Default::Bool;
  p.int_value = v ? 1 : 0;
  return p;
}
constexpr ParamSpec with(ParamSpec p, long long v) {
  p.def = ParamSpec::Default::Int;
  p.int_value = v;
  return p;
}
constexpr ParamSpec with(ParamSpec p, double v) {
  p.def = ParamSpec::Default::Float;
  p.float_value = v;
  return p;
}
constexpr ParamSpec with(ParamSpec p, const char* v) {
  p.def = ParamSpec::Default::Text;
  p.text = v;
  return p;
}
template <class T>
concept ConstexprDefault =
    std::is_same_v<std::remove_cvref_t<T>, bool> || std::is_integral_v<std::remove_cvref_t<T>> ||
    std::is_floating_point_v<std::remove_cvref_t<T>> || std::is_convertible_v<T, const char*>;
template <class T>
constexpr ParamSpec with_value(ParamSpec p, T&& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>)
    return with(p, bool(v));
  else if constexpr (std::is_integral_v<U>)
    return with(p, static_cast<long long>(v));
  else if constexpr (std::is_floating_point_v<U>)
    return with(p, static_cast<double>(v));
  else
    return with(p, static_cast<const char*>(v));
}
}  // namespace detail

// Parameters: `name`, `name=<default>`, `name=None`, `*name`, keyword-only `name[=<default>]`,
// `**name`. A default of another type (a list, any object) is made by `arg_made`.
constexpr ParamSpec arg(const char* name) {
  return detail::spec(name, Kind::Positional);
}
template <class T>
  requires detail::ConstexprDefault<T>
constexpr ParamSpec arg(const char* name, T&& def) {
  return detail::with_value(detail::spec(name, Kind::Positional), std::forward<T>(def));
}
constexpr ParamSpec arg_none(const char* name) {
  return detail::with_none(detail::spec(name, Kind::Positional));
}
// `name=<object>`: `make` builds the default once, when the function is made.
constexpr ParamSpec arg_made(const char* name, py::object (*make)()) {
  ParamSpec p = detail::spec(name, Kind::Positional);
  p.def = ParamSpec::Default::Made;
  p.make = make;
  return p;
}
constexpr ParamSpec varargs(const char* name) {
  return detail::spec(name, Kind::VarPositional);
}
constexpr ParamSpec kwonly(const char* name) {
  return detail::spec(name, Kind::KeywordOnly);
}
template <class T>
  requires detail::ConstexprDefault<T>
constexpr ParamSpec kwonly(const char* name, T&& def) {
  return detail::with_value(detail::spec(name, Kind::KeywordOnly), std::forward<T>(def));
}
constexpr ParamSpec varkw(const char* name) {
  return detail::spec(name, Kind::VarKeyword);
}

// A parameter list known at compile time. The function is made from it, and the body reads its
// arguments by name through ArgsOf<signature>: the name is looked up while compiling, so a
// misspelt name does not compile and a read by name costs what a read by position does.
template <std::size_t N>
struct Signature {
  std::array<ParamSpec, N> params;

  consteval std::size_t slot(std::string_view name) const {
    for (std::size_t i = 0; i < N; ++i)
      if (std::string_view(params[i].name) == name) return i;
    throw "the function has no parameter of this name";  // stops the compile
  }
  std::vector<Param> to_params() const {
    std::vector<Param> out;
    out.reserve(N);
    for (const ParamSpec& p : params) out.push_back(p.param());
    return out;
  }
};

template <class... P>
consteval Signature<sizeof...(P)> signature(P... params) {
  return Signature<sizeof...(P)>{{ParamSpec(params)...}};
}

// The arguments of a function made from signature `S`, read by parameter name: a["fields"].
template <const auto& S>
class ArgsOf {
 public:
  struct Name {
    std::size_t slot;
    consteval Name(const char* name) : slot(S.slot(name)) {}  // NOLINT: implicit by design
  };
  explicit ArgsOf(const Args& a) : a_(a) {}
  py::handle operator[](Name n) const { return a_.values_[n.slot]; }
  py::object g(const char* name) const { return a_.g(name); }
  py::handle globals() const { return a_.globals(); }
  // The i-th object the function was made to hold (see make_closure).
  py::handle captured(std::size_t i) const { return a_.captured(i); }
  // Every argument in declaration order, to hand on by position to another callable.
  py::tuple all() const {
    py::tuple t(S.params.size());
    for (std::size_t i = 0; i < S.params.size(); ++i) t[i] = py::handle(a_.values_[i]);
    return t;
  }

 private:
  const Args& a_;
};

// Make a function from a compile-time signature; `body` takes ArgsOf<S> and reads arguments by name.
template <const auto& S, class Body>
py::object make_function(py::handle module, const char* name, Body body, const char* doc = nullptr,
                         const char* qualname = nullptr) {
  Impl impl = [body = std::move(body)](const Args& a) -> py::object { return body(ArgsOf<S>(a)); };
  return detail::make_function_from(module, name, S.to_params(), std::move(impl), doc, qualname);
}

// A function that holds Python objects for its body, as a Python closure holds its cells: the body
// reads them with a.captured(i). Held in the function object rather than captured by the C++
// lambda, they are visible to the garbage collector, so a cycle through them (a listener that holds
// its own source, say) is freed like any other.
template <const auto& S, class Body>
py::object make_closure(py::handle module, const char* name, py::tuple captured, Body body,
                        const char* doc = nullptr, const char* qualname = nullptr) {
  py::object f = make_function<S>(module, name, std::move(body), doc, qualname);
  reinterpret_cast<detail::FunctionObject*>(f.ptr())->data->captured = std::move(captured);
  return f;
}

}  // namespace nimbra
