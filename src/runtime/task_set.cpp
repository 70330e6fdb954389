#include "runtime/task_set.hpp"

#include "runtime/detail/task_state.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qf::runtime {

namespace detail {

struct TaskSetState final : WaitOwner {
  // All under mu.
  std::unordered_map<TaskState*, TaskHandle> tasks;
  bool closed = false;
  WaitList idle;  // join_all waiters
  std::condition_variable ended;

  void remove(TaskState* t) {
    WaitList wake;
    {
      std::lock_guard lock(mu);
      tasks.erase(t);
      if (tasks.empty()) idle.take_all(wake);
    }
    ended.notify_all();
    complete_all(wake);
  }

  std::vector<TaskHandle> snapshot() {
    std::lock_guard lock(mu);
    std::vector<TaskHandle> out;
    out.reserve(tasks.size());
    for (const auto& [key, h] : tasks) out.push_back(h);
    return out;
  }
};

namespace {

// A task refused by a stopped set: ended by abort without having run.
std::shared_ptr<TaskState> refused_state() {
  auto s = std::make_shared<TaskState>(Executor(), std::make_shared<ContextLife>(), nullptr);
  s->abort_requested.store(true);
  s->result = TaskOutcome::aborted();
  s->finished.store(true, std::memory_order_release);
  return s;
}

// Where a task runs, as seen from the calling thread.
struct Placement {
  bool gone = true;                  // its context is shut down or stopped
  bool here = false;                 // the caller runs inside this very task
  boost::asio::io_context* io = nullptr;  // its io_context when this thread runs it
};

Placement placement(TaskState& s) {
  using IoStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
  using AnyStrand = boost::asio::strand<Executor>;
  Placement p;
  std::lock_guard lock(s.life->mu);
  if (!s.life->alive.load(std::memory_order_relaxed) || !s.strand) return p;
  if (const auto* st = s.strand.target<IoStrand>()) {
    auto& io = st->get_inner_executor().context();
    p.gone = io.stopped();
    p.here = st->running_in_this_thread();
    if (io.get_executor().running_in_this_thread()) p.io = &io;
  } else if (const auto* st = s.strand.target<AnyStrand>()) {
    p.gone = false;
    p.here = st->running_in_this_thread();
  } else {
    p.gone = false;
  }
  return p;
}

bool runs_here(const TaskHandle& h, TaskState& s) {
  if (h.is_finished()) return false;
  return placement(s).here;
}

Task<void> wait_idle(std::shared_ptr<TaskSetState> s) {
  co_await async_wait(s, s->idle, 0, [&s] { return s->tasks.empty(); }, boost::asio::use_awaitable);
}

}  // namespace

}  // namespace detail

TaskSet::TaskSet() : s_(std::make_shared<detail::TaskSetState>()) {}

TaskSet::TaskSet(Executor ex) : ex_(std::move(ex)), s_(std::make_shared<detail::TaskSetState>()) {}

TaskHandle TaskSet::spawn(Task<void> task, std::string_view target) { return spawn_task(std::move(task), target); }

TaskHandle TaskSet::spawn(Task<Result<void>> task, std::string_view target) {
  return spawn_task(detail::raise_error(std::move(task)), target);
}

TaskHandle TaskSet::spawn_task(Task<void> task, std::string_view target) {
  std::weak_ptr<detail::TaskSetState> weak = s_;
  auto on_end = [weak](detail::TaskState* t) {
    if (auto s = weak.lock()) s->remove(t);
  };
  // The task starts from its strand, never inside spawn, so its end (and the
  // hook that removes it) cannot come before it is in the map.
  std::lock_guard lock(s_->mu);
  if (s_->closed) return TaskHandle(detail::refused_state());
  TaskHandle h;
  if (ex_) {
    h = detail::spawn_with(*ex_, std::move(task), target, std::move(on_end));
  } else {
    Runtime* rt = Runtime::current();
    if (!rt) throw std::logic_error("spawn: no runtime is running");
    h = detail::spawn_with(rt->context(), std::move(task), target, std::move(on_end));
  }
  s_->tasks.emplace(h.state_.get(), h);
  return h;
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(s_->mu);
  return s_->tasks.size();
}

bool TaskSet::is_stopped() const {
  std::lock_guard lock(s_->mu);
  return s_->closed;
}

Task<void> TaskSet::join_all() const { return detail::wait_idle(s_); }

Task<std::size_t> TaskSet::abort_and_join(std::shared_ptr<detail::TaskSetState> s) {
  std::size_t aborted = 0;
  for (;;) {
    std::vector<TaskHandle> batch = s->snapshot();
    for (auto& h : batch) h.abort();
    bool waited = false;
    for (auto& h : batch) {
      // The caller itself, when it is one of the set's tasks: aborted, but
      // waiting for it would wait forever.
      if (detail::runs_here(h, *h.state_)) continue;
      TaskOutcome o = co_await h.join();
      waited = true;
      if (o.is_aborted()) ++aborted;
      // Its own removal may still be on its way: take it out now, so the next
      // round neither counts nor waits for it again.
      s->remove(h.state_.get());
    }
    // Tasks spawned while these were joined get the next round; once only
    // the caller is left there is nothing more to wait for.
    if (!waited) break;
  }
  co_return aborted;
}

Task<std::size_t> TaskSet::abort_all() const { return abort_and_join(s_); }

Task<std::size_t> TaskSet::stop() const {
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
  }
  return abort_and_join(s_);
}

TaskSet::~TaskSet() {
  std::vector<TaskHandle> tasks;
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
  }
  tasks = s_->snapshot();
  // Aborts from a thread of their own: on a worker of a one-thread context
  // Asio keeps what this thread posts in a queue of the running handler,
  // which no one (not even the loop below) would run before it returns.
  auto abort_all = [&tasks] {
    for (auto& h : tasks) h.abort();
  };
  try {
    std::thread(abort_all).join();
  } catch (const std::system_error&) {
    abort_all();
  }
  for (auto& h : tasks) {
    // Aborted before it started: its body never runs.
    if (!h.state_->started.load()) continue;
    for (;;) {
      if (h.is_finished()) break;
      detail::Placement p = detail::placement(*h.state_);
      if (p.gone || p.here) break;
      if (p.io) {
        // A worker of the task's runtime: do a worker's job meanwhile.
        p.io->run_one_for(std::chrono::milliseconds(10));
        continue;
      }
      std::unique_lock lock(s_->mu);
      // Woken when a task ends; the bound re-checks a runtime that stopped.
      s_->ended.wait_for(lock, std::chrono::milliseconds(100), [&h] { return h.is_finished(); });
    }
  }
}

}  // namespace qf::runtime
