#pragma once
// Configurations for the update tests, written as YAML.

#include "config/config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qf::orchestrator::testing {

inline config::Config yaml_config(const std::string& yaml) {
  auto c = config::Config::from_yaml(yaml);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().full()) << "\n" << yaml;
  return c.ok() ? *c : config::Config{};
}

}  // namespace qf::orchestrator::testing
