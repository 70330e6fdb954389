/*
 * Runs one compiled VRL program over each event and emits the outcome on output 0. The program
 * text is inline or comes from files; load() compiles it, and store() publishes the program
 * together with the two drop flags as one immutable RemapState. process() loads that state once
 * per batch, so an update changes the behaviour between batches and not within one. Inline text is
 * compiled in the constructor, file text in prepare() or update() after a read on the blocking
 * pool. Without a usable program, events pass through as received.
 */
#include "transformers/remap/remap.hpp"

#include "transformers/common/kind_transformer.hpp"
#include "transformers/common/state_cell.hpp"

#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/os_error.hpp"
#include "runtime/unique_fd.hpp"
#include "types/log_event.hpp"
#include "vrl/event.hpp"
#include "vrl/program.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qf::transformers {

namespace {

constexpr KindMessages kMessages{"transformers::remap", "RemapTransformer",
                                 "RemapTransformer: No input receivers defined for transformer {}"};

log::Logger& logger() { return log::get(kMessages.target); }

Error read_error(const std::string& path, std::string_view reason) {
  return Error(ErrorKind::invalid_input, fmt::format("Failed to read VRL file: {}: {}", path, reason));
}

// Opened without waiting (a FIFO would block the open), then only a regular
// file of bounded size is read.
Result<std::string> read_program_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of programs started by exec, and O_NOCTTY keeps a path that
  // names a terminal from giving the process a controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return read_error(path, std::strerror(errno));
  UniqueFd guard(fd);
  struct stat st {};
  // Asks the open descriptor and not the path, so the file that is checked is the file that is
  // read, even if the path is replaced in between.
  if (::fstat(fd, &st) != 0) return read_error(path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return read_error(path, "not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxRemapFileBytes)
    return read_error(path, fmt::format("larger than {} bytes", kMaxRemapFileBytes));
  std::string text;
  // One byte more than the limit: a file of exactly 1048576 bytes leaves a byte unused, while
  // 1048577 bytes read prove that the file is too large.
  text.resize(kMaxRemapFileBytes + 1);
  std::size_t have = 0;
  // A read may return less than was asked for, so reading goes on at `have` until the end of the
  // file (0) or a full buffer. The buffer's size bounds the loop even if the file keeps growing.
  while (have < text.size()) {
    const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
    if (n < 0) {
      // A signal arrived before any byte was read; nothing is lost by asking again.
      if (errno == EINTR) continue;
      return read_error(path, std::strerror(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // It grew since the size was taken.
  if (have > kMaxRemapFileBytes) return read_error(path, fmt::format("larger than {} bytes", kMaxRemapFileBytes));
  text.resize(have);
  return text;
}

// Follows the precedence of load_remap_source: an entry with both `source` and `file` counts as
// inline. An entry with none of the three is not from files either, so the constructor calls
// load() for it and logs the error there.
bool from_files(const config::RemapTransformConfig& entry) { return !entry.source && (entry.file || entry.files); }

// A compile error of a program read from a file names where, not what:
// the text of a file named in the configuration is not for the log.
std::string compile_error_text(const Error& error, bool file_source) {
  std::string message = error.message();
  if (!file_source) return message;
  const auto colon = message.find(": ");
  if (message.rfind("line ", 0) == 0 && colon != std::string::npos)
    return message.substr(0, colon) + ": the program does not compile";
  return "the program does not compile";
}

// What one batch works with. The flags travel with the program, so a batch cannot combine the
// program of one configuration with the flags of another. A null program means that events pass
// through.
struct RemapState {
  std::shared_ptr<const vrl::Program> program;
  bool drop_on_error = false;
  bool drop_on_abort = true;
};

class RemapKind final : public TransformerKind {
 public:
  // load() and store() both read entry_, so they run in the body, once the members are set. For
  // file sources store(nullptr) publishes a state without a program: process() dereferences the
  // state unchecked and needs one to be there before prepare() has run.
  RemapKind(std::string identifier, config::RemapTransformConfig entry, const TransformerServices& services)
      : identifier_(std::move(identifier)),
        entry_(std::move(entry)),
        no_program_log_(logger(), services.clock, services.warn_interval),
        run_error_log_(logger(), services.clock, services.warn_interval),
        abort_log_(logger(), services.clock, services.warn_interval),
        convert_log_(logger(), services.clock, services.warn_interval) {
    // Files are read at the first start, on the blocking pool.
    if (!from_files(entry_)) load(load_remap_source(entry_), "load", "compile", "compiled");
    else store(nullptr);
  }

  const KindMessages& messages() const override { return kMessages; }
  const config::CommonTransformConfig& common() const override { return entry_.common; }
  config::TransformType config() const override { return entry_; }
  std::vector<std::string> output_names() const override { return {identifier_}; }
  Result<void> missing_entry() const override {
    return Error(ErrorKind::not_found, "RemapTransformer not found in config");
  }

  // Does its work once: load() sets loaded_ even when reading or compiling fails, so a later start
  // does not try the files again. After that, an update that changes the program settings is what
  // reads them anew.
  runtime::Task<void> prepare() override {
    if (loaded_) co_return;
    auto text = co_await read_files(entry_);
    load(std::move(text), "load", "compile", "compiled");
  }

  void process(std::span<const types::LogEventPtr> batch, Emitter& out) override {
    // Held for the whole batch: the raw `program` pointer below belongs to this state, which
    // update() may replace meanwhile.
    const auto state = state_.load();
    const vrl::Program* program = state->program.get();
    for (const auto& event : batch) {
      if (!program) {
        no_program_log_.warn("RemapTransformer:{} No compiled VRL program, passing through event", identifier_);
        out.emit(0, event);
        continue;
      }
      // The program changes this value, which is built anew for each event from the fields the
      // program can reach. The event stays as received, so the branches below can still pass it
      // on.
      vrl::Value target = vrl::to_remap_target(*event, program->fields());
      auto result = program->run(target);
      if (!result.ok()) {
        const auto& error = result.error();
        // Abort and failure have separate flags. An abort that keeps the event is not logged,
        // while an execution error is logged whether or not the event is dropped.
        if (error.is_abort()) {
          if (state->drop_on_abort) abort_log_.warn("RemapTransformer:{} Event aborted, dropping", identifier_);
          else out.emit(0, event);
        } else {
          run_error_log_.warn("RemapTransformer:{} VRL execution error: {}", identifier_, error.message);
          if (!state->drop_on_error) out.emit(0, event);
        }
        continue;
      }
      if (target.is_array()) {
        // One copy of the received event stands for all the elements that
        // could not be turned into events.
        bool copied = false;
        // Elements are converted independently. If the second of three fails and drop_on_error is
        // off, the output is the first, the received event, then the third; if the third fails
        // too, the received event is not sent again. An empty array emits nothing, so the event
        // disappears without a warning.
        for (const auto& element : target.as_array()) {
          auto made = vrl::remap_value_to_shared_event(element, event.get());
          if (made) {
            out.emit(0, std::move(made).value());
            continue;
          }
          convert_log_.warn("RemapTransformer:{} Failed to convert array element to LogEvent: {}", identifier_,
                            made.error().message());
          if (!state->drop_on_error && !copied) {
            out.emit(0, event);
            copied = true;
          }
        }
        continue;
      }
      auto made = vrl::remap_value_to_shared_event(target, event.get());
      if (made) {
        out.emit(0, std::move(made).value());
        continue;
      }
      convert_log_.warn("RemapTransformer:{} Failed to convert VRL result to LogEvent: {}", identifier_,
                        made.error().message());
      if (!state->drop_on_error) out.emit(0, event);
    }
  }

  runtime::Task<Result<void>> update(const config::TransformType& entry) override {
    auto next = std::get<config::RemapTransformConfig>(entry);
    // Must be compared before entry_ is overwritten. The drop flags are left out because both
    // branches below publish them anyway.
    const bool program_changed = next.source != entry_.source || next.file != entry_.file || next.files != entry_.files;
    entry_ = std::move(next);
    if (program_changed) {
      // entry_ already holds the new settings here, which load() relies on for the flags and for
      // the wording of a compile error.
      auto text = co_await read_files(entry_);
      load(std::move(text), "reload", "recompile", "recompiled");
    } else {
      // Publishes the same program with the new flags. Files are not read again, so new content
      // under an unchanged path does not take effect through this branch.
      store(state_.load()->program);
    }
    // Success is reported even if the new program could not be read or compiled; load() has logged
    // that and the transformer goes on without a program.
    co_return ok();
  }

 private:
  // `entry` is read before the first wait: the copy the pool thread reads is the lambda's.
  static runtime::Task<Result<std::string>> read_files(const config::RemapTransformConfig& entry) {
    auto read = [entry]() { return load_remap_source(entry); };
    co_return co_await runtime::spawn_blocking(read);
  }

  // Turns program text, or the error from fetching it, into the published state. The three words
  // only fit the log lines to a first load or a reload. Each failure stores a null program, so a
  // failed reload replaces a program that worked before and events then pass through unchanged.
  // Compiler warnings do not keep the program from being used.
  void load(Result<std::string> text, std::string_view load_word, std::string_view compile_word,
            std::string_view compiled_word) {
    loaded_ = true;
    if (!text) {
      logger().warn("RemapTransformer: Failed to {} VRL source: {}", load_word, text.error().message());
      store(nullptr);
      return;
    }
    auto compiled = vrl::compile(*text);
    if (!compiled) {
      logger().warn("RemapTransformer: Failed to {} VRL: {}", compile_word,
                    compile_error_text(compiled.error(), from_files(entry_)));
      store(nullptr);
      return;
    }
    if (!compiled->warnings.empty())
      logger().warn("RemapTransformer: VRL {} with warnings: {}", compiled_word, compiled->warnings_text());
    store(compiled->program);
  }

  // Takes the flags from entry_ as it is now, so entry_ has to be assigned first. A new state is
  // built each time and the published one is not modified.
  void store(std::shared_ptr<const vrl::Program> program) {
    state_.store(std::make_shared<const RemapState>(
        RemapState{std::move(program), entry_.drop_on_error, entry_.drop_on_abort}));
  }

  std::string identifier_;
  config::RemapTransformConfig entry_;
  // Set once load() has run, whatever its outcome.
  bool loaded_ = false;
  StateCell<RemapState> state_;
  RateLimitedLog no_program_log_;
  RateLimitedLog run_error_log_;
  RateLimitedLog abort_log_;
  RateLimitedLog convert_log_;
};

}  // namespace

// The first setting present wins and the others are ignored. An empty `files` list gives empty
// text, not the error at the end, which is for an entry with none of the three.
Result<std::string> load_remap_source(const config::RemapTransformConfig& entry) {
  if (entry.source) return *entry.source;
  if (entry.file) return read_program_file(*entry.file);
  if (entry.files) {
    std::string text;
    for (const auto& path : *entry.files) {
      // The first file that fails ends the whole load, so a program with a part missing is not
      // compiled. The size limit is per file: three files of 1048576 bytes give 3145731 bytes with
      // their line feeds.
      QF_TRY(auto content, read_program_file(path));
      text += content;
      // Keeps the last line of one file from running into the first line of the next when the file
      // does not end in a line feed.
      text.push_back('\n');
    }
    return text;
  }
  return Error(ErrorKind::invalid_input, "RemapTransformConfig must have at least one of: source, file, or files");
}

TransformerPtr make_remap_transformer(std::string identifier, const config::RemapTransformConfig& entry,
                                      const TransformerServices& services) {
  return make_kind_transformer<RemapKind>(std::move(identifier), entry, services);
}

}  // namespace qf::transformers
