/*
 * Turns a throttle record into compiled programs and limits, and sorts single events with them.
 * compile_programs() runs at construction and on updates; a program that does not compile is
 * logged and left null, which classify() treats like one that was not configured. classify() tries
 * the exclude program first and works out a bucket for the events it does not exclude.
 */
#include "transformers/throttle/throttle_programs.hpp"

#include "runtime/log.hpp"
#include "vrl/event.hpp"
#include "vrl/render.hpp"

namespace qf::transformers::throttle {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(kSpace);
  // Text of whitespace alone ends here, so the search from the end below always finds a character.
  // For "  a b " the bounds are 2 and 4, which gives the 3 characters "a b".
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::shared_ptr<const vrl::Program> compile_one(std::string_view source, log::Logger& log,
                                                std::string_view warned_text, std::string_view failed_text) {
  auto compiled = vrl::compile(source);
  if (!compiled) {
    log.warn("ThrottleTransformer: Failed to compile {} VRL: {}", failed_text, compiled.error().message());
    return nullptr;
  }
  if (!compiled->warnings.empty())
    log.warn("ThrottleTransformer: {} VRL compiled with warnings: {}", warned_text, compiled->warnings_text());
  return compiled->program;
}

}  // namespace

std::optional<std::string> key_expression(std::string_view key_field) {
  std::string_view t = trim(key_field);
  // The length check keeps size() - 4 from wrapping below zero. "{{ .host }}" has 11 characters;
  // the 7 in the middle are trimmed to ".host". Blank text without braces gives an empty
  // expression, not none.
  if (t.size() >= 4 && t.starts_with("{{") && t.ends_with("}}")) {
    t = trim(t.substr(2, t.size() - 4));
    if (t.empty()) return std::nullopt;
  }
  return std::string(t);
}

ThrottlePrograms compile_programs(const config::ThrottleTransformConfig& record, std::string_view identifier,
                                  log::Logger& log) {
  ThrottlePrograms out;
  if (record.exclude) out.exclude = compile_one(*record.exclude, log, "Exclude", "exclude");
  if (record.key_field) {
    if (auto expr = key_expression(*record.key_field)) {
      out.key = compile_one(*expr, log, "Key field", "key_field");
    } else {
      log.warn("ThrottleTransformer: Invalid key_field template format: {}", *record.key_field);
    }
  }
  // The merged fields let classify() convert an event once for both programs.
  if (out.key) out.fields.merge(out.key->fields());
  if (out.exclude) out.fields.merge(out.exclude->fields());
  if (record.window_ms == 0) {
    // No quota can refill in no time: say so once, and limit nothing.
    log.warn("ThrottleTransformer:{} Invalid window_ms: 0; events pass unthrottled", identifier);
  } else {
    out.limiter = Gcra::from_millis(record.window_ms, record.threshold);
  }
  return out;
}

// `out` may be reused, so the flag and the errors are cleared first. `bucket` is not touched for
// an excluded event and must not be read then.
void classify(const ThrottlePrograms& programs, const types::LogEvent& event, Classified& out) {
  out.excluded = false;
  out.exclude_error.clear();
  out.key_error.clear();
  // With no program to run, the event need not be converted at all.
  if (!programs.exclude && !programs.key) {
    out.bucket.assign(kDefaultBucket);
    return;
  }
  // One conversion for both programs; each runs on its own (shared, copied
  // on write) copy, so what one changes the other does not see.
  const vrl::Value value = vrl::to_remap_value(event, programs.fields);
  if (programs.exclude) {
    vrl::Value target = value;
    auto r = programs.exclude->run(target);
    // An excluded event returns before the key program runs, so it cannot report a key error.
    if (r.holds()) {
      out.excluded = true;
      return;
    }
    // A failed exclude program does not exclude: the event goes on to the key program and counts
    // against its bucket.
    if (!r.ok()) out.exclude_error = r.error().message;
  }
  if (!programs.key) {
    out.bucket.assign(kDefaultBucket);
    return;
  }
  vrl::Value target = value;
  auto r = programs.key->run(target);
  if (!r.ok()) {
    out.key_error = r.error().message;
    out.bucket.assign(kDefaultBucket);
    return;
  }
  out.bucket = vrl::render_throttle_key(r.value());
}

}  // namespace qf::transformers::throttle
