#pragma once
// The registry's record of a device, as the binary tests' fake registry
// serves it.

#include "config/config.hpp"
#include "types/runtime_context.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qf::cli::testing {

// The registry's record of the device "dev-1" (token "tok-1") carrying
// `yaml` as its base and its own configuration (the collectors take their
// server sections from the base one).
inline std::string record_json(const std::string& yaml,
                               qf::types::DeviceStatus status = qf::types::DeviceStatus::Active) {
  auto cfg = qf::config::Config::from_yaml(yaml);
  EXPECT_TRUE(cfg.ok()) << cfg.error().full();
  qf::types::RuntimeContext record;
  record.device_token = "tok-1";
  record.device_id = "dev-1";
  record.device_status = status;
  if (cfg.ok()) {
    record.base_config = *cfg;
    record.config = *cfg;
  }
  return record.to_json();
}

}  // namespace qf::cli::testing
