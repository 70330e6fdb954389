# The heap of executables. Events are built on one thread and freed on
# another; the C library's allocator serialises that on its arena locks, so
# executables link a scalable allocator through `qf_allocator`.
#
#   -DQF_ALLOCATOR=mimalloc|jemalloc|system   (default: jemalloc, which measured ahead)
#
# qf_allocator_<name> exists for every allocator found, so benchmarks can
# compare them side by side. Sanitizer builds keep the C library's heap (the
# sanitizers replace it themselves).
set(QF_ALLOCATOR "jemalloc" CACHE STRING "Heap linked into executables: mimalloc, jemalloc or system")
set_property(CACHE QF_ALLOCATOR PROPERTY STRINGS mimalloc jemalloc system)

add_library(qf_allocator_system INTERFACE)
set(QF_ALLOCATORS system)

# Linked as a whole shared library, ahead of the C library, so that its
# malloc and free replace the C library's for the whole process.
function(_qf_allocator_lib name libname)
  find_library(QF_${name}_LIBRARY NAMES ${libname})
  if(QF_${name}_LIBRARY)
    add_library(qf_allocator_${name} INTERFACE)
    target_link_libraries(qf_allocator_${name} INTERFACE
      "-Wl,--push-state,--no-as-needed" "${QF_${name}_LIBRARY}" "-Wl,--pop-state")
    list(APPEND QF_ALLOCATORS ${name})
    set(QF_ALLOCATORS ${QF_ALLOCATORS} PARENT_SCOPE)
  endif()
endfunction()
_qf_allocator_lib(mimalloc mimalloc)
_qf_allocator_lib(jemalloc jemalloc)
if(TARGET qf_allocator_jemalloc)
  target_sources(qf_allocator_jemalloc INTERFACE "${CMAKE_CURRENT_LIST_DIR}/jemalloc_options.cpp")
endif()

set(_qf_heap "${QF_ALLOCATOR}")
if(QF_SANITIZE)
  set(_qf_heap system)
elseif(NOT TARGET qf_allocator_${_qf_heap})
  message(WARNING "QF_ALLOCATOR=${QF_ALLOCATOR} is not available (run scripts/deps); using the C library's heap")
  set(_qf_heap system)
endif()
add_library(qf_allocator INTERFACE)
target_link_libraries(qf_allocator INTERFACE qf_allocator_${_qf_heap})
set(QF_ALLOCATOR_IN_USE "${_qf_heap}")
