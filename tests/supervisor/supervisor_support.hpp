#pragma once
// Shared by the supervisor tests: the process's store in a temporary working
// directory, a recording registry double with scripted answers, fixed host
// facts and small configuration builders.

#include "config/config.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"
#include "storage/context_store.hpp"
#include "storage/get_db.hpp"
#include "supervisor/registry_api.hpp"
#include "support/temp_dir.hpp"
#include "types/runtime_context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qf::supervisor::testing {

// The store `quorlen-fwd` opens once per process, in the working directory
// of its first open: every test of this binary shares one in a temporary
// directory, and clears the keys it uses.
class StoreEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<qf::testing_support::TempDir>("qf-supervisor");
    saved_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_->path());
    auto s = storage::open_db_blocking(storage::kStoreName);
    ASSERT_TRUE(s.ok()) << s.error().full();
    store_ = std::make_unique<storage::Store>(std::move(s).value());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::current_path(saved_, ec);
    store_.reset();
    dir_.reset();
  }
  static storage::Store& store() { return *store_; }
  static const std::filesystem::path& dir() { return dir_->path(); }

 private:
  static inline std::unique_ptr<qf::testing_support::TempDir> dir_;
  static inline std::unique_ptr<storage::Store> store_;
  std::filesystem::path saved_;
};

// Removes the device record's keys and every join record of the shared store.
inline void clear_device_keys() {
  auto& store = StoreEnvironment::store();
  for (auto key : {storage::kRuntimeContextKey, storage::kDeviceIdKey, storage::kDeviceTokenKey})
    ASSERT_TRUE(store.remove(key).ok());
}

inline std::optional<std::string> stored_key(std::string_view key) {
  auto v = StoreEnvironment::store().get(key);
  EXPECT_TRUE(v.ok());
  return v.ok() ? *v : std::nullopt;
}

inline std::optional<types::RuntimeContext> stored_record() {
  auto text = stored_key(storage::kRuntimeContextKey);
  if (!text) return std::nullopt;
  auto r = types::RuntimeContext::from_json(*text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full());
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

inline void put_record(types::RuntimeContext record) {
  ASSERT_TRUE(StoreEnvironment::store().insert(storage::kRuntimeContextKey, record.to_json()).ok());
  if (record.device_token) {
    ASSERT_TRUE(StoreEnvironment::store().insert(storage::kDeviceTokenKey, *record.device_token).ok());
  }
}

// A configuration told apart by the identifier of its one syslog source.
inline config::Config config_with_source(const std::string& source_id, bool with_registry = true,
                                         const std::string& extra_yaml = {}) {
  std::string yaml = "sources:\n  " + source_id + ":\n    type: rsyslog\n";
  if (with_registry) yaml += "registry:\n  api_url: http://127.0.0.1:9/api\n  api_key: key-1\n";
  yaml += extra_yaml;
  auto c = config::Config::from_yaml(yaml);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().full());
  return c.ok() ? *c : config::Config{};
}

// A configuration that validate_remote_config refuses: a transform whose
// input names nothing configured.
inline config::Config invalid_config(const std::string& source_id) {
  return config_with_source(source_id, true,
                            "transforms:\n  broken:\n    type: filter\n    inputs: [nowhere]\n    condition: 'true'\n");
}

inline std::string source_of(const config::Config& c) {
  return c.sources.empty() ? std::string() : c.sources.begin()->first;
}

// A registry record carrying `cfg` as its base configuration.
inline types::RuntimeContext record_with(std::optional<config::Config> cfg, std::optional<std::string> token = {},
                                         std::optional<types::DeviceStatus> status = types::DeviceStatus::Active) {
  types::RuntimeContext r;
  if (cfg) r.base_config = *cfg;
  r.device_token = std::move(token);
  r.device_id = "dev-1";
  r.device_status = status;
  return r;
}

// The registry double: answers from a script (the last answer repeats),
// records every call.
class FakeRegistry final : public RegistryApi {
 public:
  using FetchAnswer = Result<types::RuntimeContext>;
  struct Fetch {
    std::string token, ip;
    gateway::DeviceType type;
    std::optional<std::string> name;
  };
  struct Push {
    std::string token, ip;
    config::Config config;
  };
  struct Join {
    std::string api_key;
    gateway::JoinRequest request;
  };

  void script_fetch(FetchAnswer a) {
    std::lock_guard l(mu_);
    fetch_answers_.push_back(std::move(a));
  }
  void set_push_result(Result<void> r) {
    std::lock_guard l(mu_);
    push_result_ = std::move(r);
  }
  void set_join_result(std::function<Result<types::RuntimeContext>(const gateway::JoinRequest&)> f) {
    std::lock_guard l(mu_);
    join_result_ = std::move(f);
  }

  std::vector<Fetch> fetches() const {
    std::lock_guard l(mu_);
    return fetches_;
  }
  std::vector<Push> pushes() const {
    std::lock_guard l(mu_);
    return pushes_;
  }
  std::vector<Join> joins() const {
    std::lock_guard l(mu_);
    return joins_;
  }

  runtime::Task<Result<types::RuntimeContext>> fetch_config(std::string token, std::string ip,
                                                            gateway::DeviceType type,
                                                            std::optional<std::string> name) const override {
    FetchAnswer answer = Error(ErrorKind::unavailable, "no answer scripted");
    {
      std::lock_guard l(mu_);
      fetches_.push_back(Fetch{token, ip, type, name});
      if (!fetch_answers_.empty()) {
        answer = fetch_answers_.front();
        if (fetch_answers_.size() > 1) fetch_answers_.pop_front();
      }
    }
    co_return answer;
  }
  runtime::Task<Result<void>> push_config(std::string token, std::string ip, config::Config config) const override {
    Result<void> r = ok();
    {
      std::lock_guard l(mu_);
      pushes_.push_back(Push{token, ip, config});
      r = push_result_;
    }
    co_return r;
  }
  runtime::Task<Result<types::RuntimeContext>> join(std::string api_key,
                                                    gateway::JoinRequest request) const override {
    std::function<Result<types::RuntimeContext>(const gateway::JoinRequest&)> f;
    {
      std::lock_guard l(mu_);
      joins_.push_back(Join{api_key, request});
      f = join_result_;
    }
    if (!f) co_return types::RuntimeContext{};
    co_return f(request);
  }

 private:
  mutable std::mutex mu_;
  mutable std::deque<FetchAnswer> fetch_answers_;
  mutable std::vector<Fetch> fetches_;
  mutable std::vector<Push> pushes_;
  mutable std::vector<Join> joins_;
  Result<void> push_result_ = ok();
  std::function<Result<types::RuntimeContext>(const gateway::JoinRequest&)> join_result_;
};

// Services around a registry double and fixed host facts.
inline SupervisorServices services_with(std::shared_ptr<FakeRegistry> registry, runtime::TimeSourcePtr clock = {}) {
  SupervisorServices s;
  s.clock = std::move(clock);
  s.host.local_ip = [] { return Result<std::string>(std::string("192.0.2.10")); };
  s.host.hostname = [] { return std::string("fwd-host"); };
  s.host.os_version = [] { return std::string("TestOS 1 [64-bit]"); };
  s.make_registry = [registry](const config::RegistryConfig&) -> Result<RegistryApiPtr> { return RegistryApiPtr(registry); };
  return s;
}

// The same host facts, with the real registry client over the gateway, no
// retries: a failing answer fails at once.
inline SupervisorServices gateway_services() {
  SupervisorServices s = services_with(nullptr);
  s.make_registry = [](const config::RegistryConfig& r) -> Result<RegistryApiPtr> {
    gateway::GatewayOptions g;
    g.retry.max_retries = 0;
    g.connect_timeout = std::chrono::seconds(2);
    g.request_timeout = std::chrono::seconds(5);
    auto client = gateway::GatewayClient::create(r, g);
    if (!client.ok()) return std::move(client).error();
    return registry_api(std::move(client).value());
  };
  return s;
}

}  // namespace qf::supervisor::testing
