#pragma once
// Defaults and debug helpers shared by the sink records.

#include <map>
#include <string>
#include <vector>

namespace qf::config {

// `inputs` of the OpenSearch, file, gRPC, MQTT and Kafka sinks: ["*"], all sources.
std::vector<std::string> default_wildcard_list();
std::string default_opensearch_identifier();  // "quorlen"
std::string default_jwt_header_name();        // "Authorization"
std::string default_file_sink_path();         // "./debug-events/"
std::string default_file_sink_identifier();   // "file-sink"
std::string default_mqtt_identifier();        // "mqtt"

// Debug text of a URL with any password in it masked.
void debug_masked_url(const std::string& url, std::string& out);
// Debug text of a header map: names shown, every value masked (values such
// as "Authorization" carry credentials).
void debug_masked_headers(const std::map<std::string, std::string>& headers, std::string& out);

}  // namespace qf::config
