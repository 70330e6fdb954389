// Faulty kind lists that must not compile; the test compiles this file once
// per FAULT and expects the compiler to name the fault. FAULT 0 is the
// sound list and must compile. The ShipperType order check is a plain
// predicate, tested in kinds_list_test.cpp.

#include "config/serde/family.hpp"

#include <string_view>
#include <variant>

namespace probe {

struct A {
  static constexpr std::string_view kind_tag = "a";
  static const qf::config::serde::Record<A>& record();
};

#if FAULT == 1  // a record without a tag
struct B {
  static const qf::config::serde::Record<B>& record();
};
#elif FAULT == 2  // a tag taken twice
struct B {
  static constexpr std::string_view kind_tag = "a";
  static const qf::config::serde::Record<B>& record();
};
#else
struct B {
  static constexpr std::string_view kind_tag = "b";
  static const qf::config::serde::Record<B>& record();
};
#endif

struct Kinds : std::variant<A, B> {
  using variant::variant;
};

// Instantiates the family builder, which checks the list.
inline auto build() { return qf::config::serde::Family<Kinds>::of_kinds("Kinds", ""); }

}  // namespace probe
