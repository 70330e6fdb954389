# -DQF_SANITIZE=address,undefined  or  -DQF_SANITIZE=thread
if(QF_SANITIZE)
  set(_qf_san_flags "-fsanitize=${QF_SANITIZE}" -fno-omit-frame-pointer)
  if(QF_SANITIZE MATCHES "undefined")
    # No vptr check: its runtime probes each object through a pipe, so with
    # the descriptors used up (which the listeners' tests do on purpose) it
    # reports every virtual call as one on a wrong type. ASan covers the
    # dangling objects it would find.
    list(APPEND _qf_san_flags -fno-sanitize-recover=undefined -fno-sanitize=vptr)
  endif()
  add_compile_options(${_qf_san_flags})
  add_link_options("-fsanitize=${QF_SANITIZE}")
endif()
# What the tests run with (qf_test): under TSan, the reports that come from
# libraries not built with it are suppressed by name, each with its reason.
set(QF_SANITIZER_TEST_ENV "")
if(QF_SANITIZE MATCHES "address")
  set(QF_SANITIZER_TEST_ENV
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/lsan_suppressions.txt")
endif()
if(QF_SANITIZE MATCHES "thread")
  add_library(qf_tsan_threads OBJECT ${PROJECT_SOURCE_DIR}/cmake/tsan_c11_threads.cpp)
  set(QF_TSAN_THREADS_OBJECTS $<TARGET_OBJECTS:qf_tsan_threads>)
  set(QF_SANITIZER_TEST_ENV
      "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/tsan_suppressions.txt:second_deadlock_stack=1")
endif()
