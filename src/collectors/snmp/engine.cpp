#include "collectors/snmp/engine.hpp"

#include "runtime/log.hpp"
#include "runtime/oneshot.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <syslog.h>
#include <unistd.h>

// net-snmp's headers define macros such as `U64`; keep them last.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/large_fd_set.h>
#include <net-snmp/library/lcd_time.h>
#include <net-snmp/library/snmpusm.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>

namespace qf::collectors::snmp {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "snmp::netsnmp";

// Lines net-snmp logs while it initialises (the MIB modules it does not
// find, on purpose) are of no interest to anybody.
std::atomic<bool> g_initialising{true};

int on_library_log(int, int, void* server_arg, void*) {
  auto* m = static_cast<snmp_log_message*>(server_arg);
  if (!m || !m->msg) return 0;
  std::string_view text(m->msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return 0;
  auto& log = log::get(kLogTarget);
  if (!g_initialising.load(std::memory_order_relaxed) && m->priority <= LOG_WARNING)
    log.warn("{}", text);
  else
    log.debug("{}", text);
  return 0;
}

// Once per process, on the engine's thread.
void init_library() {
  const int lib = NETSNMP_DS_LIBRARY_ID;
  netsnmp_ds_set_boolean(lib, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(lib, NETSNMP_DS_LIB_DONT_LOAD_HOST_FILES, 1);
  netsnmp_ds_set_boolean(lib, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  netsnmp_ds_set_boolean(lib, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(lib, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
  netsnmp_ds_set_boolean(lib, NETSNMP_DS_LIB_DUMP_PACKET, 0);
  netsnmp_ds_set_boolean(lib, NETSNMP_DS_LIB_MIB_ERRORS, 0);
  netsnmp_ds_set_int(lib, NETSNMP_DS_LIB_MIB_WARNINGS, 0);
  // Alarms run from the engine's loop, never from SIGALRM in a process of
  // many threads.
  netsnmp_ds_set_boolean(lib, NETSNMP_DS_LIB_ALARM_DONT_USE_SIG, 1);
  // Not a directory: no MIB, persistent file, certificate or
  // configuration is read from (or written to) the host.
  netsnmp_ds_set_string(lib, NETSNMP_DS_LIB_MIBDIRS, "/dev/null");
  netsnmp_ds_set_string(lib, NETSNMP_DS_LIB_PERSISTENT_DIR, "/dev/null");
  netsnmp_ds_set_string(lib, NETSNMP_DS_LIB_CONFIGURATION_DIR, "/dev/null");
  snmp_disable_log();
  snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, &on_library_log, nullptr);
  snmp_enable_calllog();
  init_snmp("quorlen-fwd");
  g_initialising.store(false, std::memory_order_relaxed);
}

std::pair<oid*, std::size_t> auth_oid(AuthProtocol p) {
  switch (p) {
    case AuthProtocol::Md5: return {usmHMACMD5AuthProtocol, std::size(usmHMACMD5AuthProtocol)};
    case AuthProtocol::Sha: return {usmHMACSHA1AuthProtocol, std::size(usmHMACSHA1AuthProtocol)};
    case AuthProtocol::Sha224: return {usmHMAC128SHA224AuthProtocol, std::size(usmHMAC128SHA224AuthProtocol)};
    case AuthProtocol::Sha256: return {usmHMAC192SHA256AuthProtocol, std::size(usmHMAC192SHA256AuthProtocol)};
    case AuthProtocol::Sha384: return {usmHMAC256SHA384AuthProtocol, std::size(usmHMAC256SHA384AuthProtocol)};
    case AuthProtocol::Sha512: return {usmHMAC384SHA512AuthProtocol, std::size(usmHMAC384SHA512AuthProtocol)};
  }
  return {usmHMACSHA1AuthProtocol, std::size(usmHMACSHA1AuthProtocol)};
}

std::pair<oid*, std::size_t> priv_oid(PrivProtocol p) {
  switch (p) {
    case PrivProtocol::Des: return {usmDESPrivProtocol, std::size(usmDESPrivProtocol)};
    case PrivProtocol::Aes128: return {usmAESPrivProtocol, std::size(usmAESPrivProtocol)};
    case PrivProtocol::Aes192: return {usmAES192PrivProtocol, std::size(usmAES192PrivProtocol)};
    case PrivProtocol::Aes256: return {usmAES256PrivProtocol, std::size(usmAES256PrivProtocol)};
  }
  return {usmAESPrivProtocol, std::size(usmAESPrivProtocol)};
}

u_char* dup_bytes(std::span<const std::uint8_t> b) {
  if (b.empty()) return nullptr;
  auto* p = static_cast<u_char*>(malloc(b.size()));
  if (p) std::memcpy(p, b.data(), b.size());
  return p;
}

std::string hex_text(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

Value value_of(const netsnmp_variable_list& v) {
  Value out;
  out.tag = v.type;
  auto bytes = [&] {
    return v.val.string && v.val_len ? std::string(reinterpret_cast<const char*>(v.val.string), v.val_len)
                                     : std::string();
  };
  switch (v.type) {
    case ASN_BOOLEAN:
      out.kind = ValueKind::Boolean;
      out.boolean = v.val.integer && *v.val.integer != 0;
      break;
    case ASN_NULL:
      out.kind = ValueKind::Null;
      break;
    case ASN_INTEGER:
      out.kind = ValueKind::Integer;
      out.integer = v.val.integer ? static_cast<std::int64_t>(*v.val.integer) : 0;
      break;
    case ASN_OCTET_STR:
      out.kind = ValueKind::OctetString;
      out.bytes = bytes();
      break;
    case ASN_OBJECT_ID:
      out.kind = ValueKind::ObjectIdentifier;
      if (v.val.objid)
        for (std::size_t i = 0; i < v.val_len / sizeof(oid); ++i)
          out.oid.arcs.push_back(static_cast<std::uint32_t>(v.val.objid[i]));
      break;
    case ASN_SEQUENCE:
    case ASN_SET:
      out.kind = ValueKind::Sequence;
      out.bytes = bytes();
      break;
    case ASN_IPADDRESS:
      out.kind = ValueKind::IpAddress;
      out.bytes = bytes();
      break;
    case ASN_COUNTER:
      out.kind = ValueKind::Counter32;
      out.unsigned_value = v.val.integer ? static_cast<std::uint32_t>(*v.val.integer) : 0;
      break;
    case ASN_GAUGE:
      out.kind = ValueKind::Unsigned32;
      out.unsigned_value = v.val.integer ? static_cast<std::uint32_t>(*v.val.integer) : 0;
      break;
    case ASN_TIMETICKS:
      out.kind = ValueKind::TimeTicks;
      out.unsigned_value = v.val.integer ? static_cast<std::uint32_t>(*v.val.integer) : 0;
      break;
    case ASN_OPAQUE:
      out.kind = ValueKind::Opaque;
      out.bytes = bytes();
      break;
    case ASN_COUNTER64:
      out.kind = ValueKind::Counter64;
      if (v.val.counter64)
        out.unsigned_value = (static_cast<std::uint64_t>(v.val.counter64->high) << 32) |
                             static_cast<std::uint32_t>(v.val.counter64->low);
      break;
    case SNMP_ENDOFMIBVIEW:
      out.kind = ValueKind::EndOfMibView;
      break;
    case SNMP_NOSUCHOBJECT:
      out.kind = ValueKind::NoSuchObject;
      break;
    case SNMP_NOSUCHINSTANCE:
      out.kind = ValueKind::NoSuchInstance;
      break;
    default:
      out.kind = (v.type & ASN_CONSTRUCTOR) ? ValueKind::Constructed : ValueKind::Other;
      out.bytes = bytes();
      break;
  }
  return out;
}

GetAnswer answer_of(const netsnmp_pdu& pdu) {
  GetAnswer a;
  a.error_status = static_cast<std::int32_t>(pdu.errstat);
  a.error_index = static_cast<std::int32_t>(pdu.errindex);
  for (const netsnmp_variable_list* v = pdu.variables; v; v = v->next_variable) {
    Varbind vb;
    for (std::size_t i = 0; i < v->name_length; ++i) vb.oid.arcs.push_back(static_cast<std::uint32_t>(v->name[i]));
    vb.value = value_of(*v);
    a.varbinds.push_back(std::move(vb));
  }
  return a;
}

std::string session_error(void* sessp) {
  int liberr = 0, syserr = 0;
  char* text = nullptr;
  snmp_sess_error(sessp, &liberr, &syserr, &text);
  std::string out = text ? text : "unknown error";
  free(text);
  return out;
}

std::string open_error(netsnmp_session* s) {
  int liberr = 0, syserr = 0;
  char* text = nullptr;
  snmp_error(s, &liberr, &syserr, &text);
  std::string out = text ? text : "unknown error";
  free(text);
  return out;
}

// The key net-snmp files a USM user under.
using UsmKey = std::pair<std::string, std::string>;  // engine id, user name

struct UsmHold {
  std::string device;  // the first device that opened it
  std::optional<AuthProtocol> auth;
  SecretBytes auth_key;
  std::optional<PrivProtocol> priv;
  SecretBytes priv_key;
  std::size_t sessions = 0;

  bool same_keys(const SessionUsm& u) const {
    return auth == u.auth && priv == u.priv && auth_key == u.auth_key && priv_key == u.priv_key;
  }
};

struct OpenCmd {
  SessionSpec spec;
  runtime::OneshotSender<Result<SnmpEngine::SessionId>> done;
};
struct CloseCmd {
  SnmpEngine::SessionId id = 0;
};
struct GetCmd {
  SnmpEngine::SessionId id = 0;
  std::uint64_t token = 0;
  std::vector<Oid> oids;
  runtime::OneshotSender<Result<GetAnswer>> done;
};
struct CancelCmd {
  SnmpEngine::SessionId id = 0;
  std::uint64_t token = 0;
};
struct StatsCmd {
  runtime::OneshotSender<SnmpEngine::Stats> done;
};
using Command = std::variant<OpenCmd, CloseCmd, GetCmd, CancelCmd, StatsCmd>;

}  // namespace

struct SnmpEngine::Reactor {
  struct Session;
  // One request in flight: net-snmp's callback data. It lives until the
  // library is done with the request (its callback, or the session's close),
  // even when its waiter has gone.
  struct Request {
    Session* session = nullptr;
    std::uint64_t token = 0;
    runtime::OneshotSender<Result<GetAnswer>> done;
  };

  struct Session {
    SessionId id = 0;
    void* sessp = nullptr;
    int fd = -1;
    std::string device;
    std::optional<UsmKey> usm;
    std::unordered_map<std::uint64_t, std::unique_ptr<Request>> pending;  // by token
    std::optional<SteadyClock::time_point> next_check;
    Reactor* reactor = nullptr;
  };

  std::mutex mu;
  std::vector<Command> incoming;  // under mu
  bool stopping = false;          // under mu
  int wake_fd = -1;
  int epoll_fd = -1;
  std::thread thread;
  std::atomic<std::uint64_t> next_id{1};

  // The engine's thread only.
  std::unordered_map<SessionId, std::unique_ptr<Session>> sessions;
  std::map<UsmKey, UsmHold> users;
  std::set<std::pair<SteadyClock::time_point, SessionId>> checks;
  std::uint64_t retransmissions = 0;

  ~Reactor() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    wake();
    if (thread.joinable()) thread.join();
    if (wake_fd >= 0) ::close(wake_fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
  }

  void wake() const {
    const std::uint64_t one = 1;
    if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
  }

  void submit(Command c) {
    {
      std::lock_guard lock(mu);
      incoming.push_back(std::move(c));
    }
    wake();
  }

  // --- the engine's thread from here on ---

  void refresh(Session& s) {
    if (s.next_check) checks.erase({*s.next_check, s.id});
    s.next_check.reset();
    if (s.pending.empty()) return;
    int maxfd = 0, block = 1;
    timeval tv{0, 0};
    netsnmp_large_fd_set fds;
    netsnmp_large_fd_set_init(&fds, FD_SETSIZE);
    snmp_sess_select_info2(s.sessp, &maxfd, &fds, &tv, &block);
    netsnmp_large_fd_set_cleanup(&fds);
    // A request is outstanding: the library has a deadline for it.
    auto at = SteadyClock::now() + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    if (block) at = SteadyClock::now() + std::chrono::seconds(1);  // not expected; look again soon
    s.next_check = at;
    checks.emplace(at, s.id);
  }

  // The request is found by its callback data, not by the request id: a
  // Report (a wrong key) does not carry the request's id.
  static int on_callback(int op, netsnmp_session*, int, netsnmp_pdu* pdu, void* magic) {
    auto* req = static_cast<Request*>(magic);
    Session* s = req->session;
    if (op == NETSNMP_CALLBACK_OP_RESEND) {
      ++s->reactor->retransmissions;
      return 1;
    }
    if (op == NETSNMP_CALLBACK_OP_SEC_ERROR) {
      // Not the request's end: the library goes on to hand over the Report
      // (or to time out), with this same callback data. The waiter hears
      // now.
      if (req->done.valid())
        req->done.send(Error(ErrorKind::invalid_input,
                             "the device refused the request's security parameters (user, key or level)"));
      return 1;
    }
    auto it = s->pending.find(req->token);
    if (it == s->pending.end()) return 1;
    std::unique_ptr<Request> owned = std::move(it->second);
    s->pending.erase(it);
    Request& p = *owned;
    if (!p.done.valid()) return 1;  // its waiter has gone
    switch (op) {
      case NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE:
        if (!pdu) {
          p.done.send(Error(ErrorKind::invalid_input, "SNMP answer without a PDU"));
        } else if (pdu->command == SNMP_MSG_REPORT) {
          const int type = snmpv3_get_report_type(pdu);
          p.done.send(Error(ErrorKind::invalid_input,
                            fmt::format("the device answered with a Report: {}", snmp_api_errstring(type))));
        } else if (pdu->command != SNMP_MSG_RESPONSE) {
          p.done.send(Error(ErrorKind::invalid_input, "SNMP answer is not a Response"));
        } else {
          p.done.send(answer_of(*pdu));
        }
        break;
      case NETSNMP_CALLBACK_OP_TIMED_OUT:
        p.done.send(Error(ErrorKind::timed_out, "SNMP get timeout"));
        break;
      case NETSNMP_CALLBACK_OP_SEND_FAILED:
        p.done.send(Error(ErrorKind::unavailable, "SNMP request could not be sent"));
        break;
      default:
        p.done.send(Error(ErrorKind::closed, "SNMP session ended"));
        break;
    }
    return 1;
  }

  void release_user(const std::optional<UsmKey>& key) {
    if (!key) return;
    auto it = users.find(*key);
    if (it == users.end()) return;
    if (--it->second.sessions > 0) return;
    users.erase(it);
    drop_library_user(*key);
  }

  static void drop_library_user(const UsmKey& key) {
    const auto* eid = reinterpret_cast<const u_char*>(key.first.data());
    while (usmUser* u = usm_get_user(eid, key.first.size(), key.second.c_str())) {
      usm_remove_user(u);
      usm_free_user(u);
    }
  }

  static Result<void> add_library_user(const UsmKey& key, const SessionUsm& usm) {
    drop_library_user(key);  // a user left over by anyone else would keep its keys
    usmUser* u = usm_create_user();
    if (!u) return Error(ErrorKind::internal, "cannot create the USM user");
    u->engineID = dup_bytes({reinterpret_cast<const std::uint8_t*>(key.first.data()), key.first.size()});
    u->engineIDLen = key.first.size();
    u->name = strdup(usm.user_name.c_str());
    u->secName = strdup(usm.user_name.c_str());
    if (usm.auth) {
      auto [p, n] = auth_oid(*usm.auth);
      SNMP_FREE(u->authProtocol);
      u->authProtocol = snmp_duplicate_objid(p, n);
      u->authProtocolLen = n;
      u->authKey = dup_bytes(usm.auth_key.view());
      u->authKeyLen = usm.auth_key.size();
    }
    if (usm.priv) {
      auto [p, n] = priv_oid(*usm.priv);
      SNMP_FREE(u->privProtocol);
      u->privProtocol = snmp_duplicate_objid(p, n);
      u->privProtocolLen = n;
      u->privKey = dup_bytes(usm.priv_key.view());
      u->privKeyLen = usm.priv_key.size();
    }
    u->userStatus = RS_ACTIVE;
    u->userStorageType = ST_READONLY;
    usm_add_user(u);
    return {};
  }

  Result<SessionId> do_open(SessionSpec& spec) {
    std::optional<UsmKey> key;
    if (spec.version == SnmpWireVersion::V3) {
      if (!spec.usm) return Error(ErrorKind::invalid_input, "SNMPv3 requires security credentials");
      const SessionUsm& u = *spec.usm;
      if (u.engine_id.empty()) return Error(ErrorKind::invalid_input, "SNMPv3 session without an engine id");
      key = UsmKey(u.engine_id, u.user_name);
      auto it = users.find(*key);
      if (it != users.end() && !it->second.same_keys(u))
        return Error(ErrorKind::invalid_input,
                     fmt::format("engine id {} and user '{}' are already polled by {} with other keys",
                                 hex_text(u.engine_id), u.user_name, it->second.device));
      if (it == users.end()) {
        auto added = add_library_user(*key, u);
        if (!added) return std::move(added).error();
        UsmHold hold{spec.device, u.auth, u.auth_key, u.priv, u.priv_key, 0};
        it = users.emplace(*key, std::move(hold)).first;
      }
      ++it->second.sessions;
    }

    netsnmp_session in;
    snmp_sess_init(&in);
    const bool v6 = spec.address.find(':') != std::string::npos;
    std::string peer = v6 ? fmt::format("udp6:[{}]:{}", spec.address, spec.port)
                          : fmt::format("udp:{}:{}", spec.address, spec.port);
    in.peername = peer.data();
    const auto timeout_us = std::min<std::int64_t>(spec.timeout.count(), LONG_MAX / 1000) * 1000;
    in.timeout = static_cast<long>(timeout_us);
    in.retries = static_cast<int>(std::min<unsigned>(spec.retries, INT_MAX));
    std::string user, engine_id;
    if (spec.version == SnmpWireVersion::V3) {
      const SessionUsm& u = *spec.usm;
      in.version = SNMP_VERSION_3;
      user = u.user_name;
      engine_id = u.engine_id;
      in.securityName = user.data();
      in.securityNameLen = user.size();
      in.securityModel = SNMP_SEC_MODEL_USM;
      in.securityEngineID = reinterpret_cast<u_char*>(engine_id.data());
      in.securityEngineIDLen = engine_id.size();
      in.contextEngineID = reinterpret_cast<u_char*>(engine_id.data());
      in.contextEngineIDLen = engine_id.size();
      in.engineBoots = u.engine_boots;
      in.engineTime = u.engine_time;
      in.securityLevel = !u.auth ? SNMP_SEC_LEVEL_NOAUTH : u.priv ? SNMP_SEC_LEVEL_AUTHPRIV : SNMP_SEC_LEVEL_AUTHNOPRIV;
      // The keys are in the user added above; the session gets them too,
      // should the library build the user from it after all.
      if (u.auth) {
        auto [p, n] = auth_oid(*u.auth);
        in.securityAuthProto = p;
        in.securityAuthProtoLen = n;
        in.securityAuthLocalKey = const_cast<u_char*>(u.auth_key.view().data());
        in.securityAuthLocalKeyLen = u.auth_key.size();
      }
      if (u.priv) {
        auto [p, n] = priv_oid(*u.priv);
        in.securityPrivProto = p;
        in.securityPrivProtoLen = n;
        in.securityPrivLocalKey = const_cast<u_char*>(u.priv_key.view().data());
        in.securityPrivLocalKeyLen = u.priv_key.size();
      }
    } else {
      in.version = spec.version == SnmpWireVersion::V1 ? SNMP_VERSION_1 : SNMP_VERSION_2c;
      in.community = reinterpret_cast<u_char*>(spec.community.data());
      in.community_len = spec.community.size();
    }
    void* sessp = snmp_sess_open(&in);
    if (!sessp) {
      std::string why = open_error(&in);
      release_user(key);
      return Error(ErrorKind::unavailable, fmt::format("cannot open an SNMP session to {}: {}", peer, why));
    }
    if (key) {
      const auto* eid = reinterpret_cast<const u_char*>(key->first.data());
      set_enginetime(eid, static_cast<u_int>(key->first.size()), spec.usm->engine_boots, spec.usm->engine_time, TRUE);
    }
    netsnmp_transport* t = snmp_sess_transport(sessp);
    auto s = std::make_unique<Session>();
    s->id = next_id.fetch_add(1, std::memory_order_relaxed);
    s->sessp = sessp;
    s->fd = t ? t->sock : -1;
    s->device = spec.device;
    s->usm = key;
    s->reactor = this;
    if (s->fd >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = s.get();
      if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, s->fd, &ev) != 0) {
        snmp_sess_close(sessp);
        release_user(key);
        return Error(ErrorKind::internal, "cannot watch the SNMP session's socket");
      }
    }
    const SessionId id = s->id;
    sessions.emplace(id, std::move(s));
    return id;
  }

  void do_close(SessionId id) {
    auto it = sessions.find(id);
    if (it == sessions.end()) return;
    Session& s = *it->second;
    if (s.next_check) checks.erase({*s.next_check, s.id});
    if (s.fd >= 0) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, s.fd, nullptr);
    snmp_sess_close(s.sessp);
    for (auto& [token, p] : s.pending)
      if (p->done.valid()) p->done.send(Error(ErrorKind::closed, "SNMP session closed"));
    s.pending.clear();
    release_user(s.usm);
    sessions.erase(it);
  }

  void do_get(GetCmd& c) {
    auto it = sessions.find(c.id);
    if (it == sessions.end()) {
      c.done.send(Error(ErrorKind::closed, "SNMP session closed"));
      return;
    }
    Session& s = *it->second;
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
    std::vector<oid> name;
    for (const Oid& o : c.oids) {
      name.assign(o.arcs.begin(), o.arcs.end());
      snmp_add_null_var(pdu, name.data(), name.size());
    }
    auto req = std::make_unique<Request>(Request{&s, c.token, std::move(c.done)});
    const int reqid = snmp_sess_async_send(s.sessp, pdu, &Reactor::on_callback, req.get());
    if (reqid == 0) {
      std::string why = session_error(s.sessp);
      snmp_free_pdu(pdu);
      req->done.send(Error(ErrorKind::unavailable, fmt::format("SNMP request to {} failed: {}", s.device, why)));
      return;
    }
    s.pending.emplace(c.token, std::move(req));
    refresh(s);
  }

  // The library keeps the request until it answers or times out; only the
  // answer is no longer wanted.
  void do_cancel(const CancelCmd& c) {
    auto it = sessions.find(c.id);
    if (it == sessions.end()) return;
    auto p = it->second->pending.find(c.token);
    if (p != it->second->pending.end()) p->second->done = {};
  }

  Stats do_stats() const {
    Stats st;
    st.sessions = sessions.size();
    for (usmUser* u = usm_get_userList(); u; u = u->next) ++st.usm_users;
    st.retransmissions = retransmissions;
    return st;
  }

  void read(Session& s) {
    netsnmp_large_fd_set fds;
    netsnmp_large_fd_set_init(&fds, s.fd + 1);
    NETSNMP_LARGE_FD_SET(s.fd, &fds);
    snmp_sess_read2(s.sessp, &fds);
    netsnmp_large_fd_set_cleanup(&fds);
  }

  void run() {
    pthread_setname_np(pthread_self(), "qf-snmp-engine");
    init_library();
    std::vector<epoll_event> events(256);
    for (;;) {
      std::vector<Command> cmds;
      bool stop = false;
      {
        std::lock_guard lock(mu);
        cmds.swap(incoming);
        stop = stopping;
      }
      for (auto& c : cmds) {
        if (auto* o = std::get_if<OpenCmd>(&c)) {
          o->done.send(do_open(o->spec));
        } else if (auto* cl = std::get_if<CloseCmd>(&c)) {
          do_close(cl->id);
        } else if (auto* g = std::get_if<GetCmd>(&c)) {
          do_get(*g);
        } else if (auto* ca = std::get_if<CancelCmd>(&c)) {
          do_cancel(*ca);
        } else if (auto* st = std::get_if<StatsCmd>(&c)) {
          st->done.send(do_stats());
        }
      }
      if (stop) {
        std::vector<SessionId> ids;
        for (auto& [id, s] : sessions) ids.push_back(id);
        for (SessionId id : ids) do_close(id);
        return;
      }
      int wait_ms = 1000;
      if (!checks.empty()) {
        const auto left = checks.begin()->first - SteadyClock::now();
        wait_ms = static_cast<int>(std::clamp<std::int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(left).count(), 0, 1000));
      }
      const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), wait_ms);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          std::uint64_t count = 0;
          (void)!::read(wake_fd, &count, sizeof count);
          continue;
        }
        auto* s = static_cast<Session*>(events[i].data.ptr);
        read(*s);
        refresh(*s);
      }
      const auto now = SteadyClock::now();
      while (!checks.empty() && checks.begin()->first <= now) {
        const SessionId id = checks.begin()->second;
        checks.erase(checks.begin());
        auto it = sessions.find(id);
        if (it == sessions.end()) continue;
        it->second->next_check.reset();
        snmp_sess_timeout(it->second->sessp);
        refresh(*it->second);
      }
      run_alarms();
    }
  }
};

SnmpEngine::SnmpEngine() = default;

SnmpEngine::~SnmpEngine() = default;

const std::shared_ptr<SnmpEngine>& SnmpEngine::process() {
  static const std::shared_ptr<SnmpEngine>* engine = [] {
    std::shared_ptr<SnmpEngine> e(new SnmpEngine());
    e->reactor_ = std::make_unique<Reactor>();
    Reactor* r = e->reactor_.get();
    r->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    r->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (r->wake_fd < 0 || r->epoll_fd < 0) throw std::runtime_error("cannot create the SNMP engine's event sources");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(r->epoll_fd, EPOLL_CTL_ADD, r->wake_fd, &ev);
    r->thread = std::thread([r] { r->run(); });
    return new std::shared_ptr<SnmpEngine>(std::move(e));
  }();
  return *engine;
}

runtime::Task<Result<SnmpEngine::SessionId>> SnmpEngine::open(std::shared_ptr<SnmpEngine> self, SessionSpec spec) {
  auto [tx, rx] = runtime::oneshot<Result<SessionId>>();
  self->reactor_->submit(OpenCmd{std::move(spec), std::move(tx)});
  std::optional<Result<SessionId>> r = co_await rx.recv();
  if (!r) co_return Error(ErrorKind::closed, "SNMP engine stopped");
  co_return std::move(*r);
}

void SnmpEngine::close(SessionId id) { reactor_->submit(CloseCmd{id}); }

namespace {

// Takes the request off the engine's books when its waiter goes away before
// the answer (an aborted poller).
struct CancelOnExit {
  SnmpEngine::Reactor* reactor;
  SnmpEngine::SessionId id;
  std::uint64_t token;
  bool answered = false;
  ~CancelOnExit() {
    if (!answered) reactor->submit(CancelCmd{id, token});
  }
};

}  // namespace

runtime::Task<Result<GetAnswer>> SnmpEngine::get(std::shared_ptr<SnmpEngine> self, SessionId id, std::vector<Oid> oids) {
  Reactor* r = self->reactor_.get();
  const std::uint64_t token = r->next_id.fetch_add(1, std::memory_order_relaxed);
  auto [tx, rx] = runtime::oneshot<Result<GetAnswer>>();
  r->submit(GetCmd{id, token, std::move(oids), std::move(tx)});
  CancelOnExit guard{r, id, token};
  std::optional<Result<GetAnswer>> answer = co_await rx.recv();
  guard.answered = true;
  if (!answer) co_return Error(ErrorKind::closed, "SNMP engine stopped before the answer");
  co_return std::move(*answer);
}

runtime::Task<SnmpEngine::Stats> SnmpEngine::stats() {
  auto [tx, rx] = runtime::oneshot<Stats>();
  reactor_->submit(StatsCmd{std::move(tx)});
  auto r = co_await rx.recv();
  co_return r.value_or(Stats{});
}

}  // namespace qf::collectors::snmp
