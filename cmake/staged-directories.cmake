# Run at the end of each component's install (install(CODE) in install.cmake).
#
# A staged install (DESTDIR, as cpack makes one for each package) leaves the
# directories it made with mode 755. mkdir cuts whatever mode an install asks
# for by the umask, and a package's directories must not depend on the umask
# of whoever built it. Every directory above an installed file counts, and so
# does every directory above an entry of SENTRUN_STAGED_ALSO (a directory
# installed without a file in it, given as a path inside it). A real install
# (no DESTDIR) changes the mode of no directory.
if("$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
set(_sentrun_dirs "")
foreach(_sentrun_path IN LISTS CMAKE_INSTALL_MANIFEST_FILES SENTRUN_STAGED_ALSO)
  get_filename_component(_sentrun_dir "${_sentrun_path}" DIRECTORY)
  while(NOT _sentrun_dir STREQUAL "/" AND NOT _sentrun_dir STREQUAL "")
    list(APPEND _sentrun_dirs "${_sentrun_dir}")
    get_filename_component(_sentrun_dir "${_sentrun_dir}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES _sentrun_dirs)
foreach(_sentrun_dir IN LISTS _sentrun_dirs)
  if(IS_DIRECTORY "$ENV{DESTDIR}${_sentrun_dir}")
    file(CHMOD "$ENV{DESTDIR}${_sentrun_dir}"
      PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
