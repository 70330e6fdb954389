#pragma once
// Helpers shared by the sink record tests: the written form as JSON text and
// its key order, and the schema definitions.

#include "config/serde/io.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <vector>

namespace qf::config::testing {

// The written JSON value of `v`, serialised compactly (keys in written order).
template <typename T>
std::string written(const T& v) {
  return boost::json::serialize(config::serde::to_value(v));
}

// The keys of a JSON object, in order.
inline std::vector<std::string> keys_of(const boost::json::value& v) {
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  return keys;
}

template <typename T>
std::vector<std::string> written_keys(const T& v) {
  return keys_of(config::serde::to_value(v));
}

// Every definition that the schema of T refers to, T's own included when it
// is a named type (T's definition itself when T is a record).
template <typename T>
boost::json::object schema_definitions(boost::json::object* root = nullptr) {
  config::serde::SchemaGen g;
  boost::json::object r = config::serde::schema_of<T>(g);
  if (root) *root = r;
  return g.definitions();
}

inline std::string str(const boost::json::value& v) { return boost::json::serialize(v); }

}  // namespace qf::config::testing
