#pragma once
// The starter configuration for a first local run: the saved sample with
// every listening server bound to 127.0.0.1, no registry, and no CONNECT
// proxy unless it asks for credentials, so a first run opens nothing to
// the network.

#include "config/config.hpp"

#include <string>

namespace qf::cli {

config::Config local_starter_config();

// "host:port" with the host replaced by 127.0.0.1 (the text unchanged when
// it has no port).
std::string loopback_address(const std::string& address);

}  // namespace qf::cli
