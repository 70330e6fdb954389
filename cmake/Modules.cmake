# Heavy headers compiled once per target instead of once per source file.
set(QF_HEAVY_HEADERS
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

# qf_module(<name> SOURCES ... DEPS ...): one static library per module under src/.
function(qf_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(qf_${name} STATIC ${ARG_SOURCES})
  target_include_directories(qf_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qf_${name} PUBLIC ${ARG_DEPS} PRIVATE qf_warnings ${ARG_PRIVATE_DEPS})
  target_precompile_headers(qf_${name} PRIVATE ${QF_HEAVY_HEADERS})
  add_library(qf::${name} ALIAS qf_${name})
endfunction()

# qf_test(<name> SOURCES ... DEPS ...): one GoogleTest executable, registered with CTest.
function(qf_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main qf_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_precompile_headers(${name} PRIVATE ${QF_HEAVY_HEADERS} <gtest/gtest.h>)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

# qf_bench(<name> SOURCES ... DEPS ...): one Google Benchmark executable.
function(qf_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark qf_warnings)
endfunction()
