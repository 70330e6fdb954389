/*
 * Answers HTTP requests as an OpenSearch cluster would, with its indices and documents held in
 * memory. The server's callback takes the state's mutex, moves the request into a record, lets
 * State::answer() produce the reply, stores the record and wakes waiting tests. answer() checks
 * the signature, then scripted answers, then the content type, and only then routes to the index,
 * bulk or count handling; a bulk body is split by handle_bulk() and executed item by item in
 * apply(). The public methods that set up or inspect this state take the same mutex. Fast mode
 * bypasses all of this for bulk requests and just counts items.
 */
#include "support/opensearch_emulator/opensearch_emulator.hpp"

#include "http/client.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace qf::testing_support {

namespace json = boost::json;

namespace {

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The high half of a byte comes first: 0xAF gives "af".
std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

// Returns the 32 raw bytes, not hex, because the signing key is derived by using one result as the
// key of the next call. They may include zero bytes, so the length is passed on explicitly.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

// Normalizes a header value for signing: outer blanks are dropped and inner runs of spaces or tabs
// become one space, so "  a   b " gives "a b". The pending space is written only when another
// character follows, which is what drops trailing blanks.
std::string trimmed_value(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The path's segments, each decoded on its own (an encoded '/' stays inside
// its segment).
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    // Skipping slashes one by one means empty segments vanish: "/a//b/" and "/a/b" both give "a"
    // and "b", and "/" gives none.
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    out.push_back(http::percent_decoded(path.substr(i, end - i)));
    i = end;
  }
  return out;
}

// OpenSearch's rules for an index name.
std::optional<std::string> index_name_problem(const std::string& name) {
  // Returns the first rule broken, worded to follow "Invalid index name [...], ", or nothing for a
  // valid name. The empty check comes first because a later one reads name[0]; the length is
  // counted in bytes.
  if (name.empty()) return "must not be empty";
  if (name.size() > 255) return "index name is too long";
  if (name == "." || name == "..") return "must not be '.' or '..'";
  if (name[0] == '_' || name[0] == '-' || name[0] == '+') return "must not start with '_', '-', or '+'";
  if (lower(name) != name) return "must be lowercase";
  for (char c : name)
    if (std::string_view("\\/*?\"<>| ,#:").find(c) != std::string_view::npos)
      return "must not contain the following characters [ , \", *, \\, <, |, ,, >, /, ?, #, :]";
  return std::nullopt;
}

std::string error_body(unsigned status, std::string_view type, std::string_view reason,
                       std::optional<std::string_view> index = std::nullopt) {
  json::object cause;
  cause["type"] = type;
  cause["reason"] = reason;
  if (index) cause["index"] = *index;
  // The cause appears twice in the answer, as the error itself and as the one entry of its
  // root_cause. The copy is taken before root_cause is added, so the cause does not contain
  // itself.
  json::object error = cause;
  error["root_cause"] = json::array{cause};
  json::object top;
  top["error"] = std::move(error);
  top["status"] = status;
  return json::serialize(top);
}

Answer json_answer(unsigned status, std::string body) { return Answer::json(status, std::move(body)); }

// by_id maps a document's id to its position in docs, and docs keeps the order of arrival. The two
// must change together: whatever moves documents has to renew the positions.
struct Index {
  std::vector<StoredDocument> docs;
  std::map<std::string, std::size_t> by_id;
  uint64_t next_id = 0;
};

// Prepared answers for one method and decoded path, handed out from the front. A script that has
// run out stays in the list and is passed over.
struct Script {
  std::string method;
  std::string path;
  std::deque<Answer> answers;
};

// Matches both "/_bulk" and "/{index}/_bulk", on segments that are already decoded.
bool is_bulk(const std::vector<std::string>& segs) {
  return (segs.size() == 1 && segs[0] == "_bulk") || (segs.size() == 2 && segs[1] == "_bulk");
}

// Gives an empty string when the log cannot be opened, so the error message that uses it is still
// built.
std::string run_log(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

ItemFailure ItemFailure::too_many_requests() {
  return {429, "es_rejected_execution_exception", "rejected execution of coordinating operation"};
}
ItemFailure ItemFailure::server_error() {
  return {503, "unavailable_shards_exception", "primary shard is not active"};
}
ItemFailure ItemFailure::mapper_parsing() {
  return {400, "mapper_parsing_exception", "failed to parse field [published_at] of type [date]"};
}
// apply() recognizes this type by its text and then adds an "index" field to the item's error.
ItemFailure ItemFailure::index_not_found(std::string_view index) {
  return {404, "index_not_found_exception", "no such index [" + std::string(index) + "]"};
}

// Computes the AWS Signature Version 4 of a request as it was received: the canonical request is
// hashed into the string to sign, which is signed with a key derived for the day, region and
// service. The names in signed_headers must be lowercase, since they are compared with lowercased
// header names, and their order is kept as given.
std::string sigv4_signature(const RecordedRequest& request, const SigV4Key& key, std::string_view amz_date,
                            const std::vector<std::string>& signed_headers) {
  std::string canonical = request.method + "\n";
  canonical += request.path + "\n";
  std::vector<std::string> params;
  auto q = request.target.find('?');
  if (q != std::string::npos) {
    std::string_view query = std::string_view(request.target).substr(q + 1);
    while (!query.empty()) {
      auto amp = query.find('&');
      std::string part(query.substr(0, amp));
      // A parameter without a value is signed with an empty one: "b=2&a" becomes "a=&b=2" after
      // the sort below.
      if (!part.empty()) params.push_back(part.find('=') == std::string::npos ? part + "=" : part);
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  std::sort(params.begin(), params.end());
  for (std::size_t i = 0; i < params.size(); ++i) canonical += (i ? "&" : "") + params[i];
  canonical += "\n";
  for (const auto& name : signed_headers) {
    std::string values;
    // A header sent several times is joined with commas in the order received. A signed name the
    // request lacks still yields its line, with an empty value.
    for (const auto& [n, v] : request.headers) {
      if (lower(n) != name) continue;
      if (!values.empty()) values += ',';
      values += trimmed_value(v);
    }
    canonical += name + ":" + values + "\n";
  }
  // Each header line already ended in a newline, so this one makes the blank line that separates
  // the headers from the list of their names.
  canonical += "\n";
  for (std::size_t i = 0; i < signed_headers.size(); ++i) canonical += (i ? ";" : "") + signed_headers[i];
  canonical += "\n";
  // The header's value is signed as sent, which lets UNSIGNED-PAYLOAD through; verify_sigv4()
  // compares it with the body on its own. Without the header the body is hashed here.
  auto payload = request.header("x-amz-content-sha256");
  canonical += payload ? *payload : sha256_hex(request.body);

  const std::string date(amz_date.substr(0, 8));
  const std::string scope = date + "/" + key.region + "/" + key.service + "/aws4_request";
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" + sha256_hex(canonical);
  // Each result keys the next call, so the order of day, region, service and terminator is part of
  // the algorithm, and changing one of them changes the signature.
  std::string k = hmac("AWS4" + key.secret_key, date);
  k = hmac(k, key.region);
  k = hmac(k, key.service);
  k = hmac(k, "aws4_request");
  const std::string sig = hmac(k, to_sign);
  return hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

// Returns nothing when the signature holds, otherwise a text for the first check that failed. The
// checks on form, scope and body hash come before the signature itself, so a test learns the
// specific cause rather than a bare mismatch.
std::optional<std::string> verify_sigv4(const RecordedRequest& request, const SigV4Key& key) {
  auto auth = request.header("authorization");
  if (!auth) return "no Authorization header";
  std::string_view a = *auth;
  constexpr std::string_view algo = "AWS4-HMAC-SHA256 ";
  if (a.substr(0, algo.size()) != algo) return "not an AWS4-HMAC-SHA256 authorization";
  a.remove_prefix(algo.size());
  std::map<std::string, std::string> parts;
  while (!a.empty()) {
    while (!a.empty() && (a.front() == ' ' || a.front() == ',')) a.remove_prefix(1);
    auto comma = a.find(',');
    std::string_view part = a.substr(0, comma);
    // Splits at the first '=', so any further one stays in the value. A part without '=' is
    // ignored, and the check after the loop reports it if it was a needed one.
    auto eq = part.find('=');
    if (eq != std::string_view::npos) parts[std::string(part.substr(0, eq))] = std::string(part.substr(eq + 1));
    if (comma == std::string_view::npos) break;
    a.remove_prefix(comma + 1);
  }
  if (!parts.count("Credential") || !parts.count("SignedHeaders") || !parts.count("Signature"))
    return "authorization lacks Credential, SignedHeaders or Signature";
  auto amz_date = request.header("x-amz-date");
  // The basic ISO 8601 form has 8 digits of date, a T, 6 digits of time and a Z: 8 + 1 + 6 + 1 =
  // 16. The length also guarantees the 8 characters cut out below.
  if (!amz_date || amz_date->size() != 16) return "no valid x-amz-date header";
  const std::string expected_scope =
      key.access_key + "/" + amz_date->substr(0, 8) + "/" + key.region + "/" + key.service + "/aws4_request";
  // The day in the credential has to agree with x-amz-date, and the region and service with the
  // key the emulator was given.
  if (parts["Credential"] != expected_scope) return "credential scope '" + parts["Credential"] + "' is not '" + expected_scope + "'";
  std::vector<std::string> signed_headers;
  std::string_view list = parts["SignedHeaders"];
  while (!list.empty()) {
    auto semi = list.find(';');
    signed_headers.emplace_back(list.substr(0, semi));
    if (semi == std::string_view::npos) break;
    list.remove_prefix(semi + 1);
  }
  if (std::find(signed_headers.begin(), signed_headers.end(), "host") == signed_headers.end())
    return "host is not signed";
  // UNSIGNED-PAYLOAD is accepted as a statement that the body is not covered. Any other value must
  // be the body's SHA-256 in lowercase hex.
  if (auto payload = request.header("x-amz-content-sha256");
      payload && *payload != "UNSIGNED-PAYLOAD" && *payload != sha256_hex(request.body))
    return "x-amz-content-sha256 is not the hash of the body";
  const std::string want = sigv4_signature(request, key, *amz_date, signed_headers);
  if (parts["Signature"] != want) return "signature does not match (expected " + want + ")";
  return std::nullopt;
}

// Makes a client certificate signed by the test CA and packs it with its key into a PKCS#12 file,
// whose path it returns. The steps depend on each other's files: key and request, then
// certificate, then bundle. File names derive from subject_cn, so two clients in one directory
// need different names.
std::filesystem::path make_client_p12(const TestPki& pki, const std::filesystem::path& dir, const std::string& password,
                                      const std::string& subject_cn) {
  auto quoted = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };
  const auto key = dir / (subject_cn + "-client.key");
  const auto csr = dir / (subject_cn + "-client.csr");
  const auto cert = dir / (subject_cn + "-client.pem");
  const auto ext = dir / (subject_cn + "-client.ext");
  const auto p12 = dir / (subject_cn + "-client.p12");
  const auto log = dir / (subject_cn + "-client-openssl.log");
  // The temporary stream is closed at the end of this statement, so the extensions are on disk
  // before openssl reads them.
  std::ofstream(ext) << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n";
  const std::vector<std::string> commands = {
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + quoted(key) + " -out " +
          quoted(csr) + " -subj '/CN=" + subject_cn + "'",
      "openssl x509 -req -in " + quoted(csr) + " -CA " + quoted(pki.ca_cert) + " -CAkey " + quoted(pki.ca_key) +
          " -CAcreateserial -out " + quoted(cert) + " -days 3 -extfile " + quoted(ext),
      "openssl pkcs12 -export -inkey " + quoted(key) + " -in " + quoted(cert) + " -out " + quoted(p12) +
          " -passout 'pass:" + password + "'",
  };
  for (const auto& c : commands) {
    // All the commands append to one log, so the exception shows the output of the steps before
    // the failing one as well.
    if (std::system((c + " >>" + quoted(log) + " 2>&1").c_str()) != 0)
      throw std::runtime_error("openssl failed: " + c + "\n" + run_log(log));
  }
  return p12;
}

struct OpenSearchEmulator::State {
  std::unique_ptr<LoopbackServer> server;
  Options options;

  mutable std::mutex mu;
  // Notified after a request is recorded; wait_for_requests() and wait_for_documents() sleep on
  // it.
  mutable std::condition_variable cv;
  std::map<std::string, Index> indices;         // under mu
  std::vector<Script> scripts;                  // under mu
  std::function<std::optional<ItemFailure>(const BulkItem&)> rule;  // under mu
  std::chrono::milliseconds delay{0};           // under mu
  // Replaces the "errors" field of a bulk answer when set; the items themselves still tell what
  // really happened.
  std::optional<bool> errors_flag;              // under mu
  std::vector<EmulatorRequest> records;         // under mu
  // Also counts bulk requests refused for their signature or answered by a script, but not those
  // of fast mode. Its value before the increment is the request number that items carry.
  std::size_t bulks = 0;                        // under mu
  std::size_t stored = 0;                       // under mu
  std::size_t fast_items = 0;                   // under mu

  // Takes the next answer from the first matching script that still has one, so scripts for the
  // same path are used up in the order they were added. A script for "/_bulk" also serves
  // "/{index}/_bulk". The caller holds mu.
  std::optional<Answer> scripted(const std::string& method, const std::string& path, bool bulk) {
    for (auto& s : scripts) {
      if (s.answers.empty() || s.method != method) continue;
      if (s.path == path || (bulk && s.path == "/_bulk")) {
        Answer a = std::move(s.answers.front());
        s.answers.pop_front();
        return a;
      }
    }
    return std::nullopt;
  }

  Answer handle_index(const std::string& method, const std::string& name) {
    const bool exists = indices.count(name) > 0;
    // A HEAD answer is the status alone, without an error body.
    if (method == "HEAD") {
      Answer a;
      a.status = exists ? 200 : 404;
      return a;
    }
    if (method == "PUT") {
      // The name is judged before existence, so an invalid name gets its own error.
      if (auto problem = index_name_problem(name))
        return json_answer(400, error_body(400, "invalid_index_name_exception",
                                           "Invalid index name [" + name + "], " + *problem, name));
      if (exists)
        return json_answer(400, error_body(400, "resource_already_exists_exception",
                                           "index [" + name + "/emulated] already exists", name));
      // Inserts an empty index. Settings or mappings sent in the request's body are not looked at.
      indices[name];
      json::object ok{{"acknowledged", true}, {"shards_acknowledged", true}, {"index", name}};
      return json_answer(200, json::serialize(ok));
    }
    if (method == "DELETE") {
      if (!exists) return index_not_found(name);
      indices.erase(name);
      return json_answer(200, R"({"acknowledged":true})");
    }
    if (method == "GET") {
      if (!exists) return index_not_found(name);
      json::object body;
      body[name] = json::object{{"aliases", json::object{}}};
      return json_answer(200, json::serialize(body));
    }
    return json_answer(405, error_body(405, "method_not_allowed", "Incorrect HTTP method for uri [/" + name + "]"));
  }

  static Answer index_not_found(const std::string& name) {
    return json_answer(404, error_body(404, "index_not_found_exception", "no such index [" + name + "]", name));
  }

  // Splits a newline-delimited body into actions and gathers their results. A malformed structure
  // fails the whole request with 400, while a problem with a single document becomes that item's
  // entry in a 200 answer. The caller holds mu.
  Answer handle_bulk(const std::optional<std::string>& path_index, const std::string& body) {
    const std::size_t request_no = bulks++;
    // An empty body passes this test and is refused below as a request without actions.
    if (!body.empty() && body.back() != '\n')
      return json_answer(400, error_body(400, "illegal_argument_exception",
                                         "The bulk request must be terminated by a newline [\\n]"));
    // The views point into body, so nothing is copied until an item is built. Blank lines are left
    // out, which means the line numbers in the error texts count non-blank lines.
    std::vector<std::string_view> lines;
    std::string_view rest = body;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) lines.push_back(line);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    if (lines.empty())
      return json_answer(400, error_body(400, "action_request_validation_exception",
                                         "Validation Failed: 1: no requests added;"));
    json::array items;
    bool errors = false;
    std::size_t position = 0;
    for (std::size_t i = 0; i < lines.size(); ++i, ++position) {
      boost::system::error_code ec;
      json::value action_line = json::parse(lines[i], ec);
      // Exactly one member is required, because its key is the action and the code below takes the
      // first member without looking further.
      if (ec || !action_line.is_object() || action_line.as_object().size() != 1)
        return json_answer(400, error_body(400, "illegal_argument_exception",
                                           "Malformed action/metadata line [" + std::to_string(i + 1) +
                                               "], expected START_OBJECT or END_OBJECT"));
      const auto& [action_key, meta_value] = *action_line.as_object().begin();
      BulkItem item;
      item.action = std::string(action_key);
      item.request = request_no;
      item.position = position;
      if (item.action != "index" && item.action != "create" && item.action != "delete")
        return json_answer(400, error_body(400, "illegal_argument_exception",
                                           "Malformed action/metadata line [" + std::to_string(i + 1) +
                                               "], unknown action [" + item.action + "]"));
      if (!meta_value.is_object())
        return json_answer(400, error_body(400, "illegal_argument_exception",
                                           "Malformed action/metadata line [" + std::to_string(i + 1) + "]"));
      const auto& meta = meta_value.as_object();
      // The item's own _index wins over the one in the path. With neither, the name stays empty
      // and apply() fails just this item.
      if (auto* v = meta.if_contains("_index"); v && v->is_string()) item.index = std::string(v->as_string());
      else if (path_index) item.index = *path_index;
      if (auto* v = meta.if_contains("_id"); v && v->is_string()) item.id = std::string(v->as_string());
      if (item.action != "delete") {
        if (i + 1 >= lines.size())
          return json_answer(400, error_body(400, "illegal_argument_exception",
                                             "The bulk request must be terminated by a newline [\\n]"));
        // Steps over the source line so the loop resumes at the next action. The text is kept
        // unparsed here; apply() parses it, so bad JSON fails one item and not the request.
        item.source = std::string(lines[++i]);
      }
      items.push_back(apply(item, errors));
    }
    // The status is 200 even when items failed; a client has to look at "errors" and the items.
    json::object top{{"took", 1}, {"errors", errors_flag.value_or(errors)}, {"items", std::move(items)}};
    return json_answer(200, json::serialize(top));
  }

  // One item: stored or failed; its entry of the answer.
  json::object apply(const BulkItem& item, bool& errors) {
    // Becomes the value under the action's name, for example
    // {"index":{"_index":"a","status":201}}.
    json::object result;
    result["_index"] = item.index;
    // Builds the entry of a failed item and marks the request as having errors. It moves result
    // away, so a caller must return straight after it.
    auto fail = [&](const ItemFailure& f) {
      errors = true;
      if (item.id) result["_id"] = *item.id;
      result["status"] = f.status;
      json::object error{{"type", f.type}, {"reason", f.reason}};
      if (f.type == "index_not_found_exception") error["index"] = item.index;
      result["error"] = std::move(error);
      return json::object{{item.action, std::move(result)}};
    };
    if (item.index.empty())
      return fail({400, "action_request_validation_exception", "Validation Failed: 1: index is missing;"});
    if (auto problem = index_name_problem(item.index))
      return fail({400, "invalid_index_name_exception", "Invalid index name [" + item.index + "], " + *problem});
    // The rule runs after the name checks but before the index is looked up, so an item it fails
    // neither creates an index nor stores anything. It is called with mu held, so it must not call
    // emulator methods that lock it.
    if (rule) {
      if (auto f = rule(item)) return fail(*f);
    }
    auto it = indices.find(item.index);
    if (it == indices.end()) {
      // A delete does not create a missing index, even when automatic creation is on.
      if (!options.auto_create_index || item.action == "delete") return fail(ItemFailure::index_not_found(item.index));
      it = indices.emplace(item.index, Index{}).first;
    }
    Index& index = it->second;
    if (item.action == "delete") {
      // A missing document gives status 404 with "not_found" but is not an error: the errors flag
      // is left alone, unlike in fail().
      if (!item.id || !index.by_id.count(*item.id)) {
        result["_id"] = item.id.value_or("");
        result["result"] = "not_found";
        result["status"] = 404;
        return json::object{{item.action, std::move(result)}};
      }
      auto pos = index.by_id[*item.id];
      // The documents behind the erased one move down, so the positions are rebuilt: with a, b, c
      // at 0, 1, 2, deleting a leaves b at 0 and c at 1.
      index.docs.erase(index.docs.begin() + static_cast<std::ptrdiff_t>(pos));
      index.by_id.clear();
      for (std::size_t i = 0; i < index.docs.size(); ++i) index.by_id[index.docs[i].id] = i;
      --stored;
      result["_id"] = *item.id;
      result["result"] = "deleted";
      result["status"] = 200;
      return json::object{{item.action, std::move(result)}};
    }
    boost::system::error_code ec;
    json::value doc = json::parse(item.source, ec);
    if (ec || !doc.is_object()) return fail({400, "mapper_parsing_exception", "failed to parse"});
    // Generated ids count per index, "emu-0", "emu-1" and so on. The counter does not go back when
    // a document is deleted.
    std::string id = item.id ? *item.id : "emu-" + std::to_string(index.next_id++);
    auto existing = index.by_id.find(id);
    if (existing != index.by_id.end()) {
      // "create" refuses an id that is taken, whereas "index" replaces the source in place,
      // leaving the document's position and the stored count unchanged.
      if (item.action == "create")
        return fail({409, "version_conflict_engine_exception",
                     "[" + id + "]: version conflict, document already exists"});
      index.docs[existing->second].source = item.source;
      result["result"] = "updated";
      result["status"] = 200;
    } else {
      // Read before the push, the size is the new document's position: with two stored, the third
      // gets 2.
      index.by_id[id] = index.docs.size();
      index.docs.push_back({id, item.source});
      ++stored;
      result["result"] = "created";
      result["status"] = 201;
    }
    result["_id"] = id;
    // Version and shard counts are constants that fill out the shape of the answer; an update does
    // not raise the version.
    result["_version"] = 1;
    result["_shards"] = json::object{{"total", 2}, {"successful", 1}, {"failed", 0}};
    return json::object{{item.action, std::move(result)}};
  }

  // Assumes index or create actions, two lines each: 6 newlines make n = 3 items, all reported as
  // created. The body is not parsed, and the number of items goes back through n.
  static Answer fast_bulk(const std::string& body, std::size_t& n) {
    const std::size_t lines = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));
    std::string out = R"({"took":0,"errors":false,"items":[)";
    n = lines / 2;
    // An entry takes 24 characters and a comma, hence 25 per item, and the closing "]}" takes the
    // other 2, so the string does not grow while it is filled.
    out.reserve(out.size() + n * 25 + 2);
    for (std::size_t i = 0; i < n; ++i) out += i ? R"(,{"index":{"status":201}})" : R"({"index":{"status":201}})";
    out += "]}";
    return json_answer(200, std::move(out));
  }

  // The answer to one request, and its record; under mu.
  Answer answer(EmulatorRequest& rec) {
    const auto segs = segments(rec.path);
    const bool bulk = is_bulk(segs);
    // Checked before the scripts, so a wrongly signed request gets 403 without using up a scripted
    // answer. The reason stays in the record, where a test can read it.
    if (options.sigv4) {
      rec.signature_problem = verify_sigv4(rec, *options.sigv4);
      if (rec.signature_problem) {
        if (bulk) ++bulks;
        return json_answer(403, R"({"message":"The request signature we calculated does not match the signature you provided."})");
      }
    }
    // Rebuilds the path in one form, decoded and without doubled or trailing slashes, and "/" for
    // the root. A script's path has to be written this way to match.
    std::string decoded_path;
    for (const auto& s : segs) decoded_path += "/" + s;
    if (decoded_path.empty()) decoded_path = "/";
    // Scripts take precedence over the content type check and the routing, so they can answer
    // paths the emulator does not otherwise know.
    if (auto a = scripted(rec.method, decoded_path, bulk)) {
      // handle_bulk(), which does the counting otherwise, is not reached on this way out.
      if (bulk) ++bulks;
      return std::move(*a);
    }
    // Like the cluster, a body needs a content type it reads.
    if (!rec.body.empty()) {
      const std::string type = lower(rec.header("content-type").value_or(""));
      // Drops parameters: "application/json; charset=utf-8" is compared as "application/json".
      // Without a semicolon the whole value is taken.
      const std::string media = type.substr(0, type.find(';'));
      if (media != "application/json" && media != "application/x-ndjson")
        return json_answer(406, "{\"error\":\"Content-Type header [" + type + "] is not supported\",\"status\":406}");
    }
    if (bulk && (rec.method == "POST" || rec.method == "PUT")) {
      std::optional<std::string> path_index;
      // With two segments the first is the default index for items that name none themselves.
      if (segs.size() == 2) path_index = segs[0];
      return handle_bulk(path_index, rec.body);
    }
    if (segs.empty() && (rec.method == "GET" || rec.method == "HEAD"))
      return json_answer(200, R"({"name":"emulator","cluster_name":"emulator","version":{"distribution":"opensearch","number":"2.11.0"},"tagline":"The OpenSearch Project: https://opensearch.org/"})");
    // A leading underscore marks an API endpoint rather than an index; such a path falls through
    // to the error at the end unless handled elsewhere.
    if (segs.size() == 1 && segs[0][0] != '_') return handle_index(rec.method, segs[0]);
    if (segs.size() == 2 && segs[1] == "_count" && rec.method == "GET") {
      auto it = indices.find(segs[0]);
      if (it == indices.end()) return index_not_found(segs[0]);
      return json_answer(200, "{\"count\":" + std::to_string(it->second.docs.size()) + "}");
    }
    return json_answer(400, error_body(400, "illegal_argument_exception",
                                       "no handler found for uri [" + rec.path + "] and method [" + rec.method + "]"));
  }
};

OpenSearchEmulator::OpenSearchEmulator() : OpenSearchEmulator(Options{}) {}

OpenSearchEmulator::OpenSearchEmulator(Options options) : state_(std::make_shared<State>()) {
  State* st = state_.get();
  // The options are stored first because the server is configured from them and the callback reads
  // them.
  st->options = std::move(options);
  LoopbackServer::Options server{st->options.tls, st->options.require_client_cert, st->options.port};
  st->server = std::make_unique<LoopbackServer>(std::move(server), [st](IncomingRequest& req) {
    // Requests on different connections are handled one at a time, which keeps the records and
    // item numbers in one order. The delay is added to the answer rather than slept here, so mu is
    // not held for it.
    std::unique_lock lock(st->mu);
    // The benchmark's cluster: no parsing, nothing kept.
    if (st->options.fast && req.path.find("_bulk") != std::string::npos) {
      // A fast bulk leaves no record and wakes no waiter; fast_items() is how a test sees it.
      std::size_t items = 0;
      Answer a = State::fast_bulk(req.body, items);
      st->fast_items += items;
      a.delay += st->delay;
      return a;
    }
    EmulatorRequest rec;
    // Fills the base part of the record by moving, so from here on the request must be read
    // through rec and not req.
    static_cast<IncomingRequest&>(rec) = std::move(req);
    Answer a = st->answer(rec);
    a.delay += st->delay;
    // Recorded after the answer was worked out, under the same lock: once wait_for_requests() sees
    // the request, its documents are visible too.
    st->records.push_back(std::move(rec));
    // Unlocked before the notify, so a woken waiter can take the mutex at once.
    lock.unlock();
    st->cv.notify_all();
    return a;
  });
}

// The server must stop before the state goes: its callback holds a plain pointer to the state, and
// as the first member it would be destroyed last, after the mutex and the indices the callback
// uses.
OpenSearchEmulator::~OpenSearchEmulator() { stop(); }

void OpenSearchEmulator::stop() { state_->server->stop(); }

uint16_t OpenSearchEmulator::port() const { return state_->server->port(); }

std::string OpenSearchEmulator::url(std::string_view path) const { return state_->server->url(path); }

void OpenSearchEmulator::create_index(const std::string& name) {
  std::lock_guard lock(state_->mu);
  // An index that exists keeps its documents. The name is not checked against the rules that apply
  // to a PUT.
  state_->indices[name];
}

void OpenSearchEmulator::delete_index(const std::string& name) {
  std::lock_guard lock(state_->mu);
  auto it = state_->indices.find(name);
  if (it == state_->indices.end()) return;
  // The index's documents leave the total that wait_for_documents() compares; an unknown name
  // changes nothing.
  state_->stored -= it->second.docs.size();
  state_->indices.erase(it);
}

bool OpenSearchEmulator::has_index(const std::string& name) const {
  std::lock_guard lock(state_->mu);
  return state_->indices.count(name) > 0;
}

std::vector<std::string> OpenSearchEmulator::indices() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  // The map is ordered, so the names come out sorted.
  for (const auto& [name, _] : state_->indices) out.push_back(name);
  return out;
}

std::vector<StoredDocument> OpenSearchEmulator::documents(const std::string& index) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->indices.find(index);
  // An unknown index gives an empty list just like an index without documents; has_index() tells
  // them apart.
  if (it == state_->indices.end()) return {};
  return it->second.docs;
}

std::size_t OpenSearchEmulator::fast_items() const {
  std::lock_guard lock(state_->mu);
  return state_->fast_items;
}

std::size_t OpenSearchEmulator::document_count() const {
  std::lock_guard lock(state_->mu);
  return state_->stored;
}

void OpenSearchEmulator::script(std::string method, std::string path, std::vector<Answer> answers) {
  std::lock_guard lock(state_->mu);
  // Added behind the existing scripts, so it takes effect for a path once earlier ones for the
  // same method and path are used up.
  state_->scripts.push_back({std::move(method), std::move(path), std::deque<Answer>(answers.begin(), answers.end())});
}

void OpenSearchEmulator::item_rule(std::function<std::optional<ItemFailure>(const BulkItem&)> rule) {
  std::lock_guard lock(state_->mu);
  // Replaces the former rule; an empty function removes it. Items already processed keep their
  // results.
  state_->rule = std::move(rule);
}

void OpenSearchEmulator::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  // Applies to requests handled from now on, scripted and fast ones included, on top of a delay
  // the answer itself carries.
  state_->delay = delay;
}

void OpenSearchEmulator::set_auto_create_index(bool on) {
  std::lock_guard lock(state_->mu);
  state_->options.auto_create_index = on;
}

void OpenSearchEmulator::report_errors_as(std::optional<bool> flag) {
  std::lock_guard lock(state_->mu);
  // Passing nothing returns to the flag computed from the items.
  state_->errors_flag = flag;
}

Answer OpenSearchEmulator::bulk_index_not_found_answer(std::string_view index) {
  // A failure of the whole request, meant for script(); without a script, a missing index in a
  // bulk shows up per item instead.
  return json_answer(404, error_body(404, "index_not_found_exception", "no such index [" + std::string(index) + "]", index));
}

Answer OpenSearchEmulator::error_answer(unsigned status, std::string_view type, std::string_view reason) {
  return json_answer(status, error_body(status, type, reason));
}

std::vector<EmulatorRequest> OpenSearchEmulator::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

// Compares decoded paths by the same rule as the scripts: "/_bulk" includes the bulk requests sent
// to a single index, while "/a/_bulk" counts those for a alone. Refused requests count as well,
// since they are recorded.
std::size_t OpenSearchEmulator::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(state_->mu);
  std::size_t n = 0;
  for (const auto& r : state_->records) {
    if (r.method != method) continue;
    const auto segs = segments(r.path);
    std::string decoded;
    for (const auto& s : segs) decoded += "/" + s;
    if (decoded.empty()) decoded = "/";
    if (decoded == path || (path == "/_bulk" && is_bulk(segs))) ++n;
  }
  return n;
}

std::size_t OpenSearchEmulator::bulk_requests() const {
  std::lock_guard lock(state_->mu);
  return state_->bulks;
}

bool OpenSearchEmulator::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  // n is a total since the emulator was made, not a number of new requests, so the call returns at
  // once when it is already reached. The result is false if the limit passes first.
  return state_->cv.wait_for(lock, limit, [&] { return state_->records.size() >= n; });
}

bool OpenSearchEmulator::wait_for_documents(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  // Looks at the documents now stored, not at how many were ever sent: updates do not raise the
  // number, and deletes lower it.
  return state_->cv.wait_for(lock, limit, [&] { return state_->stored >= n; });
}

std::size_t OpenSearchEmulator::connections() const { return state_->server->connections(); }

std::chrono::nanoseconds OpenSearchEmulator::cpu_time() const { return state_->server->cpu_time(); }

void OpenSearchEmulator::release_stalls() { state_->server->release_stalls(); }

}  // namespace qf::testing_support
