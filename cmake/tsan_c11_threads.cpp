// Linked into every program of a ThreadSanitizer build only. glibc's C11
// thrd_create (which librdkafka starts its threads with) goes past TSan's
// pthread_create interceptor, so those threads run without TSan's state and
// crash at their first allocation. Defined here, it takes precedence and
// starts them through pthread_create.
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
