add_library(qf_warnings INTERFACE)
target_compile_options(qf_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 reports coroutine frames freed through Asio's recycling allocator
  # as mismatched new/delete.
  target_compile_options(qf_warnings INTERFACE -Wno-mismatched-new-delete)
endif()
