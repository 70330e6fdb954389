// The file and alert sink records: defaults, written form, reading errors,
// the accessors that keep zero limits away from the writer, and schema.

#include "config/sinks/alert_sink.hpp"
#include "config/sinks/file_sink.hpp"

#include "config/serde/record.hpp"
#include "config/read_forms.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qf::config {
namespace {

using testing::expect_error;
using testing::expect_round_trip;
using testing::Form;
using testing::form_name;
using testing::kAllForms;
using testing::kJsonForms;
using testing::kTextForms;
using testing::read_ok;
using testing::str;
using testing::written;

using Inputs = std::optional<std::vector<std::string>>;

TEST(FileSinkRead, DefaultsAndWrittenForm) {
  struct Case {
    std::string doc;
    FileSinkConfig want;
    std::string written;
  };
  FileSinkConfig custom;
  custom.inputs = Inputs({"a"});
  custom.path = "/var/log/mevo/";
  custom.max_size_mb = 50;
  custom.max_files = 1;
  custom.rate_limit.batch_size = 20;
  // The second row combines several rules: includes is another name for inputs, the unknown key
  // max_file is ignored, and batch_size sits beside the record's own keys although it lands in
  // rate_limit. The written keys follow a fixed order, not the order of the document.
  const std::vector<Case> cases = {
      {"{}", FileSinkConfig{},
       R"({"inputs":["*"],"path":"./debug-events/","max_size_mb":10,"max_files":5,"batch_size":500,"batch_interval":1000,"batch_max_bytes":10485760})"},
      {R"({"batch_size": 20, "includes": ["a"], "max_files": 1, "max_size_mb": 50, "path": "/var/log/mevo/", "identifier": "f1", "max_file": 3})",
       [&] {
         FileSinkConfig c = custom;
         // The identifier is read but not written, so it is set on a copy: custom has to keep the
         // default to compare equal after being written and read back.
         c.identifier = "f1";
         return c;
       }(),
       R"({"inputs":["a"],"path":"/var/log/mevo/","max_size_mb":50,"max_files":1,"batch_size":20,"batch_interval":1000,"batch_max_bytes":10485760})"},
  };
  for (const auto& c : cases) {
    for (Form f : kAllForms) {
      const auto got = read_ok<FileSinkConfig>(f, c.doc);
      EXPECT_TRUE(got == c.want) << form_name(f) << ": " << c.doc << "\n  got: " << serde::debug_text(got);
      EXPECT_EQ(written(got), c.written) << form_name(f);
    }
  }
  EXPECT_TRUE(FileSinkConfig::defaults() == FileSinkConfig{});
  EXPECT_EQ(FileSinkConfig{}.identifier, "file-sink");
  expect_round_trip(custom);
  // Unlike the written form, the debug text shows the identifier and keeps the batch limits nested
  // under rate_limit.
  EXPECT_EQ(serde::debug_text(FileSinkConfig{}),
            "FileSinkConfig { identifier: \"file-sink\", inputs: Some([\"*\"]), path: \"./debug-events/\", "
            "max_size_mb: 10, max_files: 5, rate_limit: RateLimitConfig { batch_size: 500, batch_interval: 1000, "
            "batch_max_bytes: 10485760 } }");
}

TEST(AlertSinkRead, OptionalKeysStayAbsent) {
  struct Case {
    std::string doc;
    SinkAlertConfig want;
    std::string written;
    std::vector<Form> forms;
  };
  // In the file sink an absent inputs becomes ["*"], but nothing is filled in here. A missing key
  // and an explicit null both give nullopt, and both are written as null. The sequence form fills
  // fields by position, so [["alerts"], 2] sets inputs and max_retry and leaves timeout_ms empty.
  const std::vector<Case> cases = {
      {"{}", SinkAlertConfig{}, R"({"inputs":null,"max_retry":null,"timeout_ms":null})", kAllForms},
      {R"({"inputs": ["alerts"], "timeout_ms": 5000})", SinkAlertConfig{Inputs({"alerts"}), std::nullopt, 5000},
       R"({"inputs":["alerts"],"max_retry":null,"timeout_ms":5000})", kAllForms},
      {R"({"includes": ["alerts"], "max_retry": 3, "timeout_ms": null})", SinkAlertConfig{Inputs({"alerts"}), 3, std::nullopt},
       R"({"inputs":["alerts"],"max_retry":3,"timeout_ms":null})", kAllForms},
      // Keys of other sinks mean nothing here.
      {R"({"identifier": "a", "url": "http://r", "batch_size": 10})", SinkAlertConfig{},
       R"({"inputs":null,"max_retry":null,"timeout_ms":null})", kAllForms},
      // No shared keys: the sequence form is accepted from JSON.
      {R"([["alerts"], 2])", SinkAlertConfig{Inputs({"alerts"}), 2, std::nullopt},
       R"({"inputs":["alerts"],"max_retry":2,"timeout_ms":null})", kJsonForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      const auto got = read_ok<SinkAlertConfig>(f, c.doc);
      EXPECT_TRUE(got == c.want) << form_name(f) << ": " << c.doc << "\n  got: " << serde::debug_text(got);
      EXPECT_EQ(written(got), c.written) << form_name(f);
    }
  }
  // A max_retry of 0 must come back as 0 and not turn into an absent value.
  expect_round_trip(SinkAlertConfig{Inputs({"alerts", "x"}), 0, 1});
}

TEST(FileAndAlertSinkRead, Errors) {
  struct Case {
    // Selects the record type, which expect_error takes as a template argument and so cannot get
    // from a table at run time.
    bool file;
    std::string doc;
    std::string message;
    std::vector<Form> forms;
  };
  // The number 4294967296 is 2^32, one more than u32 can hold, so it is reported as a bad value,
  // not a bad type, and so is -1 for an unsigned field. Giving both inputs and includes counts as
  // a duplicate, reported as inputs, since they fill one field. The duplicate rows use the text
  // forms, as a parsed JSON object holds one value per key. The last row has four items for three
  // fields.
  const std::vector<Case> cases = {
      {true, R"({"max_files": "x"})", "invalid type: string \"x\", expected usize", kAllForms},
      {true, R"({"inputs": {"a": 1}})", "invalid type: map, expected a sequence", kAllForms},
      {true, R"({"max_size_mb": -1})", "invalid value: integer `-1`, expected usize", kAllForms},
      {true, R"({"path": "a", "path": "b"})", "duplicate field `path`", kTextForms},
      {true, R"({"inputs": ["a"], "includes": ["b"]})", "duplicate field `inputs`", kTextForms},
      {true, R"(["*"])", "invalid type: sequence, expected struct FileSinkConfig", kJsonForms},
      {false, R"({"max_retry": 4294967296})", "invalid value: integer `4294967296`, expected u32", kAllForms},
      {false, R"({"timeout_ms": "5s"})", "invalid type: string \"5s\", expected u64", kAllForms},
      {false, R"({"inputs": "alerts"})", "invalid type: string \"alerts\", expected a sequence", kAllForms},
      {false, R"({"max_retry": 1, "max_retry": 2})", "duplicate field `max_retry`", kTextForms},
      {false, R"([null, 1, 2, 3])", "invalid length 4, expected fewer elements in array", {Form::json_value}},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      // Adds the form and document to failures raised inside expect_error, whose own line would
      // not tell which row failed.
      SCOPED_TRACE(std::string(form_name(f)) + ": " + c.doc);
      if (c.file) expect_error<FileSinkConfig>(f, c.doc, c.message);
      else expect_error<SinkAlertConfig>(f, c.doc, c.message);
    }
  }
}

TEST(FileSinkLimits, EffectiveValuesNeverZeroNorWrapped) {
  constexpr uint64_t MiB = 1024 * 1024;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t mb, files;
    uint64_t bytes, kept;
  };
  // kMax / MiB is 2^44 - 1, the largest size whose product with 2^20 still fits in 64 bits. One
  // more would give 2^64 and wrap to 0, so the result is held at kMax. Zero becomes 1 MiB and one
  // file. The last two rows sit on both sides of the file cap and tie it to a literal number,
  // while the row before them uses the constant.
  const std::vector<Case> cases = {
      {10, 5, 10 * MiB, 5},  // the defaults
      {0, 0, MiB, 1},
      {kMax / MiB, 2, (kMax / MiB) * MiB, 2},
      {kMax / MiB + 1, kMax, kMax, FileSinkConfig::kMaxFilesCap},
      {10, 10000, 10 * MiB, 10000},
      {10, 10001, 10 * MiB, 10000},
  };
  for (const auto& c : cases) {
    FileSinkConfig s;
    s.max_size_mb = c.mb;
    s.max_files = c.files;
    EXPECT_EQ(s.effective_max_size_bytes(), c.bytes) << c.mb;
    EXPECT_EQ(s.effective_max_files(), c.kept) << c.files;
  }
  // An absent timeout stays absent, a zero is raised to 1, and 5000 passes unchanged.
  for (const auto& [given, used] : std::vector<std::pair<std::optional<uint64_t>, std::optional<uint64_t>>>{
           {std::nullopt, std::nullopt}, {0, 1}, {5000, 5000}}) {
    SinkAlertConfig a;
    a.timeout_ms = given;
    EXPECT_EQ(a.effective_timeout_ms(), used);
  }
}

TEST(FileAndAlertSinkSchema, DefaultsAndNothingRequired) {
  boost::json::object file;
  testing::schema_definitions<FileSinkConfig>(&file);
  EXPECT_FALSE(file.contains("required"));
  // With position 0, rfind can match only at the start, so a result of 0 is a prefix test that
  // leaves the rest of the description free to change.
  EXPECT_EQ(std::string(file.at("description").as_string()).rfind("File sink configuration for writing events to local files\n\n", 0), 0u);
  const auto& fp = file.at("properties").as_object();
  // Vectors compare in order, so this fixes the order of the properties too. The three batch keys
  // stand beside the others, as in the written form.
  EXPECT_EQ(testing::keys_of(fp), (std::vector<std::string>{"identifier", "inputs", "path", "max_size_mb", "max_files",
                                                            "batch_size", "batch_interval", "batch_max_bytes"}));
  // The comparison is on JSON text, so a string carries its quotes while the number 5 below does
  // not.
  EXPECT_EQ(str(fp.at("inputs").at("default")), R"(["*"])");
  EXPECT_EQ(str(fp.at("inputs").at("type")), R"(["array","null"])");
  EXPECT_EQ(str(fp.at("path").at("default")), R"("./debug-events/")");
  EXPECT_EQ(str(fp.at("max_size_mb").at("format")), R"("uint")");
  EXPECT_EQ(str(fp.at("max_files").at("default")), "5");
  // Matches the written form, which leaves the identifier out although it is accepted on reading.
  EXPECT_TRUE(fp.at("identifier").at("writeOnly").as_bool());

  boost::json::object alert;
  testing::schema_definitions<SinkAlertConfig>(&alert);
  EXPECT_FALSE(alert.contains("required"));
  const auto& ap = alert.at("properties").as_object();
  EXPECT_EQ(testing::keys_of(ap), (std::vector<std::string>{"inputs", "max_retry", "timeout_ms"}));
  // Each optional key states its null default outright, matching the nulls written for an empty
  // record.
  for (const auto& [key, p] : ap) EXPECT_EQ(str(p.at("default")), "null") << key;
  // The format follows the field's type: uint32 for the u32 max_retry, uint64 for the u64
  // timeout_ms, and uint for the file sink's usize max_size_mb.
  EXPECT_EQ(str(ap.at("max_retry").at("format")), R"("uint32")");
  EXPECT_EQ(str(ap.at("timeout_ms").at("format")), R"("uint64")");
  EXPECT_EQ(ap.at("timeout_ms").at("description").as_string(), "Per-request timeout in milliseconds.");
  EXPECT_EQ(std::string(ap.at("inputs").at("description").as_string())
                .rfind("List of source/transform identifiers this sink consumes.", 0),
            0u);
  EXPECT_EQ(std::string(ap.at("max_retry").at("description").as_string())
                .rfind("Maximum number of retry attempts for failed alert deliveries.", 0),
            0u);
}

}  // namespace
}  // namespace qf::config
