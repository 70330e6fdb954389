/*
 * Builds the sinks' default values and renders URLs and header maps for debug output with
 * credentials masked.
 */
#include "config/sinks/sink_common.hpp"

#include "config/common/proxy_connect.hpp"
#include "config/serde/codec.hpp"

namespace qf::config {

std::vector<std::string> default_wildcard_list() { return {"*"}; }
std::string default_opensearch_identifier() { return "quorlen"; }
std::string default_jwt_header_name() { return "Authorization"; }
std::string default_file_sink_path() { return "./debug-events/"; }
std::string default_file_sink_identifier() { return "file-sink"; }
std::string default_mqtt_identifier() { return "mqtt"; }

void debug_masked_url(const std::string& url, std::string& out) { serde::debug_string(mask_url_password(url), out); }

// Appends to `out` without clearing it; an empty map adds "{}".
void debug_masked_headers(const std::map<std::string, std::string>& headers, std::string& out) {
  out += "{";
  bool first = true;
  for (const auto& [name, value] : headers) {
    if (!first) out += ", ";
    first = false;
    serde::debug_string(name, out);
    out += ": \"";
    // The mask is the same for every value, so not even its length shows. Names go through
    // debug_string, since they come from the configuration.
    out += serde::kSecretMask;
    out += "\"";
  }
  out += "}";
}

}  // namespace qf::config
