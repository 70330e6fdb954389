# Protobuf and gRPC code generation.
#
#   qf_protobuf_generate(<var> ROOT <dir> PROTOS <file>... [GRPC])
#     Runs protoc (and grpc_cpp_plugin with GRPC) on each file, named
#     relative to ROOT, into ${CMAKE_CURRENT_BINARY_DIR}/gen, and appends the
#     generated sources to <var>.
#
#   qf_protobuf_descriptor_set(<var> ROOT <dir> PROTOS <file>... SYMBOL <name>)
#     Compiles the files into one encoded FileDescriptorSet with their
#     comments (source info) and embeds it as a C++ source defining
#     `extern const unsigned char <name>[]` and `extern const std::size_t
#     <name>_size`, appended to <var>.
#
# Run as a script (cmake -P) it embeds one file: QF_EMBED_INPUT,
# QF_EMBED_OUTPUT, QF_EMBED_SYMBOL.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${QF_EMBED_INPUT}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Sixteen bytes a line keep the file readable and diffable.
  string(REGEX REPLACE "((0x..,){16})" "\\1\n  " bytes "${bytes}")
  file(WRITE "${QF_EMBED_OUTPUT}.tmp"
       "// Generated from ${QF_EMBED_INPUT}; do not edit.\n"
       "#include <cstddef>\n\n"
       "extern const unsigned char ${QF_EMBED_SYMBOL}[];\n"
       "extern const std::size_t ${QF_EMBED_SYMBOL}_size;\n"
       "alignas(8) const unsigned char ${QF_EMBED_SYMBOL}[] = {\n  ${bytes}0};\n"
       "const std::size_t ${QF_EMBED_SYMBOL}_size = ${size};\n")
  # Rewriting an unchanged file would rebuild its object for nothing.
  file(COPY_FILE "${QF_EMBED_OUTPUT}.tmp" "${QF_EMBED_OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${QF_EMBED_OUTPUT}.tmp")
  return()
endif()

find_package(Protobuf 3.21 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(QF_GRPCPP REQUIRED IMPORTED_TARGET GLOBAL grpc++)
find_program(QF_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
if(NOT Protobuf_PROTOC_EXECUTABLE)
  message(FATAL_ERROR "protoc not found (package protobuf-compiler)")
endif()

set(QF_PROTO_MODULE_FILE "${CMAKE_CURRENT_LIST_FILE}")

function(qf_protobuf_generate var)
  cmake_parse_arguments(ARG "GRPC" "ROOT" "PROTOS" ${ARGN})
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/gen")
  file(MAKE_DIRECTORY "${out_dir}")
  set(sources ${${var}})
  foreach(proto IN LISTS ARG_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" base "${proto}")
    set(outputs "${out_dir}/${base}.pb.cc" "${out_dir}/${base}.pb.h")
    set(plugin_args "")
    set(plugin_deps "")
    if(ARG_GRPC)
      list(APPEND outputs "${out_dir}/${base}.grpc.pb.cc" "${out_dir}/${base}.grpc.pb.h")
      set(plugin_args "--grpc_out=${out_dir}" "--plugin=protoc-gen-grpc=${QF_GRPC_CPP_PLUGIN}")
      set(plugin_deps "${QF_GRPC_CPP_PLUGIN}")
    endif()
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND "${Protobuf_PROTOC_EXECUTABLE}" "--proto_path=${ARG_ROOT}" "--cpp_out=${out_dir}" ${plugin_args}
              "${ARG_ROOT}/${proto}"
      DEPENDS "${ARG_ROOT}/${proto}" "${Protobuf_PROTOC_EXECUTABLE}" ${plugin_deps}
      COMMENT "Generating C++ from ${proto}"
      VERBATIM)
    foreach(f IN LISTS outputs)
      if(f MATCHES "\\.cc$")
        list(APPEND sources "${f}")
      endif()
    endforeach()
  endforeach()
  set(${var} ${sources} PARENT_SCOPE)
endfunction()

function(qf_protobuf_descriptor_set var)
  cmake_parse_arguments(ARG "" "ROOT;SYMBOL" "PROTOS" ${ARGN})
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/gen")
  file(MAKE_DIRECTORY "${out_dir}")
  set(desc "${out_dir}/${ARG_SYMBOL}.desc")
  set(cpp "${out_dir}/${ARG_SYMBOL}.cpp")
  set(inputs "")
  foreach(proto IN LISTS ARG_PROTOS)
    list(APPEND inputs "${ARG_ROOT}/${proto}")
  endforeach()
  add_custom_command(
    OUTPUT "${desc}"
    COMMAND "${Protobuf_PROTOC_EXECUTABLE}" "--proto_path=${ARG_ROOT}" --include_source_info
            "--descriptor_set_out=${desc}" ${inputs}
    DEPENDS ${inputs} "${Protobuf_PROTOC_EXECUTABLE}"
    COMMENT "Compiling the descriptor set ${ARG_SYMBOL}"
    VERBATIM)
  add_custom_command(
    OUTPUT "${cpp}"
    COMMAND "${CMAKE_COMMAND}" "-DQF_EMBED_INPUT=${desc}" "-DQF_EMBED_OUTPUT=${cpp}" "-DQF_EMBED_SYMBOL=${ARG_SYMBOL}"
            -P "${QF_PROTO_MODULE_FILE}"
    DEPENDS "${desc}" "${QF_PROTO_MODULE_FILE}"
    COMMENT "Embedding the descriptor set ${ARG_SYMBOL}"
    VERBATIM)
  set(${var} ${${var}} "${cpp}" PARENT_SCOPE)
endfunction()
