// libFuzzer target: compiles arbitrary text and runs what compiles on a
// small event. Nothing may crash, hang or overflow the stack, and a result
// must be of a kind the compiler said it could be.

#include "vrl/program.hpp"
#include "vrl/render.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = qf::vrl::compile(text);
  if (c) {
    auto t = qf::vrl::parse_json_text(R"({"raw":"<13>Jan  1 00:00:00 h app: a=1 b=\"x\"","n":5,"a":[1,{"b":2}]})");
    qf::vrl::Value target = *t;
    auto r = c->program->run(target);
    if (r.ok()) {
      if ((qf::vrl::bit(r.value().kind()) & c->result_kinds) == 0) std::abort();
      (void)qf::vrl::to_json(r.value());
    }
  }
  (void)qf::vrl::parse_json_text(text);
  return 0;
}
