# TRELL_SANITIZE builds the whole tree, the tool included, with one family of sanitizers, so that
# the end-to-end program's children are checked as well as the program.
if(TRELL_SANITIZE STREQUAL "address")
  set(_trell_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all
                            -fno-omit-frame-pointer)
elseif(TRELL_SANITIZE STREQUAL "thread")
  set(_trell_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT TRELL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TRELL_SANITIZE must be empty, 'address' or 'thread', not '${TRELL_SANITIZE}'")
endif()
if(_trell_sanitize_flags)
  add_compile_options(${_trell_sanitize_flags})
  add_link_options(${_trell_sanitize_flags})
endif()
