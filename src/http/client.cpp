/*
 * Turns each request into a libcurl easy handle on the caller's side and runs it on one I/O thread
 * per client. A call to perform takes an id, has prepare build a Transfer, attaches a oneshot
 * sender and queues it with the Reactor, then waits. The I/O thread takes queued transfers and
 * cancellations under a mutex, drives them through the multi handle, and answers through the
 * sender. Submitting, cancelling and stopping set shared state first and wake the thread
 * afterwards. While queued or running, a Transfer owns the memory libcurl points into.
 */
#include "http/client.hpp"

#include "runtime/log.hpp"
#include "runtime/oneshot.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <pthread.h>

#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qf::http {

namespace {

constexpr std::string_view kLogTarget = "http::client";

// One request and everything libcurl holds bare pointers to while it runs: the error buffer, the
// body, the header list, the roots and the Transfer itself as callback argument. It therefore
// lives on the heap and cannot be copied; handing its unique_ptr from queue to map leaves those
// addresses unchanged.
struct Transfer {
  uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  // libcurl does not copy the text given as CURLOPT_POSTFIELDS, so the body must stay here,
  // unmodified, until the transfer is over.
  std::string request_body;
  Response response;
  std::size_t limit = 0;
  bool truncate = false;  // keep the first `limit` bytes instead of failing
  bool too_large = false;
  // Filled by libcurl with the specific cause of a failure; when it is still empty, finish falls
  // back on the generic text for the code.
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string shown_url;
  std::shared_ptr<const RootCertificates> roots;  // read by the TLS callback
  runtime::OneshotSender<Result<Response>> done;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    // The handle goes before the list, because it refers to the header list without owning it. By
    // now it must have been removed from the multi handle, which the I/O thread does before it
    // erases a transfer.
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

// Collects the body up to the limit; a body of exactly `limit` bytes still fits. Returning fewer
// bytes than were handed over tells libcurl to abort, so the cutting branch also reports the full
// length.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->response.body.size() + len > t->limit) {
    if (t->truncate) {
      // With a limit of 10, 8 bytes held and 5 arriving, 2 are kept and 5 reported as consumed.
      // Later pieces then append nothing, since the body already has its full length.
      t->response.body.append(data, t->limit - t->response.body.size());
      t->response.truncated = true;
      return len;  // the rest is read and dropped
    }
    // libcurl will report just a write error; this flag lets finish name the real cause and give
    // it the kind invalid_input.
    t->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  t->response.body.append(data, len);
  return len;
}

// Called once per header line, and it returns the full length on each path, since a shorter count
// would abort the transfer. Lines without a colon are skipped.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return len;
  // A new status line starts a new header block: an interim answer (100)
  // or a proxy's answer to CONNECT came first.
  if (line.substr(0, 5) == "HTTP/") {
    t->response.headers.clear();
    return len;
  }
  auto& headers = t->response.headers;
  // A line that starts with a blank continues the previous header: "X-A: one" followed by "  two"
  // becomes the value "one two".
  if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    auto first = line.find_first_not_of(" \t");
    headers.back().second += ' ';
    headers.back().second += line.substr(first);
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return len;
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  static_cast<const RootCertificates*>(user)->add_to(ssl_ctx);
  return CURLE_OK;
}

// Sorts transport failures for callers that decide on a retry: unavailable and timed_out may heal,
// while invalid_input covers refused certificates, bad addresses and unusable answers. A code not
// listed here reads as internal.
ErrorKind kind_of_curl(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::timed_out;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PROXY:
      return ErrorKind::unavailable;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_WEIRD_SERVER_REPLY:
      return ErrorKind::invalid_input;
    default:
      return ErrorKind::internal;
  }
}

// Lowercase hex, two digits per byte with the high half first: 0xaf gives "af". The result has 64
// characters.
std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

// Has to come before other libcurl use in this file; call_once lets clients be created from
// several threads at once while the library is initialised a single time.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl_easy_setopt is variadic and reads the argument with the type the option expects, so the
// caller must pass exactly that type: a long as 1L rather than 1, a curl_off_t for the _LARGE
// options.
template <typename T>
bool set(CURL* e, CURLoption opt, T value) {
  return curl_easy_setopt(e, opt, value) == CURLE_OK;
}

}  // namespace

// The I/O thread with its two inboxes. Other threads touch the multi handle only to wake it;
// adding, removing and driving transfers is left to run, which is why cancel merely queues an id.
struct Client::Reactor {
  std::string name;  // of the client, for texts
  CURLM* multi = nullptr;
  std::thread thread;

  std::mutex mu;
  std::vector<std::unique_ptr<Transfer>> incoming;  // under mu
  std::vector<uint64_t> cancels;                    // under mu
  bool stopping = false;                            // under mu

  // I/O thread only.
  std::unordered_map<uint64_t, std::unique_ptr<Transfer>> active;

  // Ids only have to be unique within the client, so a relaxed increment is enough. An id whose
  // request fails in prepare is simply skipped.
  std::atomic<uint64_t> next_id{1};

  // The order matters: the flag is set before the wake-up so the thread sees it, and the join
  // comes before curl_multi_cleanup because run uses the multi handle until it returns. The checks
  // also cover a Reactor whose multi handle or thread was never made.
  ~Reactor() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    if (multi) curl_multi_wakeup(multi);
    if (thread.joinable()) thread.join();
    // Transfers submitted after the thread ended, if any.
    for (auto& t : incoming) t->done.send(Error(ErrorKind::closed, fmt::format("{} client stopped", name)));
    incoming.clear();
    if (multi) curl_multi_cleanup(multi);
  }

  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu);
      incoming.push_back(std::move(t));
    }
    // A wake-up sent while the thread is not yet polling is remembered and ends its next poll at
    // once, so a transfer queued between the swap and the poll does not wait out the second.
    curl_multi_wakeup(multi);
  }

  void cancel(uint64_t id) {
    {
      std::lock_guard lock(mu);
      cancels.push_back(id);
    }
    curl_multi_wakeup(multi);
  }

  // Answers the waiter exactly once and moves the response out, so the transfer is good for
  // nothing but erasing afterwards. Any HTTP status counts as success here; the errors are those
  // of the transport.
  void finish(Transfer& t, CURLcode code) {
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      t.response.status = static_cast<unsigned>(status);
      t.done.send(std::move(t.response));
      return;
    }
    // Both ways of hitting the limit end in the same text: on_body counting too many bytes, or
    // libcurl refusing an announced length before reading the body.
    if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      t.done.send(Error(ErrorKind::invalid_input,
                        fmt::format("request to {} failed: the answer is longer than {} bytes", t.shown_url, t.limit)));
      return;
    }
    std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
    t.done.send(Error(kind_of_curl(code), fmt::format("request to {} failed: {}", t.shown_url, detail)));
  }

  // Each round takes the inboxes, applies them, lets libcurl do what it can without blocking,
  // answers what has finished and then sleeps.
  void run() {
    // Thread names hold at most 15 characters.
    std::string thread_name = fmt::format("qf-{}", name).substr(0, 12) + "-io";
    pthread_setname_np(pthread_self(), thread_name.c_str());
    auto& log = log::get(kLogTarget);
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> adds;
      std::vector<uint64_t> drops;
      bool stop = false;
      {
        std::lock_guard lock(mu);
        // Swapping keeps the lock short: no libcurl call and no answer happens while it is held.
        adds.swap(incoming);
        drops.swap(cancels);
        stop = stopping;
      }
      // Additions come before cancellations, so a transfer submitted and cancelled within the same
      // round is already in `active` when its cancellation is looked up.
      for (auto& t : adds) {
        CURLMcode rc = curl_multi_add_handle(multi, t->easy);
        if (rc != CURLM_OK) {
          t->done.send(Error(ErrorKind::internal,
                             fmt::format("request to {} failed: {}", t->shown_url, curl_multi_strerror(rc))));
          continue;
        }
        uint64_t id = t->id;
        active.emplace(id, std::move(t));
      }
      // The waiter has gone: drop the transfer without an answer.
      for (uint64_t id : drops) {
        auto it = active.find(id);
        // The transfer may have finished, or failed to be added, before the cancellation was read;
        // there is nothing left to do then.
        if (it == active.end()) continue;
        curl_multi_remove_handle(multi, it->second->easy);
        active.erase(it);
      }
      // Checked after the additions, so transfers picked up in this last round are answered too.
      if (stop) {
        for (auto& [id, t] : active) {
          curl_multi_remove_handle(multi, t->easy);
          t->done.send(Error(ErrorKind::closed, fmt::format("request to {} failed: {} client stopped", t->shown_url, name)));
        }
        active.clear();
        return;
      }
      int running = 0;
      CURLMcode rc = curl_multi_perform(multi, &running);
      if (rc != CURLM_OK) log.error("{} client: {}", name, curl_multi_strerror(rc));
      int left = 0;
      // One call of curl_multi_perform can finish several transfers, so the queue is read until it
      // is empty.
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* raw = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
        // Copied out first, because the message is no longer valid once its handle has been
        // removed.
        CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi, msg->easy_handle);
        auto it = active.find(raw->id);
        if (it == active.end()) continue;
        finish(*it->second, code);
        active.erase(it);
      }
      // Sleeps until a socket is ready, curl's next timer, a wake-up or a
      // second, whichever comes first.
      rc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (rc != CURLM_OK) log.error("{} client: {}", name, curl_multi_strerror(rc));
    }
  }
};

Client::Client(ClientSettings settings) : settings_(std::move(settings)) {}

Client::~Client() = default;

// Checks the TLS library, then makes the multi handle, then the thread, which uses that handle
// from its first round. On a failure the half-built client is destroyed, and the Reactor's
// destructor releases what exists.
Result<std::shared_ptr<Client>> Client::create(ClientSettings settings) {
  global_init();
  if (settings.extra_roots) {
    // The extra roots go into OpenSSL's context: another TLS library would
    // silently trust only its defaults.
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    std::string_view ssl = (v && v->ssl_version) ? v->ssl_version : "";
    if (ssl.substr(0, 7) != "OpenSSL")
      return Error(ErrorKind::internal,
                   fmt::format("{} TLS ca_cert_path needs an HTTP library built on OpenSSL, not '{}'", settings.name, ssl));
  }
  std::shared_ptr<Client> t(new Client(std::move(settings)));
  t->reactor_ = std::make_unique<Reactor>();
  t->reactor_->name = t->settings_.name;
  t->reactor_->multi = curl_multi_init();
  if (!t->reactor_->multi) return Error(ErrorKind::internal, fmt::format("failed to create the {} HTTP client", t->settings_.name));
  try {
    Reactor* r = t->reactor_.get();
    r->thread = std::thread([r] { r->run(); });
  } catch (const std::system_error& e) {
    return Error(ErrorKind::internal, fmt::format("failed to start the {} HTTP client: {}", t->settings_.name, e.what()));
  }
  return t;
}

namespace {

// Builds the Transfer, all but its `done` sender. It alters the request: signing headers are added
// and the body is moved out. An early return frees the handle and the list through the Transfer's
// destructor. Refused options are gathered in `ok` and reported once, near the end.
Result<std::unique_ptr<Transfer>> prepare(const ClientSettings& s, Request& ex, uint64_t id) {
  auto t = std::make_unique<Transfer>();
  t->id = id;
  t->limit = s.max_answer_bytes;
  t->truncate = s.truncate_long_answers;
  t->shown_url = shown_url(ex.url);
  t->easy = curl_easy_init();
  if (!t->easy) return Error(ErrorKind::internal, "failed to create an HTTP request");
  CURL* e = t->easy;
  bool ok = true;
  ok &= set(e, CURLOPT_URL, ex.url.c_str());
  // Only http and https, for the address and for any redirect alike; no
  // redirect is followed (a 3xx is an answer like any other), so headers
  // carrying credentials never reach another host.
  ok &= set(e, CURLOPT_PROTOCOLS_STR, "http,https");
  ok &= set(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  ok &= set(e, CURLOPT_FOLLOWLOCATION, 0L);
  // The library's trace would print the request headers, tokens included.
  ok &= set(e, CURLOPT_VERBOSE, 0L);
  ok &= set(e, CURLOPT_NOSIGNAL, 1L);
  // Dropping a transfer that is still resolving its host must not wait for
  // the resolver thread: that would stall every other transfer.
  ok &= set(e, CURLOPT_QUICK_EXIT, 1L);
  ok &= set(e, CURLOPT_NOPROGRESS, 1L);
  ok &= set(e, CURLOPT_TCP_KEEPALIVE, 1L);
  ok &= set(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  // Covers the whole attempt, connecting included. A request timeout of 5000 ms replaces a client
  // setting of 30000 ms; libcurl reads 0 as no limit.
  ok &= set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ex.timeout.value_or(s.request_timeout).count()));
  ok &= set(e, CURLOPT_ERRORBUFFER, t->errbuf);
  ok &= set(e, CURLOPT_PRIVATE, static_cast<void*>(t.get()));
  ok &= set(e, CURLOPT_WRITEFUNCTION, &on_body);
  ok &= set(e, CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
  ok &= set(e, CURLOPT_HEADERFUNCTION, &on_header);
  ok &= set(e, CURLOPT_HEADERDATA, static_cast<void*>(t.get()));
  // Refuses an answer by its announced length; on_body catches those that announce none. Left out
  // when cutting is wanted, as it would fail the very answers that should be shortened.
  if (!s.truncate_long_answers) ok &= set(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(s.max_answer_bytes));

  // Only the configured proxy: an empty text switches off the environment's
  // proxy variables, and an empty exception list their no_proxy.
  ok &= set(e, CURLOPT_PROXY, s.proxy_url ? s.proxy_url->c_str() : "");
  ok &= set(e, CURLOPT_NOPROXY, "");
  if (s.proxy_url && s.proxy_username) {
    ok &= set(e, CURLOPT_PROXYUSERNAME, s.proxy_username->c_str());
    ok &= set(e, CURLOPT_PROXYPASSWORD, s.proxy_password ? s.proxy_password->c_str() : "");
  }

  ok &= set(e, CURLOPT_SSL_VERIFYPEER, s.verify_tls ? 1L : 0L);
  ok &= set(e, CURLOPT_SSL_VERIFYHOST, s.verify_tls ? 2L : 0L);
  if (s.default_roots_file) ok &= set(e, CURLOPT_CAINFO, s.default_roots_file->c_str());
  if (s.extra_roots) {
    // The callback gets a bare pointer, so the transfer keeps its own share of the roots for as
    // long as it can be called.
    t->roots = s.extra_roots;
    // A cached trust store is shared between connections: keep the extra
    // roots out of it and build each context afresh.
    ok &= set(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    ok &= set(e, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
    ok &= set(e, CURLOPT_SSL_CTX_DATA, const_cast<void*>(static_cast<const void*>(t->roots.get())));
  }

  if (s.client_certificate) {
    ok &= set(e, CURLOPT_SSLCERT, s.client_certificate->p12_path.c_str());
    ok &= set(e, CURLOPT_SSLCERTTYPE, "P12");
    ok &= set(e, CURLOPT_KEYPASSWD, s.client_certificate->password.c_str());
  }
  // Signing wins over basic authentication when both are set: both hand their credentials to
  // libcurl through the same user name and password options.
  if (s.aws_sigv4) {
    ok &= set(e, CURLOPT_AWS_SIGV4, s.aws_sigv4->provider.c_str());
    ok &= set(e, CURLOPT_USERNAME, s.aws_sigv4->access_key.c_str());
    ok &= set(e, CURLOPT_PASSWORD, s.aws_sigv4->secret_key.c_str());
    // Added before the header list is built below, so that it is sent and signed like the caller's
    // own headers.
    if (s.aws_sigv4->session_token) ex.headers.emplace_back("x-amz-security-token", *s.aws_sigv4->session_token);
    // The serverless service wants the payload's hash in a header of its own.
    if (std::string_view(s.aws_sigv4->provider).ends_with(":aoss"))
      ex.headers.emplace_back("x-amz-content-sha256", sha256_hex(ex.body ? *ex.body : std::string()));
  } else if (s.basic_auth) {
    ok &= set(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    ok &= set(e, CURLOPT_USERNAME, s.basic_auth->first.c_str());
    ok &= set(e, CURLOPT_PASSWORD, s.basic_auth->second.c_str());
  }

  bool has_content_type = false;
  for (const auto& [name, value] : ex.headers) {
    auto checked = check_header(name, value);
    if (!checked.ok()) return std::move(checked).error();
    if (name.size() == 12 && strncasecmp(name.c_str(), "content-type", 12) == 0) has_content_type = true;
    // "name:" alone would remove the header; "name;" sends it empty.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // Returns null on failure and leaves the old list intact; `headers` is replaced only on
    // success, so the destructor can still free what was built.
    curl_slist* next = curl_slist_append(t->headers, line.c_str());
    if (!next) return Error(ErrorKind::internal, "failed to build the request headers");
    t->headers = next;
  }
  // No "Expect: 100-continue" pause before larger bodies, and no form
  // content type made up for a body sent without one.
  std::vector<const char*> removals = {"Expect:"};
  if (ex.body && !has_content_type) removals.push_back("Content-Type:");
  for (const char* line : removals) {
    curl_slist* next = curl_slist_append(t->headers, line);
    if (!next) return Error(ErrorKind::internal, "failed to build the request headers");
    t->headers = next;
  }
  ok &= set(e, CURLOPT_HTTPHEADER, t->headers);

  // A plain GET or HEAD uses libcurl's own mode. Other requests set a body if there is one or the
  // method expects one, then the method name: a POST without a body sends a length of 0, while a
  // DELETE without one changes only the method word.
  if (ex.method == "GET" && !ex.body) {
    ok &= set(e, CURLOPT_HTTPGET, 1L);
  } else if (ex.method == "HEAD" && !ex.body) {
    ok &= set(e, CURLOPT_NOBODY, 1L);
  } else {
    if (ex.body || ex.method == "POST" || ex.method == "PUT" || ex.method == "PATCH") {
      t->request_body = ex.body ? std::move(*ex.body) : std::string();
      // The explicit size lets a body contain NUL bytes, which would otherwise end it early.
      ok &= set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
      ok &= set(e, CURLOPT_POSTFIELDS, t->request_body.c_str());
    }
    if (ex.method != "POST") ok &= set(e, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
  }
  if (!ok) return Error(ErrorKind::internal, fmt::format("failed to set up the request to {}", t->shown_url));
  return t;
}

// Takes the transfer off the I/O thread when its waiter goes away before the
// answer (an aborted task): a stalled peer then holds nothing.
struct CancelOnExit {
  // Not owned: the guard lives in perform's frame, whose `self` keeps the client, and with it the
  // Reactor, alive until the locals are gone.
  Client::Reactor* reactor;
  uint64_t id;
  bool answered = false;
  ~CancelOnExit() {
    if (!answered) reactor->cancel(id);
  }
};

}  // namespace

// Static with a shared pointer, so that the suspended task itself holds the client.
runtime::Task<Result<Response>> Client::perform(std::shared_ptr<Client> self, Request exchange) {
  Reactor* reactor = self->reactor_.get();
  uint64_t id = reactor->next_id.fetch_add(1, std::memory_order_relaxed);
  auto prepared = prepare(self->settings_, exchange, id);
  if (!prepared.ok()) co_return std::move(prepared).error();
  auto channel = runtime::oneshot<Result<Response>>();
  runtime::OneshotReceiver<Result<Response>> answer = std::move(channel.second);
  std::unique_ptr<Transfer> transfer = std::move(prepared).value();
  // The sender must be in place before submit, since the I/O thread may finish the transfer at any
  // moment after that.
  transfer->done = std::move(channel.first);
  reactor->submit(std::move(transfer));
  // Made after submit, so its cancellation cannot be queued ahead of the transfer it refers to.
  CancelOnExit guard{reactor, id};
  std::optional<Result<Response>> r = co_await answer.recv();
  // Set once the wait is over, with or without a value, so that no pointless cancellation is
  // queued.
  guard.answered = true;
  if (!r) co_return Error(ErrorKind::closed, fmt::format("{} client stopped before the answer", self->settings_.name));
  co_return std::move(*r);
}

}  // namespace qf::http
