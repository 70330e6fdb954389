// Linked into every program of a ThreadSanitizer build only. glibc's C11
// threads (which librdkafka starts its threads with, and locks with) call
// pthread inside libc, past TSan's interceptors: such threads run without
// TSan's state and crash at their first allocation, and their locks order
// nothing TSan can see. Defined here, these take precedence and go through
// the intercepted pthread calls.
#include <pthread.h>
#include <threads.h>

#include <cerrno>
#include <cstdint>
#include <new>

namespace {
struct Start {
  thrd_start_t func;
  void* arg;
};

void* run(void* p) {
  const Start s = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  return reinterpret_cast<void*>(static_cast<std::intptr_t>(s.func(s.arg)));
}
}  // namespace

extern "C" int thrd_create(thrd_t* thr, thrd_start_t func, void* arg) {
  auto* s = new (std::nothrow) Start{func, arg};
  if (!s) return thrd_nomem;
  const int rc = pthread_create(thr, nullptr, run, s);
  if (rc == 0) return thrd_success;
  delete s;
  return rc == ENOMEM || rc == EAGAIN ? thrd_nomem : thrd_error;
}

// Joined and detached through pthread too, or TSan takes them for leaked.
extern "C" int thrd_join(thrd_t thr, int* res) {
  void* out = nullptr;
  if (pthread_join(thr, &out) != 0) return thrd_error;
  if (res) *res = static_cast<int>(reinterpret_cast<std::intptr_t>(out));
  return thrd_success;
}

extern "C" int thrd_detach(thrd_t thr) { return pthread_detach(thr) == 0 ? thrd_success : thrd_error; }

// Locks and condition variables: glibc's mtx_t and cnd_t are unions of the
// pthread types' size, so they hold the pthread objects themselves.
static_assert(sizeof(mtx_t) >= sizeof(pthread_mutex_t));
static_assert(sizeof(cnd_t) >= sizeof(pthread_cond_t));

namespace {
pthread_mutex_t* pm(mtx_t* m) { return reinterpret_cast<pthread_mutex_t*>(m); }
pthread_cond_t* pc(cnd_t* c) { return reinterpret_cast<pthread_cond_t*>(c); }
int result(int rc) {
  if (rc == 0) return thrd_success;
  if (rc == ETIMEDOUT) return thrd_timedout;
  if (rc == EBUSY) return thrd_busy;
  if (rc == ENOMEM) return thrd_nomem;
  return thrd_error;
}
}  // namespace

extern "C" int mtx_init(mtx_t* m, int type) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return thrd_error;
  if (type & mtx_recursive) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  const int rc = pthread_mutex_init(pm(m), &attr);
  pthread_mutexattr_destroy(&attr);
  return result(rc);
}
extern "C" int mtx_lock(mtx_t* m) { return result(pthread_mutex_lock(pm(m))); }
extern "C" int mtx_trylock(mtx_t* m) { return result(pthread_mutex_trylock(pm(m))); }
extern "C" int mtx_timedlock(mtx_t* __restrict m, const struct timespec* __restrict t) {
  return result(pthread_mutex_timedlock(pm(m), t));
}
extern "C" int mtx_unlock(mtx_t* m) { return result(pthread_mutex_unlock(pm(m))); }
extern "C" void mtx_destroy(mtx_t* m) { pthread_mutex_destroy(pm(m)); }

extern "C" int cnd_init(cnd_t* c) { return result(pthread_cond_init(pc(c), nullptr)); }
extern "C" int cnd_signal(cnd_t* c) { return result(pthread_cond_signal(pc(c))); }
extern "C" int cnd_broadcast(cnd_t* c) { return result(pthread_cond_broadcast(pc(c))); }
extern "C" int cnd_wait(cnd_t* c, mtx_t* m) { return result(pthread_cond_wait(pc(c), pm(m))); }
extern "C" int cnd_timedwait(cnd_t* __restrict c, mtx_t* __restrict m, const struct timespec* __restrict t) {
  return result(pthread_cond_timedwait(pc(c), pm(m), t));
}
extern "C" void cnd_destroy(cnd_t* c) { pthread_cond_destroy(pc(c)); }
