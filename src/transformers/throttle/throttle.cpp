#include "transformers/throttle/throttle.hpp"

#include "runtime/log.hpp"
#include "transformers/common/kind_transformer.hpp"
#include "transformers/common/state_cell.hpp"
#include "transformers/throttle/bucket_table.hpp"
#include "transformers/throttle/throttle_programs.hpp"

#include <memory>
#include <vector>

namespace qf::transformers {

namespace {

using config::ThrottleTransformConfig;
using namespace throttle;

constexpr KindMessages kMessages{"transformers::throttle", "ThrottleTransformer",
                                 "ThrottleTransformer: No input receivers defined for transformer {}"};

class ThrottleKind final : public TransformerKind {
 public:
  ThrottleKind(std::string identifier, const ThrottleTransformConfig& record, const TransformerServices& services)
      : identifier_(std::move(identifier)),
        record_(record),
        clock_(services.clock),
        max_keys_(services.limits.max_keys),
        log_(log::get(kMessages.target)),
        exclude_error_log_(log_, services.clock, services.warn_interval),
        key_error_log_(log_, services.clock, services.warn_interval),
        full_log_(log_, services.clock, services.warn_interval) {
    auto programs = std::make_shared<ThrottlePrograms>(compile_programs(record_, identifier_, log_));
    buckets_ = std::make_unique<BucketTable>(max_keys_, programs->limiter);
    state_.store(std::move(programs));
  }

  const KindMessages& messages() const override { return kMessages; }
  const config::CommonTransformConfig& common() const override { return record_.common; }
  config::TransformType config() const override { return record_; }
  std::vector<std::string> output_names() const override { return {identifier_}; }

  void process(std::span<const types::LogEventPtr> batch, Emitter& out) override {
    const auto state = state_.load();
    std::vector<Classified> where(batch.size());
    std::vector<const std::string*> keys;
    keys.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      Classified& c = where[i];
      classify(*state, *batch[i], c);
      if (!c.exclude_error.empty())
        exclude_error_log_.warn("ThrottleTransformer:{} Exclude VRL execution error: {}", identifier_,
                                c.exclude_error);
      if (!c.key_error.empty())
        key_error_log_.warn("ThrottleTransformer:{} Key field VRL execution error: {}, using default bucket",
                            identifier_, c.key_error);
      if (!c.excluded) keys.push_back(&c.bucket);
    }
    std::vector<bool> pass;
    const auto lost = buckets_->admit(keys, clock_->now(), pass);
    std::size_t k = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (where[i].excluded || pass[k++]) out.emit(0, batch[i]);
    }
    if (lost > 0)
      full_log_.warn("ThrottleTransformer:{} Bucket table full at {} buckets: dropped {} buckets still refilling",
                     identifier_, max_keys_, lost);
  }

  runtime::Task<Result<void>> update(const config::TransformType& entry) override {
    const auto* next = std::get_if<ThrottleTransformConfig>(&entry);
    if (next == nullptr) co_return ok();
    record_ = *next;
    // Always rebuilt, and every bucket starts full with the new limits.
    auto programs = std::make_shared<ThrottlePrograms>(compile_programs(record_, identifier_, log_));
    buckets_->reset(programs->limiter);
    state_.store(std::move(programs));
    co_return ok();
  }

 private:
  std::string identifier_;
  ThrottleTransformConfig record_;
  runtime::TimeSourcePtr clock_;
  std::size_t max_keys_;
  log::Logger& log_;
  RateLimitedLog exclude_error_log_;
  RateLimitedLog key_error_log_;
  RateLimitedLog full_log_;
  StateCell<ThrottlePrograms> state_;
  // The transformer's own: kept across stop and start, emptied by updates.
  std::unique_ptr<BucketTable> buckets_;
};

}  // namespace

TransformerPtr make_throttle_transformer(std::string identifier, const ThrottleTransformConfig& record,
                                         const TransformerServices& services) {
  auto kind = std::make_unique<ThrottleKind>(identifier, record, services);
  return make_kind_transformer(std::move(identifier), std::move(kind), services);
}

}  // namespace qf::transformers
