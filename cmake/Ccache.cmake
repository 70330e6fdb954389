find_program(QF_CCACHE ccache)
if(QF_CCACHE)
  # Sloppiness lets ccache cache compilations that use precompiled headers.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${QF_CCACHE}")
endif()
