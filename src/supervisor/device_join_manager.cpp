/*
 * Takes join tickets from a channel and settles whether a ticket's device counts as joined, asking
 * the registry only when neither the in-memory table nor the store has the answer.
 * join_ticket_processor runs one address_joins task per busy address, which passes tickets one by
 * one through process_ticket to join_device. What the table cannot answer goes on to
 * join_uncached: store record, turn at the registry, lease, registration, new record. The outcome
 * is entered in the table before the lease goes back, and the ticket is answered last. The
 * standard mutexes guard short blocks without a co_await, since a coroutine may resume on another
 * thread.
 */
#include "supervisor/device_join_manager.hpp"

#include "config/config.hpp"
#include "runtime/bell.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time.hpp"
#include "runtime/utc_text.hpp"
#include "storage/store_lock.hpp"

#include <fmt/format.h>

#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace qf::supervisor {

using runtime::Task;
using storage::StoreLock;
using types::DeviceJoinTicket;

namespace {

log::Logger& manager_log() {
  // Looked up on the first call and kept by reference, so later calls cost no lookup.
  static log::Logger& l = log::get("supervisor::device_join_manager");
  return l;
}

// Ticket processing logs under the supervisor's name, so its lines can be filtered apart from the
// manager's own.
log::Logger& processor_log() {
  static log::Logger& l = log::get("supervisor::supervisor");
  return l;
}

// The debug form of an optional text: Some("...") or None.
std::string debug_optional(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

}  // namespace

std::string_view text_value(JoinState s) {
  switch (s) {
    case JoinState::joined: return "joined";
    case JoinState::joining: return "joining";
    case JoinState::failed: return "failed";
  }
  // Reached only by a value outside the enumeration, for example one made by a cast.
  return "unknown";
}

// The key must start with the prefix, because write_record counts the stored records by visiting
// that prefix.
std::string join_record_key(std::string_view ip) { return fmt::format("{}{}", kJoinRecordPrefix, ip); }

std::string rfc3339_utc(runtime::SystemClock::time_point at) { return runtime::utc_text(at, 'T', "+00:00"); }

std::string join_record_value(std::string_view ip, runtime::SystemClock::time_point at) {
  // The address is a peer's socket address text; quoted as JSON all the same.
  std::string quoted;
  for (char c : ip) {
    // Only the backslash is added here; the character itself follows through the else branch
    // below, so a quote becomes \" in the record.
    if (c == '"' || c == '\\') quoted += '\\';
    if (static_cast<unsigned char>(c) < 0x20) quoted += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    else quoted += c;
  }
  // The doubled braces are fmt's escape for single ones in the output.
  return fmt::format(R"({{"ip":"{}","joined_at":"{}","status":"joined"}})", quoted, rfc3339_utc(at));
}

// One ticket's lease, once made.
struct DeviceJoinManager::Attempt {
  // Set as soon as the lock object exists, even when its lease was busy, so that the wait can
  // retry on it. Only `held` says whether there is a lease to give back.
  std::optional<StoreLock> lock;
  bool held = false;   // this attempt holds the lease
  bool marked = false; // the table says joining for this address
};

// The pace is the time between two joins: 10 a second gives 100 ms. With a rate of 0 the interval
// of one tick is only a placeholder that avoids a division by zero, as wait_join_turn returns
// before it uses the pace.
DeviceJoinManager::DeviceJoinManager(storage::Store store, RegistryApiPtr registry, std::optional<std::string> api_key,
                                     std::optional<std::string> forwarder_id, SupervisorServices services,
                                     JoinManagerOptions options)
    : store_(std::move(store)),
      registry_(std::move(registry)),
      api_key_(std::move(api_key)),
      forwarder_id_(std::move(forwarder_id)),
      services_(std::move(services)),
      options_(options),
      pace_(options.joins_per_second > 0
                ? std::chrono::duration_cast<runtime::Clock::duration>(std::chrono::seconds(1)) /
                      static_cast<runtime::Clock::rep>(options.joins_per_second)
                : runtime::Clock::duration(1),
            options.join_burst) {
  // remember_joined inserts a new address in any case, so the smallest table that can be kept
  // holds one entry.
  if (options_.cache_capacity == 0) options_.cache_capacity = 1;
}

std::optional<std::size_t> DeviceJoinManager::recorded_count() const {
  // Joins running beside the caller change the count in write_record under this same mutex.
  std::lock_guard lock(pace_mu_);
  return records_;
}

Result<std::shared_ptr<DeviceJoinManager>> DeviceJoinManager::create(storage::Store store,
                                                                     const types::RuntimeContext& context,
                                                                     std::optional<std::string> forwarder_id,
                                                                     const SupervisorServices& services,
                                                                     JoinManagerOptions options) {
  SupervisorServices s = services.completed();
  // An empty id is turned into an absent one, so register_device never sends an empty forwarder
  // id.
  if (forwarder_id && forwarder_id->empty()) forwarder_id.reset();
  RegistryApiPtr registry;
  std::optional<std::string> api_key;
  const config::Config cfg = context.effective_config();
  if (cfg.registry) {
    QF_TRY(registry, s.make_registry(*cfg.registry));
    // A registry section without a key fails the whole creation, so a manager made here has either
    // both client and key or neither.
    if (!cfg.registry->api_key) return Error(ErrorKind::invalid_input, "missing api_key in registry config");
    api_key = cfg.registry->api_key;
  }
  return std::make_shared<DeviceJoinManager>(std::move(store), std::move(registry), std::move(api_key),
                                             std::move(forwarder_id), std::move(s), options);
}

// Inserts or updates an address and moves it to the back of the order list, which makes the front
// the entry written longest ago. Reads do not move entries. The map and the list must hold the
// same addresses, as each Entry keeps an iterator to its list node.
Task<void> DeviceJoinManager::remember_joined(std::string ip, JoinState state) {
  const auto now = services_.clock->now();
  auto table = co_await joined_.write();
  auto it = table->map.find(ip);
  if (it != table->map.end()) {
    it->second.state = state;
    it->second.since = now;
    // splice relinks the node without copying it, so the iterator stored in the entry stays valid.
    table->order.splice(table->order.end(), table->order, it->second.order);
    co_return;
  }
  // Full: the oldest entries go; an address under way stays (moved to the
  // back), the one join in progress must find its entry again.
  std::size_t looked = 0;
  // `looked` ends the scan when the entries are all joining. With a capacity of 2 and two joins
  // under way, both are moved to the back once, the loop stops, and the new address makes three:
  // the table may exceed its capacity for as long as joins need it.
  while (table->map.size() >= options_.cache_capacity && looked++ < table->order.size()) {
    auto oldest = table->map.find(table->order.front());
    if (oldest->second.state == JoinState::joining) {
      table->order.splice(table->order.end(), table->order, table->order.begin());
      continue;
    }
    table->order.pop_front();
    table->map.erase(oldest);
  }
  // The list takes its copy of the address first, because the emplace below moves the string away.
  table->order.push_back(ip);
  auto pos = std::prev(table->order.end());
  table->map.emplace(std::move(ip), Entry{state, now, pos});
}

// Gives the state as entered, without regard to its age: the hold-off for failures is applied in
// join_device alone.
Task<std::optional<JoinState>> DeviceJoinManager::state_of(std::string ip) {
  auto table = co_await joined_.read();
  auto it = table->map.find(ip);
  if (it == table->map.end()) co_return std::nullopt;
  co_return it->second.state;
}

Task<std::size_t> DeviceJoinManager::cached_entries() {
  auto table = co_await joined_.read();
  co_return table->map.size();
}

Task<Result<bool>> DeviceJoinManager::is_recorded(std::string ip) const {
  // The lambda owns copies of the store handle and the key, so it depends on neither the manager
  // nor the caller while it runs on another thread.
  auto work = [store = store_, key = join_record_key(ip)]() -> Result<bool> {
    QF_TRY(auto value, store.get(key));
    return value.has_value();
  };
  co_return co_await runtime::spawn_blocking(work);
}

// Gives the ticket's waiters and the caller the same outcome.
Task<JoinOutcome> DeviceJoinManager::answer(const std::string& ticket_id, bool success,
                                            std::optional<std::string> error) {
  JoinOutcome outcome{ticket_id, std::move(error), success};
  co_await types::respond_join_ticket(ticket_id, outcome);
  co_return outcome;
}

Task<Result<JoinOutcome>> DeviceJoinManager::join_device(DeviceJoinTicket ticket) {
  auto& log = manager_log();
  const std::string ip = ticket.ip;

  // 1. The table: joined, or failed within the hold-off, answers at once.
  std::optional<Entry> cached;
  {
    auto table = co_await joined_.read();
    if (auto it = table->map.find(ip); it != table->map.end()) cached = it->second;
  }
  if (cached && cached->state == JoinState::joined) {
    log.debug("Device {} is already joined (cached)", ip);
    co_return co_await answer(ticket.ticket_id, true, std::nullopt);
  }
  if (cached && cached->state == JoinState::failed &&
      services_.clock->now() - cached->since < options_.failed_hold_off) {
    log.debug("Device {} failed to join recently, answering from its failed state", ip);
    std::optional<std::string> failed(kJoinFailed);
    co_return co_await answer(ticket.ticket_id, false, std::move(failed));
  }
  // Nothing to join with: joined, and nothing stored that a registry
  // configured later would take for a real join.
  if (!registry_) {
    bool due = false;
    uint64_t count = 0;
    {
      std::lock_guard lock(pace_mu_);
      // The mutex is needed because tickets of different addresses reach this report at the same
      // time.
      due = no_registry_.hit(services_.clock->now(), std::chrono::seconds(10), count);
    }
    if (due) log.warn("No registry configured, skipping device join");
    // The last field marks the success as one without a registry, which process_ticket logs
    // differently. The table is left alone too.
    JoinOutcome outcome{ticket.ticket_id, std::nullopt, true, true};
    co_await types::respond_join_ticket(ticket.ticket_id, outcome);
    co_return outcome;
  }

  Attempt attempt;
  Result<Verdict> verdict = co_await join_uncached(ticket, attempt);
  if (!verdict.ok()) {
    // Whatever failed, the waiting collectors get their answer, the lease
    // goes back and the address counts as failed for the hold-off.
    Error error = std::move(verdict).error();
    // An error while reading the store record comes before either flag is set. The address then
    // does not count as failed, and the next ticket tries again at once.
    if (attempt.marked || attempt.held) co_await remember_joined(ip, JoinState::failed);
    co_await release(attempt);
    // The waiters get the error's full text here, while an ordinary refusal carries one of the
    // fixed failure texts.
    std::optional<std::string> text = error.full();
    co_await answer(ticket.ticket_id, false, std::move(text));
    co_return error;
  }
  co_await release(attempt);
  if (verdict->success) co_return co_await answer(ticket.ticket_id, true, std::nullopt);
  std::optional<std::string> text(verdict->error);
  co_return co_await answer(ticket.ticket_id, false, std::move(text));
}

// Gives the lease back if this attempt holds it, else does nothing. A failure is only logged,
// since a lease that was not released still runs out by itself.
Task<void> DeviceJoinManager::release(Attempt& attempt) {
  if (!attempt.held || !attempt.lock) co_return;
  // Cleared before the await, so a second call cannot release the same lease twice.
  attempt.held = false;
  auto work = [lock = *attempt.lock]() { return lock.release(); };
  Result<void> r = co_await runtime::spawn_blocking(work);
  if (!r.ok()) manager_log().debug("Releasing join lock {} failed: {}", attempt.lock->key(), r.error().full());
}

// Runs the steps behind the table and reports through two channels: a Verdict for a settled
// answer, an Error when the store or the lease fails. It neither answers the ticket nor releases
// the lease; join_device does both, whichever way this returns.
Task<Result<DeviceJoinManager::Verdict>> DeviceJoinManager::join_uncached(const DeviceJoinTicket& ticket,
                                                                          Attempt& attempt) {
  auto& log = manager_log();
  const std::string& ip = ticket.ip;

  // 2. The store's record.
  QF_CO_TRY(bool recorded, co_await is_recorded(ip));
  if (recorded) {
    // Puts the record's answer in the table, so later tickets for the address need no store read.
    co_await remember_joined(ip, JoinState::joined);
    log.debug("Device {} is already joined (from database)", ip);
    co_return Verdict{true, {}};
  }

  // Registry joins go at their pace; an address with a record costs none.
  if (!co_await wait_join_turn(ticket)) {
    log.debug("Device join of {} given up: nobody waits for it any more", ip);
    co_return Verdict{false, kJoinFailed};
  }

  // 3.
  co_await remember_joined(ip, JoinState::joining);
  attempt.marked = true;

  // 4. The lease, off the runtime's threads.
  auto take = [store = store_, key = ticket.ticket_id, lease = options_.lease,
               clock = services_.clock]() -> Result<std::pair<StoreLock, StoreLock::Outcome>> {
    QF_TRY(auto lock, StoreLock::create(store, key, lease, clock));
    QF_TRY(auto outcome, lock.try_acquire());
    return std::pair<StoreLock, StoreLock::Outcome>(std::move(lock), outcome);
  };
  QF_CO_TRY(auto taken, co_await runtime::spawn_blocking(take));
  // Stored before the outcome is looked at, because wait_for_other_holder needs the lock object
  // when the lease is busy.
  attempt.lock.emplace(std::move(taken.first));

  // 5. Someone else's live lease.
  if (taken.second == StoreLock::Outcome::busy) {
    log.warn("Could not acquire join lock for device {} (lock_id: {}), join in progress by another process", ip,
             ticket.ticket_id);
    QF_CO_TRY(Verdict waited, co_await wait_for_other_holder(ticket, attempt));
    // `held` decides here, not the verdict: after a takeover the returned verdict is an empty
    // failure that must be ignored, and the join goes on below.
    if (!attempt.held) co_return waited;
  } else {
    attempt.held = true;
  }

  // 6.-7.
  log.debug("Performing device join for IP: {}", ip);
  const bool joined = co_await register_device(ip);

  // 8.
  if (!joined) {
    co_await remember_joined(ip, JoinState::failed);
    log.warn("Device {} join failed", ip);
    co_return Verdict{false, kJoinFailed};
  }
  // The record is written while the lease is still held. False means only that the record limit is
  // reached and the device still counts as joined; a store error leaves through join_device's
  // failure path.
  QF_CO_TRY(bool written, co_await write_record(ip));
  co_await remember_joined(ip, JoinState::joined);
  if (!written) log.debug("Device {} joined without a stored record: the store holds its most", ip);
  log.info("Device {} successfully joined", ip);
  co_return Verdict{true, {}};
}

// Polls for a turn rather than queueing, so waiting tickets get no promised order. With a burst of
// 50 and 10 a second, 50 joins pass at once and the others follow about 100 ms apart.
Task<bool> DeviceJoinManager::wait_join_turn(const DeviceJoinTicket& ticket) {
  if (options_.joins_per_second == 0) co_return true;
  const auto step = pace_.interval_nanos();
  const auto interval = std::chrono::duration_cast<runtime::Clock::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(step)));
  bool told = false;
  for (;;) {
    // A turn is never spent on a ticket nobody waits for.
    if (types::pending_join_waiters(ticket.ticket_id) == 0) co_return false;
    bool taken = false;
    {
      std::lock_guard lock(pace_mu_);
      taken = pace_.try_take(pace_bucket_, services_.clock->now());
    }
    if (taken) co_return true;
    if (!told) {
      told = true;
      manager_log().debug("Device join of {} waits for its turn: the registry takes {} joins a second", ticket.ip,
                          options_.joins_per_second);
    }
    // The floor of 1 ms keeps high rates from spinning: 5000 joins a second would give a sleep of
    // only 200 microseconds.
    co_await runtime::sleep_for(*services_.clock, std::max(interval, runtime::Clock::duration(std::chrono::milliseconds(1))));
  }
}

// Reserves a place in the count first and writes afterwards, so that concurrent joins cannot pass
// the limit together. The reservation is given back if the write fails.
Task<Result<bool>> DeviceJoinManager::write_record(const std::string& ip) {
  std::optional<std::size_t> known;
  {
    std::lock_guard lock(pace_mu_);
    known = records_;
  }
  if (!known) {
    // Counted once, on the first record this manager would write.
    auto count = [store = store_]() -> Result<std::size_t> {
      return store.tree().visit(kJoinRecordPrefix, kJoinRecordPrefix, SIZE_MAX,
                                [](std::string_view, std::string_view) { return true; });
    };
    QF_CO_TRY(std::size_t n, co_await runtime::spawn_blocking(count));
    std::lock_guard lock(pace_mu_);
    // Two joins may count at the same time. The first result stays, because its owner may already
    // have added a reservation that a second assignment would wipe out.
    if (!records_) records_ = n;
  }
  bool room = false;
  uint64_t skipped = 0;
  bool report = false;
  {
    std::lock_guard lock(pace_mu_);
    // With a limit of 2 and one record counted, this join raises the count to 2 and the next one
    // finds no room.
    if (*records_ < options_.max_join_records) {
      ++*records_;  // taken now, so joins beside this one see it
      room = true;
    } else {
      report = records_full_.hit(services_.clock->now(), std::chrono::seconds(10), skipped);
    }
  }
  if (!room) {
    if (report)
      manager_log().warn("Device join records are at their limit of {}: {} devices joined without one since the last report",
                         options_.max_join_records, skipped);
    co_return false;
  }
  auto write = [store = store_, key = join_record_key(ip),
                value = join_record_value(ip, services_.clock->system_now())]() { return store.insert(key, value); };
  Result<void> written = co_await runtime::spawn_blocking(write);
  if (!written.ok()) {
    std::lock_guard lock(pace_mu_);
    // Returns the place reserved above; the check keeps the unsigned count from wrapping below
    // zero.
    if (*records_ > 0) --*records_;
    co_return std::move(written).error();
  }
  co_return true;
}

// Polls until the other holder's result shows, the lease can be taken over, or the wait limit
// passes. attempt.lock must already be set. After a takeover attempt.held is true and the verdict
// carries no meaning.
Task<Result<DeviceJoinManager::Verdict>> DeviceJoinManager::wait_for_other_holder(const DeviceJoinTicket& ticket,
                                                                                  Attempt& attempt) {
  auto& log = manager_log();
  const std::string& ip = ticket.ip;
  const auto& clock = *services_.clock;
  const auto start = clock.now();
  // The default limit of 60 s is twice the default lease of 30 s, so a lease that nobody renews
  // runs out within the wait.
  while (clock.now() - start < options_.wait_limit) {
    const std::optional<JoinState> state = co_await state_of(ip);
    if (state == JoinState::joined) co_return Verdict{true, {}};
    if (state == JoinState::failed) co_return Verdict{false, kJoinWaitFailed};
    // The record is read before the lease is tried, so a join the other holder has finished is
    // taken as the answer instead of being repeated.
    QF_CO_TRY(bool recorded, co_await is_recorded(ip));
    if (recorded) {
      co_await remember_joined(ip, JoinState::joined);
      co_return Verdict{true, {}};
    }
    // The store has one process; a live lease of another owner was left by
    // a process that died or by an abandoned attempt of this one. Once it
    // expires it is ours, and the join goes on.
    auto retry = [lock = *attempt.lock]() { return lock.try_acquire(); };
    QF_CO_TRY(StoreLock::Outcome outcome, co_await runtime::spawn_blocking(retry));
    if (outcome != StoreLock::Outcome::busy) {
      attempt.held = true;
      log.info("Took over the join lock of device {} (lock_id: {})", ip, ticket.ticket_id);
      co_return Verdict{false, {}};
    }
    co_await runtime::sleep_for(clock, options_.wait_step);
  }
  log.warn("Timeout waiting for device {} join completion", ip);
  // The timeout counts as a failure of the address, so tickets within the hold-off are answered at
  // once instead of waiting the full limit again.
  co_await remember_joined(ip, JoinState::failed);
  co_return Verdict{false, kJoinWaitFailed};
}

// Sends the join request and reduces the reply to yes or no. The registry's error is logged here
// only; the waiters get the fixed failure text.
Task<bool> DeviceJoinManager::register_device(const std::string& ip) {
  auto& log = manager_log();
  // join_device answers before this without a registry: nothing is joined,
  // and nothing counts as joined.
  if (!registry_) co_return false;
  auto facts = services_.host.os_version;
  // The function is copied out of the services and run on the blocking pool, so a slow version
  // read does not hold up a runtime thread.
  auto read_version = [facts] { return facts(); };
  gateway::JoinRequest request;
  request.name = fmt::format("device-{}", ip);
  request.ip_address = ip;
  request.version = co_await runtime::spawn_blocking(read_version);
  request.forwarder_id = forwarder_id_;
  request.platform = types::Platform::Linux;
  request.type = gateway::DeviceType::Security;
  // A manager made by create has a key whenever it has a registry; the empty fallback covers
  // direct construction without one.
  std::string api_key = api_key_.value_or(std::string());
  Result<types::RuntimeContext> joined = co_await registry_->join(std::move(api_key), std::move(request));
  if (!joined.ok()) {
    log.warn("Failed to join device {} via gateway: {}", ip, joined.error().full());
    co_return false;
  }
  log.info("Successfully joined device {} via gateway", ip);
  co_return true;
}

namespace {

// The processor's bookkeeping, shared with its join tasks.
struct ProcessorState {
  std::mutex mu;
  // Addresses with a join under way, and the tickets queued behind it.
  std::unordered_map<std::string, std::deque<DeviceJoinTicket>> busy;
  runtime::BellRinger slot_freed;
};

Task<void> process_ticket(std::shared_ptr<DeviceJoinManager> manager, DeviceJoinTicket ticket) {
  auto& log = processor_log();
  // A burst of lines sends a ticket per line; once the first one is
  // answered, the rest find nobody waiting and cost nothing.
  if (types::pending_join_waiters(ticket.ticket_id) == 0) {
    log.debug("Skipping device join ticket for {}: nobody waits for it", ticket.ip);
    co_return;
  }
  log.info("Processing device join ticket for IP: {}", ticket.ip);
  // Copied first, because the ticket is moved into join_device and the log lines below still need
  // the address.
  const std::string ip = ticket.ip;
  Result<JoinOutcome> outcome = co_await manager->join_device(std::move(ticket));
  if (!outcome.ok()) {
    log.error("Error processing device join ticket for {}: {}", ip, outcome.error().full());
  } else if (outcome->success && outcome->without_registry) {
    log.debug("Device {} may send without a join: no registry configured", ip);
  } else if (outcome->success) {
    log.info("Device {} successfully joined via ticket", ip);
  } else {
    log.warn("Device {} join failed via ticket: {}", ip, debug_optional(outcome->error));
  }
}

// Runs the joins of one address one after another, then frees its slot.
Task<void> address_joins(std::shared_ptr<ProcessorState> st, std::shared_ptr<DeviceJoinManager> manager,
                         DeviceJoinTicket first) {
  const std::string ip = first.ip;
  std::optional<DeviceJoinTicket> next = std::move(first);
  while (next) {
    co_await process_ticket(manager, std::move(*next));
    next.reset();
    // Taking the next ticket and dropping the entry happen under one lock. The processor therefore
    // either finds the entry and queues behind this task, or finds it gone and starts a new one;
    // no ticket falls between.
    std::lock_guard lock(st->mu);
    auto it = st->busy.find(ip);
    if (it != st->busy.end() && !it->second.empty()) {
      next = std::move(it->second.front());
      it->second.pop_front();
    } else {
      if (it != st->busy.end()) st->busy.erase(it);
      st->slot_freed.ring();
    }
  }
}

}  // namespace

Task<void> join_ticket_processor(runtime::Receiver<DeviceJoinTicket> tickets,
                                 std::shared_ptr<DeviceJoinManager> manager, std::size_t max_concurrent_joins) {
  auto& log = processor_log();
  // With a bound of zero no slot would ever be free, and the loop below would wait for good on the
  // first ticket.
  if (max_concurrent_joins == 0) max_concurrent_joins = 1;
  auto st = std::make_shared<ProcessorState>();
  auto [ringer, slot_freed] = runtime::bell();
  st->slot_freed = std::move(ringer);
  runtime::TaskSet joins(co_await runtime::current_executor());
  while (std::optional<DeviceJoinTicket> ticket = co_await tickets.recv()) {
    // Dropped before it can take a slot or a place in a queue.
    if (types::pending_join_waiters(ticket->ticket_id) == 0) {
      log.debug("Skipping device join ticket for {}: nobody waits for it", ticket->ip);
      continue;
    }
    if (!manager) {
      log.error("Device join manager not available for ticket processing");
      JoinOutcome refused{ticket->ticket_id, std::string("device join manager not available"), false};
      co_await types::respond_join_ticket(ticket->ticket_id, std::move(refused));
      continue;
    }
    // One join in flight per address: a later ticket of it waits behind it
    // (and is then answered from the table); other addresses go on beside
    // it, up to the bound, so one stalled join holds nobody else's.
    bool queued = false;
    // Ends when the ticket is queued or a slot is claimed. While it waits for a slot, no further
    // ticket is taken from the channel.
    for (;;) {
      {
        std::lock_guard lock(st->mu);
        if (auto it = st->busy.find(ticket->ip); it != st->busy.end()) {
          it->second.push_back(std::move(*ticket));
          queued = true;
          break;
        }
        if (st->busy.size() < max_concurrent_joins) {
          // The slot is claimed before the task is spawned, so the next ticket for this address
          // already finds the entry and queues.
          st->busy.try_emplace(ticket->ip);
          break;
        }
      }
      // Reached with the mutex released, which address_joins needs to free a slot. The state is
      // looked at afresh after each ring.
      co_await slot_freed.wait();
    }
    if (queued) continue;
    joins.spawn(address_joins(st, manager, std::move(*ticket)), "supervisor::supervisor");
  }
  // The channel is closed by now, so no task is added; joins under way and the tickets queued
  // behind them are finished before the set is stopped.
  co_await joins.join_all();
  co_await joins.stop();
}

}  // namespace qf::supervisor
