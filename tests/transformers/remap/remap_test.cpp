// The remap kind through real channels, and how it reads program files.

#include "transformers/remap/remap.hpp"
#include "transformers/transformer_fixture.hpp"

#include "runtime/runtime_support.hpp"
#include "support/temp_dir.hpp"
#include "types/extra_map.hpp"

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace qf::transformers {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// By default a failing program lets the event through and an abort drops it, so tests name only
// the switches they change.
config::RemapTransformConfig remap(std::optional<std::string> source, bool drop_on_error = false,
                                   bool drop_on_abort = true) {
  config::RemapTransformConfig r;
  r.common = common_of();
  r.source = std::move(source);
  r.drop_on_error = drop_on_error;
  r.drop_on_abort = drop_on_abort;
  return r;
}

class RemapTest : public TransformerFixture {
 protected:
  // Subscribes before it returns, so a test sends its events only once the receiver exists. A
  // program that does not compile must not make start fail, and tests with broken programs rely on
  // that.
  types::EventReceiver run(const config::RemapTransformConfig& r) {
    make("m", r);
    EXPECT_TRUE(start().ok());
    return subscribe("m");
  }
  // The temporary stream closes at the end of its statement, so the content is written before the
  // path is returned. Writing an existing name replaces its content, and binary mode keeps the
  // byte count exact for the size limit test.
  fs::path write(const std::string& name, const std::string& text) {
    auto p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  testing_support::TempDir dir_{"qf-remap"};
};

// A changed event gets a new id but keeps the publishing time of the one received.
TEST_F(RemapTest, RewrittenEventIsANewEventWithTheChange) {
  auto out = run(remap(".severity = \"high\""));
  auto sent = event("line");
  ASSERT_TRUE(rt_.block_on(input_.send(sent)));
  auto got = take(out, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->raw().view(), "line");
  EXPECT_EQ(got[0]->extra().at("severity"), boost::json::value("high"));
  EXPECT_NE(got[0]->id(), sent->id());
  EXPECT_EQ(got[0]->published_at(), sent->published_at());
}

TEST_F(RemapTest, ArrayResultFansOutWithAtMostOneCopyForBadElements) {
  struct Case {
    bool drop_on_error;
    std::vector<std::string> raws;
  } cases[] = {
      {false, {"one", "orig", "two"}},  // the bad elements share one copy of the received event
      {true, {"one", "two"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drop_on_error);
    // Two elements are objects and three are not. With drop_on_error off, the first bad element,
    // 1, yields "orig" in its place and the other two add nothing; with it on, all three vanish.
    auto out = run(remap(". = [{\"raw\": \"one\"}, 1, \"x\", {\"raw\": \"two\"}, null]", c.drop_on_error));
    send({"orig"});
    EXPECT_EQ(raws(take(out, c.raws.size())), c.raws);
    // Taking exactly the expected number would not notice a second copy of "orig", so the channel
    // must also be empty afterwards.
    expect_nothing_more(out);
  }
}

// Apart from the last row, the two switches have opposite values, so code that consulted the wrong
// one would give the opposite outcome.
TEST_F(RemapTest, AbortAndErrorFollowTheirSwitches) {
  struct Case {
    const char* program;
    bool drop_on_error, drop_on_abort;
    bool passes;
  } cases[] = {
      {"abort", false, true, false},
      {"abort", true, false, true},
      // A failure follows drop_on_error, not drop_on_abort.
      {"to_int!(\"abort\")", false, true, true},
      {"to_int!(\"abort\")", true, false, false},
      {". = 5", false, true, true},  // not an object: passes unchanged
      {". = 5", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    SCOPED_TRACE(c.drop_on_error);
    auto out = run(remap(c.program, c.drop_on_error, c.drop_on_abort));
    auto sent = event("orig");
    ASSERT_TRUE(rt_.block_on(input_.send(sent)));
    if (c.passes) {
      auto got = take(out, 1);
      ASSERT_EQ(got.size(), 1u);
      // This compares pointers, not contents: an event that passes unchanged is forwarded without
      // a copy and so keeps its id.
      EXPECT_EQ(got[0], sent);  // unchanged, the very event
    }
    expect_nothing_more(out);
  }
}

TEST_F(RemapTest, WithoutProgramOrDisabledEventsPassUnchanged) {
  // The first source does not compile and the second config has no source at all; both leave the
  // transformer running without a program.
  for (auto r : {remap("((("), remap(std::nullopt)}) {
    auto out = run(r);
    send({"a"});
    EXPECT_EQ(raws(take(out, 1)), std::vector<std::string>{"a"});
  }
  auto r = remap(".x = 1");
  // The program itself is valid here, so only the disabled flag can explain why x is not set.
  r.common.enabled = false;
  auto out = run(r);
  auto sent = event("b");
  ASSERT_TRUE(rt_.block_on(input_.send(sent)));
  auto got = take(out, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], sent);
}

TEST_F(RemapTest, UpdateOfTheSwitchesKeepsTheProgramAndAMissingEntryIsAnError) {
  // The capture has to exist before the transformer runs, because the wait below looks for a line
  // logged while b is handled.
  runtime::testing::LogCapture logs;
  auto out = run(remap("abort", false, false));
  send({"a"});
  EXPECT_EQ(raws(take(out, 1)), std::vector<std::string>{"a"});
  ASSERT_TRUE(update("m", remap("abort", false, true)).ok());
  send({"b"});
  // "b" is dropped under the new switch before the program changes.
  auto dropped = [&logs]() -> runtime::Task<bool> {
    // The closure is kept in a named variable because a coroutine lambda reads its captures from
    // the closure object, which must outlive the task.
    co_return co_await runtime::testing::yield_until([l = &logs] { return l->contains("Event aborted, dropping"); });
  };
  // Without this wait the later update could overtake b, which would then run under the new
  // program and come out tagged.
  ASSERT_TRUE(rt_.block_on(dropped()));
  // The failed update leaves m in working order, as the next update and event c show.
  auto r = update("other", remap("true"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "RemapTransformer not found in config");
  ASSERT_TRUE(update("m", remap(".tag = \"t\"", false, true)).ok());
  send({"c"});
  auto got = take(out, 1);
  ASSERT_EQ(got.size(), 1u);
  // Also proves that b was dropped, since it would have arrived ahead of c.
  EXPECT_EQ(got[0]->raw().view(), "c");
  EXPECT_EQ(got[0]->extra().at("tag"), boost::json::value("t"));
}

// The listed files form a single program, so one event carries the effects of both.
TEST_F(RemapTest, ProgramFromFilesReadAtStart) {
  auto first = write("a.vrl", ".a = 1");
  auto second = write("b.vrl", ".b = 2");
  config::RemapTransformConfig r = remap(std::nullopt);
  r.files = std::vector<std::string>{first.string(), second.string()};
  auto out = run(r);
  send({"x"});
  auto got = take(out, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->extra().at("a"), boost::json::value(1));
  EXPECT_EQ(got[0]->extra().at("b"), boost::json::value(2));

  // Same paths: the program stays, whatever the files hold now.
  write("a.vrl", ".a = 10");
  // Only a switch differs from the running config, so the update is a real one but gives no reason
  // to load again. A value of 10 for y would mean the files had been re-read.
  r.drop_on_error = true;
  ASSERT_TRUE(update("m", r).ok());
  send({"y"});
  got = take(out, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->extra().at("a"), boost::json::value(1));
  // Other paths: read again (on the blocking pool).
  r.files = std::vector<std::string>{first.string()};
  ASSERT_TRUE(update("m", r).ok());
  send({"z"});
  got = take(out, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->extra().at("a"), boost::json::value(10));
  EXPECT_FALSE(got[0]->extra().contains("b"));
}

// The fields are cleared one by one, from the strongest to the weakest, so each check shows which
// one takes over. A single file is returned as it is, while in a list each file's text is followed
// by a newline.
TEST_F(RemapTest, LoadSourceTakesTheFirstOfSourceFileFiles) {
  auto first = write("a.vrl", "A");
  auto second = write("b.vrl", "B");
  config::RemapTransformConfig r;
  r.source = "S";
  r.file = (dir_.path() / "missing").string();  // not read when there is a source
  EXPECT_EQ(load_remap_source(r).value(), "S");
  r.source.reset();
  r.file = first.string();
  EXPECT_EQ(load_remap_source(r).value(), "A");
  r.file.reset();
  r.files = std::vector<std::string>{first.string(), second.string()};
  EXPECT_EQ(load_remap_source(r).value(), "A\nB\n");
  // An empty list is still a given list and yields an empty program text; only a config with all
  // three unset is an error.
  r.files = std::vector<std::string>{};
  EXPECT_EQ(load_remap_source(r).value(), "");
  r.files.reset();
  EXPECT_EQ(load_remap_source(r).error().message(),
            "RemapTransformConfig must have at least one of: source, file, or files");
}

TEST_F(RemapTest, OnlyBoundedRegularFilesAreRead) {
  auto fifo = dir_.path() / "fifo";
  // Opening a FIFO for reading normally blocks until a writer appears, so a loader that did not
  // check the file type could hang here. /dev/zero, below, would never reach an end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The limit is inclusive: kMaxRemapFileBytes is read in full and one byte more is refused.
  auto big = write("big.vrl", std::string(kMaxRemapFileBytes + 1, ' '));
  auto fits = write("fits.vrl", std::string(kMaxRemapFileBytes, ' '));
  struct Case {
    std::string path;
    const char* reason;  // none: read
  } cases[] = {
      {fifo.string(), "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {dir_.path().string(), "not a regular file"},
      {big.string(), "larger than"},
      {(dir_.path() / "missing").string(), "No such file"},
      {fits.string(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    config::RemapTransformConfig r;
    r.file = c.path;
    auto text = load_remap_source(r);
    if (!c.reason) {
      ASSERT_TRUE(text.ok());
      EXPECT_EQ(text->size(), kMaxRemapFileBytes);
      continue;
    }
    ASSERT_FALSE(text.ok());
    // The message must start with the path, whereas the reason may stand anywhere after it.
    EXPECT_EQ(text.error().message().rfind("Failed to read VRL file: " + c.path, 0), 0u) << text.error().message();
    EXPECT_NE(text.error().message().find(c.reason), std::string::npos) << text.error().message();
  }
}

TEST_F(RemapTest, CompileErrorOfAFileNamesThePositionNotTheContent) {
  runtime::testing::LogCapture logs;
  auto p = write("bad.vrl", ".x = 1\n.y = secret_token_value(");
  config::RemapTransformConfig r = remap(std::nullopt);
  r.file = p.string();
  auto out = run(r);
  send({"a"});
  EXPECT_EQ(raws(take(out, 1)), std::vector<std::string>{"a"});  // no program: passes
  bool named_position = false;
  // Every captured line is searched, because the program text must not leak through some other
  // message either.
  for (const auto& l : logs.lines()) {
    EXPECT_EQ(l.find("secret_token_value"), std::string::npos) << l;
    if (l.find("RemapTransformer: Failed to compile VRL: line 2") != std::string::npos) named_position = true;
  }
  EXPECT_TRUE(named_position);
}

// The program of the remap benchmark does what it says.
TEST_F(RemapTest, ParsesSyslogThenKeyValues) {
  // The header supplies appname, and the text after "sshd[42]: " goes on to the key-value parser,
  // whose result is nested under fields. If either parser failed, the event would pass unchanged
  // and without these entries.
  auto out = run(remap("syslog = parse_syslog!(.raw)\n.appname = syslog.appname\n"
                       ".fields = parse_key_value!(syslog.message)"));
  send({"<13>May  1 10:00:00 host1 sshd[42]: user=u1 action=login status=ok"});
  auto got = take(out, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->extra().at("appname"), boost::json::value("sshd"));
  EXPECT_EQ(got[0]->extra().at("fields").at("user"), boost::json::value("u1"));
  EXPECT_EQ(got[0]->extra().at("fields").at("status"), boost::json::value("ok"));
}

}  // namespace
}  // namespace qf::transformers
