#pragma once

// Happens-before edges that pass through a library the thread sanitizer
// cannot see into (a pointer handed to librdkafka and given back on another
// thread). Nothing outside a thread-sanitizer build.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define QF_TSAN_RELEASE(p) __tsan_release(static_cast<void*>(p))
#define QF_TSAN_ACQUIRE(p) __tsan_acquire(static_cast<void*>(p))
#else
#define QF_TSAN_RELEASE(p) ((void)0)
#define QF_TSAN_ACQUIRE(p) ((void)0)
#endif
