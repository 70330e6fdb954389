# cmake -DDIR=<src/types> -DSTAMP=<file> -P CheckEventModelIncludes.cmake
# Fails when a file of the event model (every source in DIR but the device
# record's) includes a configuration header or the device record.
file(GLOB files "${DIR}/*.hpp" "${DIR}/*.cpp")
list(FILTER files EXCLUDE REGEX "/runtime_context\\.(hpp|cpp)$")
set(bad "")
foreach(f IN LISTS files)
  file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](config/|types/runtime_context)")
  foreach(l IN LISTS lines)
    string(STRIP "${l}" l)
    list(APPEND bad "${f}: ${l}")
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "The event model must not depend on the configuration:\n  ${text}")
endif()
file(TOUCH "${STAMP}")
