// Asking the data service: one call that looks `zlink` up in the module's globals (at call time,
// so a replaced client takes effect), calls the operation, unpacks the reply into (data, code, msg)
// as `data, code, msg = reply` does, and applies the reply policy that the function declares.
//
//   constexpr service::Policy kRange{.success = service::Success::ZlinkIsSuccessCode,
//                                    .no_data_text = "trade_calendar无数据"};
//   service::Reply r = service::ask(a, kRange, "trade_calendar", py::arg("market") = ...);
//   if (!r) return r.nothing();   // None (or a new empty list), the no-data text already printed
//   ... r.data ...
//
// The policy says which success test the code gets (none, zlink.is_success_code or
// ApiRspCode.is_succ), whether a failed code raises ValueError(fail_text.format(code, msg)) or gives
// nothing, whether a reply without a table or with an empty one gives nothing, what nothing is, and
// the text printed then; `failed` is what a failed code gives when it does not raise. Tests run in
// that order: code, missing table, empty table. A table the policy lets through is the caller's to
// read: a None table left through fails where it is read, as the plain Python would. Replies are
// never changed.
#pragma once

#include <utility>

#include "nimbra/module.hpp"
#include "nimbra/py_call.hpp"
#include "nimbra/py_ops.hpp"

namespace nimbra::service {

enum class Success { Unchecked, ZlinkIsSuccessCode, ApiRspCodeIsSucc };
enum class Nothing { None, EmptyList };

// Fields in this order (designated initializers must keep it).
struct Policy {
  Success success = Success::Unchecked;
  const char* fail_text = nullptr;     // a failed code raises ValueError with this text; else gives `failed`
  bool none_is_nothing = true;         // data None gives `nothing`
  bool empty_is_nothing = false;       // data.empty gives `nothing`
  Nothing nothing = Nothing::None;     // what the function returns for a reply without data
  const char* no_data_text = nullptr;  // printed through builtins.print when the reply gives nothing
  Nothing failed = Nothing::None;      // what the function returns for a failed code
};

class Reply {
 public:
  py::object data, code, msg;

  // True when the policy let the reply through.
  explicit operator bool() const { return usable_; }
  // What the function returns for a reply that gave nothing (failed, or without data, as the
  // policy says): None or a new empty list.
  py::object nothing() const {
    if (nothing_ == Nothing::EmptyList) return py::list();
    return py::none();
  }

 private:
  template <class G, class... A>
  friend Reply ask(const G&, const Policy&, const char*, A&&...);
  bool usable_ = false;
  Nothing nothing_ = Nothing::None;
};

// The success test `s` applied to `code`, with `globals` giving `zlink` or `ApiRspCode`.
template <class G>
bool succeeded(const G& globals, Success s, py::handle code) {
  switch (s) {
    case Success::Unchecked:
      return true;
    case Success::ZlinkIsSuccessCode:
      return truthy(globals.g("zlink").attr("is_success_code")(code));
    case Success::ApiRspCodeIsSucc:
      return truthy(globals.g("ApiRspCode").attr("is_succ")(code));
  }
  return true;
}

// zlink.<op>(args...) read under `policy`. `globals` is the function's Args or ArgsOf.
template <class G, class... A>
Reply ask(const G& globals, const Policy& policy, const char* op, A&&... args) {
  py::object reply = vcall_method(globals.g("zlink"), op, std::forward<A>(args)...);
  auto [data, code, msg] = unpack<3>(reply);
  Reply r;
  r.data = std::move(data);
  r.code = std::move(code);
  r.msg = std::move(msg);
  r.nothing_ = policy.nothing;
  bool usable = true;
  if (!succeeded(globals, policy.success, r.code)) {
    if (policy.fail_text) raise(PyExc_ValueError, py::str(policy.fail_text).format(r.code, r.msg));
    r.nothing_ = policy.failed;
    usable = false;
  } else if (policy.none_is_nothing && r.data.is_none()) {
    usable = false;
  } else if (policy.empty_is_nothing) {
    usable = !truthy(r.data.attr("empty"));  // a None let through fails here, as `data.empty` does
  }
  if (!usable && policy.no_data_text) print(policy.no_data_text);
  r.usable_ = usable;
  return r;
}

}  // namespace nimbra::service
