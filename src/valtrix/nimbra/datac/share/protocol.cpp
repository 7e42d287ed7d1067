// Wire-protocol constants of the data service: the message-type, serialization and compression
// enumerations, and the 8-byte frame header (type, serialization, compression, body length).
#include <array>
#include <utility>

#include "nimbra/py_class.hpp"
#include "nimbra/py_function.hpp"
#include "nimbra/py_ops.hpp"

namespace nimbra::protocol {

struct Member {
  const char* name;
  int value;
};

constexpr std::array<Member, 9> kMsgType = {{{"HANDSHAKE", 0},
                                             {"REQUEST", 1},
                                             {"RESPONSE", 2},
                                             {"ERROR", 3},
                                             {"STREAM_START", 4},
                                             {"STREAM_END", 5},
                                             {"FEED", 6},
                                             {"TABLE", 7},
                                             {"TABLE2", 8}}};
constexpr std::array<Member, 3> kSerializationType = {{{"RAW", 0}, {"JSON", 1}, {"MSGPACK", 2}}};
constexpr std::array<Member, 5> kCompressionMethod = {
    {{"NONE", 0}, {"SNAPPY", 1}, {"ZLIB", 2}, {"BROTLI", 3}, {"ZSTD", 4}}};

// Little-endian, standard sizes: u16 message type, u8 serialization, u8 compression, u32 body length.
constexpr const char* HEADER_FORMAT = "<HBBI";
constexpr int HEADER_LENGTH = 8;

// with_metaclass(mcls): a class decorator remaking the class with metaclass `mcls`.
py::object with_metaclass(py::module_ module, const Args& a) {
  return make_closure(
      module, "decorator", {arg("cls")}, py::make_tuple(a[0]),
      [](const Args& d) -> py::object {
        py::handle cls = d[0], mcls = d.captured(0);
        py::object body = d.g("vars")(cls).attr("copy")();
        // Slot descriptors of the old class must not land in the new one.
        body.attr("pop")("__dict__", py::none());
        body.attr("pop")("__weakref__", py::none());
        return mcls(cls.attr("__name__"), cls.attr("__bases__"), body);
      },
      "用元类 mcls 重新创建被装饰的类。", "with_metaclass.<locals>.decorator");
}

// SimpleEnum.__new__: records value -> member name in "__map" and the member values in "__key".
py::object simple_enum_new(const Args& a) {
  py::handle mcs = a[0], name = a[1], bases = a[2], attrs = a[3];
  py::dict members;
  for (py::handle item : attrs.attr("items")()) {
    auto [key, value] = unpack<2>(item);
    if (!is_private_name(key)) members[value] = key;
  }
  attrs["__map"] = members;
  py::object values = py::reinterpret_steal<py::object>(PyFrozenSet_New(members.ptr()));
  if (!values) throw py::error_already_set();
  attrs["__key"] = values;
  return a.g("type").attr("__new__")(mcs, name, bases, attrs);
}

// The class's own table, not one inherited from a base.
py::object own_entry(py::handle cls, const char* key) {
  return cls.attr("__dict__")[key];
}

py::object simple_enum_getitem(const Args& a) {
  py::handle cls = a[0], item = a[1];
  py::object members = own_entry(cls, "__map");
  py::object values = own_entry(cls, "__key");
  if (!contains(values, item)) {
    // Unknown values give a readable label rather than an error.
    py::object label =
        py::str("unknown ") + str_of(cls.attr("__name__")) + py::str("(") + str_of(item) + py::str(")");
    return label;
  }
  return members[item];
}

py::object simple_enum_contains(const Args& a) {
  return py::bool_(contains(own_entry(a[0], "__key"), a[1]));
}

template <std::size_t N>
void make_enum(py::module_& m, py::handle decorator, const char* name, const std::array<Member, N>& members) {
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = py::str(name);
  for (const Member& member : members) ns[py::str(member.name)] = py::int_(member.value);
  py::object plain = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      py::str(name), py::tuple(), ns);
  m.attr(name) = decorator(plain);
}

}  // namespace nimbra::protocol

PYBIND11_MODULE(protocol, m) {
  using namespace nimbra;
  namespace pt = nimbra::protocol;
  def(
      m, "with_metaclass", {arg("mcls")}, [m](const Args& a) { return pt::with_metaclass(m, a); },
      "返回类装饰器：用元类 mcls 重新创建被装饰的类。");

  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  py::dict attrs;
  attrs["__new__"] = py::module_::import("builtins")
                         .attr("staticmethod")(make_function(
                             m, "__new__", {arg("mcs"), arg("name"), arg("bases"), arg("attrs")},
                             pt::simple_enum_new, nullptr, "SimpleEnum.__new__"));
  make_class(m, "SimpleEnum", py::make_tuple(type),
             {Method{"__getitem__", {arg("self"), arg("item")}, pt::simple_enum_getitem},
              Method{"__contains__", {arg("self"), arg("item")}, pt::simple_enum_contains}},
             attrs, "整数枚举的元类：按值查成员名，并支持 in 判断。");

  py::object decorator = m.attr("with_metaclass")(m.attr("SimpleEnum"));
  pt::make_enum(m, decorator, "MSG_TYPE", pt::kMsgType);
  pt::make_enum(m, decorator, "SERIALIZATION_TYPE", pt::kSerializationType);
  pt::make_enum(m, decorator, "COMPRESSION_METHOD", pt::kCompressionMethod);

  m.attr("HEADER_FORMAT") = pt::HEADER_FORMAT;
  m.attr("HEADER_LENGTH") = pt::HEADER_LENGTH;
}
