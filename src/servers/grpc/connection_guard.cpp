/*
 * Decides for each accepted socket whether it is kept, by counting open connections per address
 * and in all. `admit` records a kept descriptor in two maps, one by descriptor and one by address,
 * which must change together. Closed sockets are noticed only by looking at them again, so the
 * counts can be too high until a prune. One mutex guards the maps and the refusal counters; the
 * methods ending in `_locked` expect it to be held, and log lines are written after it is
 * released.
 */
#include "servers/grpc/connection_guard.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>

#include "runtime/log.hpp"

namespace qf::servers::grpc {

namespace {

using namespace std::chrono_literals;

log::Logger& logger() {
  static log::Logger& l = log::get("servers::grpc::server");
  return l;
}

// The inode of the socket on `fd`; 0 when `fd` is not an open socket.
uint64_t socket_inode(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_ino);
}

constexpr auto kFullPruneEvery = 10ms;

}  // namespace

void ConnectionGuard::log_refused(uint64_t per_address, uint64_t in_all) const {
  if (per_address + in_all == 0) return;
  logger().warn(
      "gRPC server closed {} new connection(s) at once: {} over the bound of {} per address, {} over the "
      "bound of {} in all",
      per_address + in_all, per_address, limits_.per_address, in_all, limits_.max_connections);
}

ConnectionLimits ConnectionGuard::effective(ConnectionLimits limits, std::size_t open_files) {
  // With 1024 open files the default 4096 drops to 256, and the default 128 per address then drops
  // to 256 / 4 = 64.
  if (open_files > 0) limits.max_connections = std::min(limits.max_connections, open_files / 4);
  limits.max_connections = std::max<std::size_t>(limits.max_connections, 1);
  limits.per_address =
      std::clamp<std::size_t>(limits.per_address, 1, std::max<std::size_t>(limits.max_connections / 4, 1));
  return limits;
}

// The limits are used as given: `effective` is not applied here, so the caller does that first. A
// null clock means real time.
ConnectionGuard::ConnectionGuard(ConnectionLimits limits, runtime::TimeSourcePtr clock)
    : limits_(limits), clock_(clock ? std::move(clock) : runtime::real_time()) {}

void ConnectionGuard::forget_locked(int fd) {
  auto it = by_fd_.find(fd);
  if (it == by_fd_.end()) return;
  auto list = by_address_.find(it->second.address);
  if (list != by_address_.end()) {
    auto& fds = list->second;
    fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
    // Drops the empty list, so the map does not grow with every address ever seen. This
    // invalidates iterators to it held by a caller.
    if (fds.empty()) by_address_.erase(list);
  }
  by_fd_.erase(it);
}

void ConnectionGuard::prune_address_locked(const net::IpAddress& address) {
  auto list = by_address_.find(address);
  if (list == by_address_.end()) return;
  // Collected first, because `forget_locked` edits the very list this loop walks and may erase it.
  FdList gone;
  for (int fd : list->second) {
    auto it = by_fd_.find(fd);
    if (it == by_fd_.end() || socket_inode(fd) != it->second.inode) gone.push_back(fd);
  }
  for (int fd : gone) forget_locked(fd);
}

void ConnectionGuard::prune_all_locked() {
  FdList gone;
  for (const auto& [fd, entry] : by_fd_)
    if (socket_inode(fd) != entry.inode) gone.push_back(fd);
  for (int fd : gone) forget_locked(fd);
}

void ConnectionGuard::refuse_locked(bool per_address) {
  if (per_address) {
    // The first counter runs since start, for `counts`; the pending one holds what the next log
    // line will report and is then zeroed.
    ++refused_address_;
    ++refused_address_pending_;
  } else {
    ++refused_total_;
    ++refused_total_pending_;
  }
}

bool ConnectionGuard::admit(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return true;  // gone already: gRPC finds out
  auto address = net::IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&peer));
  if (!address) return true;  // not an IP peer: nothing to count it by
  const uint64_t inode = socket_inode(fd);
  if (inode == 0) return true;

  uint64_t report_address = 0, report_total = 0;
  bool kept = true;
  {
    std::lock_guard lock(mu_);
    // A descriptor number seen before was closed since and given again.
    forget_locked(fd);
    auto list = by_address_.find(*address);
    if (list != by_address_.end() && list->second.size() >= limits_.per_address) {
      prune_address_locked(*address);
      // Looked up again, since pruning may have erased the list and left the old iterator
      // dangling.
      list = by_address_.find(*address);
    }
    const auto now = clock_->now();
    if (list != by_address_.end() && list->second.size() >= limits_.per_address) {
      refuse_locked(true);
      kept = false;
    } else {
      // Within 10 ms of the last full prune this is skipped, and a newcomer at the total bound is
      // refused on the counts as they stand.
      if (by_fd_.size() >= limits_.max_connections && now >= next_full_prune_) {
        prune_all_locked();
        next_full_prune_ = now + kFullPruneEvery;
      }
      if (by_fd_.size() >= limits_.max_connections) {
        refuse_locked(false);
        kept = false;
      } else {
        by_fd_[fd] = Entry{inode, *address};
        by_address_[*address].push_back(fd);
      }
    }
    uint64_t due = 0;
    if (!kept && refused_report_.hit(now, limits_.report_interval, due)) {
      // Taken and zeroed under the lock, so that no refusal is reported by two threads.
      report_address = std::exchange(refused_address_pending_, 0);
      report_total = std::exchange(refused_total_pending_, 0);
    }
  }
  log_refused(report_address, report_total);
  return kept;
}

ConnectionCounts ConnectionGuard::counts() {
  std::lock_guard lock(mu_);
  // Pruned first, so `open` leaves out connections that closed since the last look.
  prune_all_locked();
  return ConnectionCounts{by_fd_.size(), refused_address_, refused_total_};
}

std::size_t ConnectionGuard::open_from(const net::IpAddress& address) {
  std::lock_guard lock(mu_);
  prune_address_locked(address);
  auto list = by_address_.find(address);
  return list == by_address_.end() ? 0 : list->second.size();
}

void ConnectionGuard::report() {
  uint64_t report_address = 0, report_total = 0;
  {
    std::lock_guard lock(mu_);
    // Runs whether or not there is anything to log, so entries of closed connections go even when
    // no bound is ever reached.
    prune_all_locked();
    if (refused_report_.take(clock_->now(), limits_.report_interval) > 0) {
      report_address = std::exchange(refused_address_pending_, 0);
      report_total = std::exchange(refused_total_pending_, 0);
    }
  }
  log_refused(report_address, report_total);
}

}  // namespace qf::servers::grpc
