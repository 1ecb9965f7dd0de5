# Run by cpack once it has made the packages (CPACK_POST_BUILD_SCRIPTS), with
# their paths in CPACK_PACKAGE_FILES.
#
# cpack gives the members of a .deb (debian-binary, control.tar.gz,
# data.tar.gz) the modes of the files it wrote them from, which the umask of
# whoever runs cpack decides. Every member's mode is set to 644 here, in
# place, so that the packages do not depend on that umask.
#
# The .deb is an ar archive: "!<arch>\n", then for each member a 60-byte
# header (name 16, time 12, owner 6, group 6, mode 8, size 10, "`\n") and the
# member's bytes, padded to an even length.
foreach(_sentrun_deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT _sentrun_deb MATCHES "\\.deb$")
    continue()
  endif()
  set(_sentrun_mode "${_sentrun_deb}.mode")
  file(WRITE "${_sentrun_mode}" "100644  ")
  file(SIZE "${_sentrun_deb}" _sentrun_size)
  file(READ "${_sentrun_deb}" _sentrun_magic LIMIT 8)
  if(NOT _sentrun_magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "sentrun: ${_sentrun_deb} is not an ar archive")
  endif()
  set(_sentrun_at 8)
  while(_sentrun_at LESS _sentrun_size)
    file(READ "${_sentrun_deb}" _sentrun_header OFFSET ${_sentrun_at} LIMIT 60)
    string(SUBSTRING "${_sentrun_header}" 48 10 _sentrun_member)
    string(STRIP "${_sentrun_member}" _sentrun_member)
    if(NOT _sentrun_member MATCHES "^[0-9]+$")
      message(FATAL_ERROR "sentrun: ${_sentrun_deb}: unreadable member header at ${_sentrun_at}")
    endif()
    math(EXPR _sentrun_mode_at "${_sentrun_at} + 40")
    execute_process(COMMAND dd "of=${_sentrun_deb}" bs=1 seek=${_sentrun_mode_at} count=8 conv=notrunc status=none
      INPUT_FILE "${_sentrun_mode}" RESULT_VARIABLE _sentrun_rc)
    if(NOT _sentrun_rc EQUAL 0)
      message(FATAL_ERROR "sentrun: could not set the member modes of ${_sentrun_deb}")
    endif()
    math(EXPR _sentrun_at "${_sentrun_at} + 60 + ${_sentrun_member} + ${_sentrun_member} % 2")
  endwhile()
  file(REMOVE "${_sentrun_mode}")
endforeach()
