#pragma once
// Reading one document through each input the configuration records accept:
// YAML text, JSON text and a dynamic JSON value.

#include "config/serde/io.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qf::config::testing {

enum class Form { yaml, json_text, json_value };

inline const char* form_name(Form f) {
  switch (f) {
    case Form::yaml: return "yaml";
    case Form::json_text: return "json text";
    case Form::json_value: return "json value";
  }
  return "?";
}

// Which inputs a case runs against. JSON documents are valid YAML (flow
// style), so most cases run against all three.
inline const std::vector<Form> kAllForms = {Form::yaml, Form::json_text, Form::json_value};
inline const std::vector<Form> kTextForms = {Form::yaml, Form::json_text};  // duplicates survive only in text
inline const std::vector<Form> kJsonForms = {Form::json_text, Form::json_value};
inline const std::vector<Form> kYamlOnly = {Form::yaml};

template <typename T>
Result<T> read_as(Form form, std::string_view doc) {
  switch (form) {
    case Form::yaml: return config::serde::from_yaml<T>(doc);
    case Form::json_text: return config::serde::from_json<T>(doc);
    case Form::json_value: {
      boost::json::error_code ec;
      boost::json::value v = boost::json::parse(doc, ec);
      if (ec) return Error("test document is not JSON: " + ec.message());
      return config::serde::from_value<T>(v);
    }
  }
  return Error("unknown form");
}

// Reads `doc` and expects success.
template <typename T>
T read_ok(Form form, std::string_view doc) {
  auto r = read_as<T>(form, doc);
  EXPECT_TRUE(r.ok()) << form_name(form) << ": " << doc << "\n  -> " << (r.ok() ? "" : r.error().full());
  return r.ok() ? std::move(r).value() : T{};
}

// Reads `doc` and expects an error whose text contains `message`.
template <typename T>
void expect_error(Form form, std::string_view doc, std::string_view message) {
  auto r = read_as<T>(form, doc);
  ASSERT_FALSE(r.ok()) << form_name(form) << ": " << doc << " read without error";
  EXPECT_NE(r.error().full().find(message), std::string::npos)
      << form_name(form) << ": " << doc << "\n  error:    " << r.error().full() << "\n  expected: " << message;
}

// More elements than fields: JSON text reports the first extra one.
template <typename T>
void expect_too_long(Form f, std::string_view doc) {
  expect_error<T>(f, doc, f == Form::json_text ? "trailing characters" : "invalid length");
}

// Writes `v` in each output form and reads it back.
template <typename T>
void expect_round_trip(const T& v) {
  namespace serde = config::serde;
  auto from_yaml = serde::from_yaml<T>(serde::to_yaml(v));
  ASSERT_TRUE(from_yaml.ok()) << from_yaml.error().full() << "\n" << serde::to_yaml(v);
  EXPECT_TRUE(*from_yaml == v) << "yaml:\n" << serde::to_yaml(v);
  auto from_json = serde::from_json<T>(serde::to_json(v));
  ASSERT_TRUE(from_json.ok()) << from_json.error().full() << "\n" << serde::to_json(v);
  EXPECT_TRUE(*from_json == v) << "json: " << serde::to_json(v);
  auto from_value = serde::from_value<T>(serde::to_value(v));
  ASSERT_TRUE(from_value.ok()) << from_value.error().full();
  EXPECT_TRUE(*from_value == v) << "value: " << serde::to_json(v);
}

// The written JSON value of `v`, serialised compactly (keys in written order).
template <typename T>
std::string written(const T& v) {
  return boost::json::serialize(config::serde::to_value(v));
}

// The keys of a JSON object, in order.
inline std::vector<std::string> keys_of(const boost::json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}
inline std::vector<std::string> keys_of(const boost::json::value& v) { return keys_of(v.as_object()); }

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
