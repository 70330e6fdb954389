# -DQF_SANITIZE=address,undefined  or  -DQF_SANITIZE=thread
if(QF_SANITIZE)
  set(_qf_san_flags "-fsanitize=${QF_SANITIZE}" -fno-omit-frame-pointer)
  if(QF_SANITIZE MATCHES "undefined")
    list(APPEND _qf_san_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_qf_san_flags})
  add_link_options("-fsanitize=${QF_SANITIZE}")
endif()
