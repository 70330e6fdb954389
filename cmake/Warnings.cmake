add_library(qf_warnings INTERFACE)
target_compile_options(qf_warnings INTERFACE -Wall -Wextra -Wpedantic)
