// Wire-protocol constants of the data service: the message-type, serialization and compression
// enumerations, and the 8-byte frame header (type, serialization, compression, body length).
#include <array>
#include <utility>

#include "nimbra/module.hpp"
#include "nimbra/publish.hpp"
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

constexpr auto kDecorator = signature(arg("cls"));

// The decorator with_metaclass returns; it holds `mcls`.
py::object remake_with_metaclass(ArgsOf<kDecorator> a) {
  py::handle cls = a["cls"], mcls = a.captured(0);
  py::object body = a.g("vars")(cls).attr("copy")();
  // Slot descriptors of the old class must not land in the new one.
  body.attr("pop")("__dict__", py::none());
  body.attr("pop")("__weakref__", py::none());
  return mcls(cls.attr("__name__"), cls.attr("__bases__"), body);
}

constexpr auto kWithMetaclass = signature(arg("mcls"));

// with_metaclass(mcls): a class decorator remaking the class with metaclass `mcls`.
py::object with_metaclass(ArgsOf<kWithMetaclass> a) {
  return make_closure<kDecorator>(this_module(), "decorator", py::make_tuple(a["mcls"]),
                                  remake_with_metaclass, "用元类 mcls 重新创建被装饰的类。",
                                  "with_metaclass.<locals>.decorator");
}

constexpr auto kSimpleEnumNew = signature(arg("mcs"), arg("name"), arg("bases"), arg("attrs"));

// SimpleEnum.__new__: records value -> member name in "__map" and the member values in "__key".
py::object simple_enum_new(ArgsOf<kSimpleEnumNew> a) {
  py::handle mcs = a["mcs"], name = a["name"], bases = a["bases"], attrs = a["attrs"];
  py::dict members;
  for (py::handle item : attrs.attr("items")()) {
    auto [key, value] = unpack<2>(item);
    if (!is_private_name(key)) members[value] = key;
  }
  attrs["__map"] = members;
  attrs["__key"] = py::frozenset(members);
  return a.g("type").attr("__new__")(mcs, name, bases, attrs);
}

// The class's own table, not one inherited from a base.
py::object own_entry(py::handle cls, const char* key) {
  return cls.attr("__dict__")[key];
}

constexpr auto kSimpleEnumGetitem = signature(arg("self"), arg("item"));

py::object simple_enum_getitem(ArgsOf<kSimpleEnumGetitem> a) {
  py::handle cls = a["self"], item = a["item"];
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

constexpr auto kSimpleEnumContains = signature(arg("self"), arg("item"));

py::object simple_enum_contains(ArgsOf<kSimpleEnumContains> a) {
  return py::bool_(contains(own_entry(a["self"], "__key"), a["item"]));
}

template <std::size_t N>
void make_enum(py::module_& m, py::handle decorator, const char* name, const std::array<Member, N>& members) {
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = py::str(name);
  for (const Member& member : members) ns[py::str(member.name)] = py::int_(member.value);
  py::object plain = builtin_type(PyType_Type)(py::str(name), py::tuple(), ns);
  m.attr(name) = decorator(plain);
}

}  // namespace nimbra::protocol

NIMBRA_MODULE(protocol, m) {
  using namespace nimbra;
  namespace pt = nimbra::protocol;
  publish<pt::kWithMetaclass>(m, "with_metaclass", pt::with_metaclass,
                              "返回类装饰器：用元类 mcls 重新创建被装饰的类。");

  py::object type = borrow(builtin_type(PyType_Type));
  make_class(m, "SimpleEnum", py::make_tuple(type),
             {static_method<pt::kSimpleEnumNew>("__new__", pt::simple_enum_new),
              method<pt::kSimpleEnumGetitem>("__getitem__", pt::simple_enum_getitem),
              method<pt::kSimpleEnumContains>("__contains__", pt::simple_enum_contains)},
             py::dict(), "整数枚举的元类：按值查成员名，并支持 in 判断。");

  py::object decorator = m.attr("with_metaclass")(m.attr("SimpleEnum"));
  pt::make_enum(m, decorator, "MSG_TYPE", pt::kMsgType);
  pt::make_enum(m, decorator, "SERIALIZATION_TYPE", pt::kSerializationType);
  pt::make_enum(m, decorator, "COMPRESSION_METHOD", pt::kCompressionMethod);

  m.attr("HEADER_FORMAT") = pt::HEADER_FORMAT;
  m.attr("HEADER_LENGTH") = pt::HEADER_LENGTH;
}
