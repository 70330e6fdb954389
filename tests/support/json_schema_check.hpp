#pragma once
// Validates JSON documents against a JSON Schema with Debian's python3 and its
// jsonschema module: a reader of our schemas that shares no code with us.

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qf::testing_support {

// The python3 on PATH may be one without jsonschema.
inline constexpr const char* kSchemaPython = "/usr/bin/python3";

namespace detail {

struct Run {
  int exit_code = -1;  // -1: did not run, was killed or timed out
  std::string output;  // stdout and stderr together
};

// Runs argv[0] with its output captured, killing it after `bound`.
inline Run run_captured(const std::vector<std::string>& args,
                        std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  Run r;
  // Built before fork: the child of a threaded process may only exec.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool timed_out = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output: the child is done or closed it
    r.output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (timed_out) {
    ::kill(pid, SIGKILL);
    r.output += "\n(killed after " + std::to_string(bound.count()) + " ms)";
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!timed_out && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

// argv: the schema file, then pairs of "+" (must validate) or "-" (must
// not) and an instance file. Exit 0 when every instance is as marked, 1 when
// one is not, 2 when the schema itself is no valid draft-07 schema.
inline constexpr const char* kValidator = R"(
import json, sys
from jsonschema import Draft7Validator
from jsonschema.exceptions import SchemaError, best_match

def short(text, limit=240):
    text = " ".join(text.split())
    return text if len(text) <= limit else text[:limit] + "..."

schema = json.load(open(sys.argv[1]))
try:
    Draft7Validator.check_schema(schema)
except SchemaError as e:
    print("schema is no valid draft-07 schema at", list(e.absolute_path), ":", short(e.message))
    sys.exit(2)
validator = Draft7Validator(schema)
status = 0
args = sys.argv[2:]
for mark, path in zip(args[0::2], args[1::2]):
    name = path.rsplit("/", 1)[-1]
    text = open(path).read()
    try:
        instance = json.loads(text)
    except ValueError as e:
        print(name, "is no JSON:", e)
        status = 1
        continue
    error = best_match(validator.iter_errors(instance))
    if mark == "+" and error is not None:
        print(name, "must validate but fails at", list(error.absolute_path), ":", short(error.message), "| document:", short(text))
        status = 1
    if mark == "-" and error is None:
        print(name, "validates but must not | document:", short(text))
        status = 1
sys.exit(status)
)";

}  // namespace detail

// Whether the validator can run at all; tests skip without it.
inline bool python_has_jsonschema() {
  static const bool has = ::access(kSchemaPython, X_OK) == 0 &&
                          detail::run_captured({kSchemaPython, "-c", "import jsonschema"}).exit_code == 0;
  return has;
}

// Checks `schema` (a draft-07 document as text) and then each instance:
// every one of `must_validate` must validate, none of `must_not_validate`
// may. On failure the message holds one line per instance that is not as
// expected ("valid-N" and "invalid-N" number them from 0 in each list).
inline ::testing::AssertionResult json_schema_check(const std::string& schema,
                                                    const std::vector<std::string>& must_validate,
                                                    const std::vector<std::string>& must_not_validate) {
  TempDir dir("qf-schema");
  std::vector<std::string> args = {kSchemaPython, dir.write("validate.py", detail::kValidator).string(),
                                   dir.write("schema.json", schema).string()};
  auto add = [&](const char* mark, const std::string& name, const std::string& instance) {
    args.emplace_back(mark);
    args.push_back(dir.write(name + ".json", instance).string());
  };
  for (size_t i = 0; i < must_validate.size(); ++i) add("+", "valid-" + std::to_string(i), must_validate[i]);
  for (size_t i = 0; i < must_not_validate.size(); ++i)
    add("-", "invalid-" + std::to_string(i), must_not_validate[i]);
  const detail::Run r = detail::run_captured(args);
  if (r.exit_code == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "jsonschema check failed (exit " << r.exit_code << "):\n" << r.output;
}

}  // namespace qf::testing_support

// Skips the test when Debian's python3 or its jsonschema module is missing.
#define QF_SKIP_WITHOUT_JSONSCHEMA()                                           \
  do {                                                                         \
    if (!::qf::testing_support::python_has_jsonschema())                       \
      GTEST_SKIP() << ::qf::testing_support::kSchemaPython                     \
                   << " has no jsonschema module (python3-jsonschema)";        \
  } while (0)
