# Targets of this project: modules (static libraries), tests and benchmarks.
#
# Compile time: a precompiled header is built once per set of flags and shared
# through REUSE_FROM, instead of once per target. GCC accepts a precompiled
# header only when the macros that reach it are the same as when it was
# built, so every target gets the same usage requirements through
# `qf_common` (-pthread's _REENTRANT, fmt's and spdlog's library switches,
# Asio's options). Tests compile at -Og, so they have a precompiled header of
# their own; add -Winvalid-pch to see a rejected one.

# Headers that most objects of the async modules and their tests include;
# compiled once for the libraries and once for the tests.
set(QF_PCH_HEADERS
  <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp>
  <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp>
  <boost/asio/post.hpp>
  <boost/asio/use_awaitable.hpp>
  <fmt/format.h>
  <string>
  <vector>
  <memory>
  <optional>)
set(QF_TEST_PCH_HEADERS ${QF_PCH_HEADERS} <gtest/gtest.h>)

# What every target of the project compiles and links with. spdlog is here
# because the runtime's log header exposes its types: a target that includes
# spdlog headers without these definitions would compile all of spdlog
# header-only (and carry a second copy of its registry).
add_library(qf_common INTERFACE)
target_link_libraries(qf_common INTERFACE Threads::Threads fmt::fmt spdlog::spdlog)
if(QF_TSAN_THREADS_OBJECTS)
  target_link_libraries(qf_common INTERFACE ${QF_TSAN_THREADS_OBJECTS})
endif()
target_compile_definitions(qf_common INTERFACE BOOST_ASIO_NO_DEPRECATED)
# -pthread (it defines _REENTRANT) on every object, not only on those whose
# packages bring it (RE2's and gRPC's flags do).
target_compile_options(qf_common INTERFACE -pthread)
target_link_options(qf_common INTERFACE -pthread)

# Tests are compiled for debugging speed, not run speed: -Og builds much
# faster than -O2 and keeps them debuggable. Libraries and benchmarks keep the
# build type's optimisation; a Debug build keeps its -O0.
add_library(qf_test_flags INTERFACE)
target_compile_options(qf_test_flags INTERFACE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>)

# Test executables compile as unity batches: their sources share most of
# what they expand (Asio's coroutine machinery, GoogleTest, the records), and
# a batch expands it once. A source that cannot share a batch (a helper name
# another source of its executable also declares at namespace scope) sets
# SKIP_UNITY_BUILD_INCLUSION. 0 or 1 compiles every test source alone.
set(QF_TEST_UNITY_BATCH 6 CACHE STRING "Test sources per unity batch (0 or 1: none)")

# The owners of the shared precompiled headers: empty objects whose flags are
# those of the targets that reuse them.
function(_qf_pch_owner name)
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS" ${ARGN})
  set(source "${PROJECT_BINARY_DIR}/pch/${name}.cpp")
  if(NOT EXISTS "${source}")
    file(WRITE "${source}" "// Owner of a shared precompiled header.\n")
  endif()
  add_library(${name} OBJECT "${source}")
  target_link_libraries(${name} PRIVATE qf_common qf_warnings ${ARG_DEPS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()

function(_qf_use_pch target kind)
  if(kind STREQUAL "test")
    if(NOT TARGET qf_pch_test)
      _qf_pch_owner(qf_pch_test HEADERS ${QF_TEST_PCH_HEADERS} DEPS qf_test_flags GTest::gtest)
    endif()
    target_precompile_headers(${target} REUSE_FROM qf_pch_test)
  else()
    if(NOT TARGET qf_pch)
      _qf_pch_owner(qf_pch HEADERS ${QF_PCH_HEADERS})
    endif()
    target_precompile_headers(${target} REUSE_FROM qf_pch)
  endif()
endfunction()

# qf_module(<name> [NO_PCH] SOURCES ... DEPS ... PRIVATE_DEPS ...): one static
# library per module under src/. NO_PCH: for modules whose objects include
# none of the shared precompiled headers' heavy parts.
function(qf_module name)
  cmake_parse_arguments(ARG "NO_PCH" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(qf_${name} STATIC ${ARG_SOURCES})
  target_include_directories(qf_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qf_${name} PUBLIC ${ARG_DEPS} qf_common PRIVATE qf_warnings ${ARG_PRIVATE_DEPS})
  if(NOT ARG_NO_PCH)
    _qf_use_pch(qf_${name} lib)
  endif()
  add_library(qf::${name} ALIAS qf_${name})
endfunction()

# qf_test(<name> [NO_PCH] SOURCES ... DEPS ...): one GoogleTest executable,
# registered with CTest. NO_PCH: for tests whose dependencies' flags differ
# from the shared precompiled header's (gRPC's define NOMINMAX).
function(qf_test name)
  cmake_parse_arguments(ARG "NO_PCH" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main qf_common qf_test_flags qf_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(NOT ARG_NO_PCH)
    _qf_use_pch(${name} test)
  endif()
  if(QF_TEST_UNITY_BATCH GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QF_TEST_UNITY_BATCH})
    # In a batch every source is an included file, so GCC takes their
    # anonymous-namespace types for types a header leaks.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # Sanitizer builds run several times slower (tests/support/instrumented.hpp).
  if(QF_SANITIZE MATCHES "thread")
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 4")
  elseif(QF_SANITIZE)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 2")
  endif()
  include(GoogleTest)
  # Parameterised cases keep their index (or generated name): a printed
  # parameter can hold addresses, which would change the names on every run.
  set(env_property)
  if(QF_SANITIZER_TEST_ENV)
    set(env_property ENVIRONMENT "${QF_SANITIZER_TEST_ENV}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${env_property})
endfunction()

# qf_bench(<name> SOURCES ... DEPS ...): one Google Benchmark executable,
# optimised like the libraries (so it shares their precompiled header).
function(qf_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark qf_common qf_warnings)
  _qf_use_pch(${name} lib)
endfunction()
