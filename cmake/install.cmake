# Installation: the launcher, the directory of admitted programs, the manual
# page, the child-side library for program authors, and the Debian packages
# made from the same rules by `cpack -G DEB`.
#
#   cmake --install build                        installs under the prefix; sets the capability
#   DESTDIR=/tmp/stage cmake --install build     staged: no root needed, no capability set
#
# Two components: `runtime` (package sentrun) and `dev` (package sentrun-child-dev).
# Debian's multiarch library directory for every prefix (GNUInstallDirs picks
# it only for /usr); Debian's pkg-config searches it under /usr/local too.
if(CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)

# What writes the licence data of the packages' files (see "copyright file" below).
set(SENTRUN_PYTHON /usr/bin/python3)
set(SENTRUN_BUILT_IN_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/deb/built_in.py)

# Directories that an install creates on its way to a file get the same mode
# whatever the umask of the build (a package's directories above all).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
  GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The launcher admits programs only from /usr/libexec/kavrin/ (compiled in).
# The directory follows the install prefix like everything else, so a package
# (prefix /usr) or an install with --prefix /usr creates exactly that one; an
# install elsewhere never writes outside its prefix, and says that its copy of
# the directory is not the one the launcher reads.
set(SENTRUN_KAVRIN_DIR ${CMAKE_INSTALL_LIBEXECDIR}/kavrin)

# --- the child-side library -------------------------------------------------
# PIC so that authors may also link it into shared objects of their own.
set_target_properties(sentrun_child PROPERTIES
  OUTPUT_NAME sentrun-child
  POSITION_INDEPENDENT_CODE ON
  PUBLIC_HEADER "${PROJECT_SOURCE_DIR}/child/sentrun_child.hpp;${PROJECT_SOURCE_DIR}/src/handshake/sentrun_handshake.hpp")
install(TARGETS sentrun_child
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
# A stripping install (cpack, cmake --install --strip) strips the archive's
# debug information too, which install(TARGETS) leaves alone.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    set(_a \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:sentrun_child>\")
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment --remove-section=.note \"\${_a}\")
  endif()
  " COMPONENT dev)
# The library compiles nlohmann-json and fmt in and its header exposes none
# of them, so an author needs nothing but the header, the archive and
# libstdc++. The .pc names the final prefix, which is known only at install
# time (cmake --install --prefix), so it is made then; its licence line names
# what the archive carries, as the package's copyright file does.
configure_file(${CMAKE_CURRENT_LIST_DIR}/sentrun-child.pc.in ${PROJECT_BINARY_DIR}/sentrun-child.pc.in @ONLY)
install(CODE "
  set(_libdir \"${CMAKE_INSTALL_LIBDIR}\")
  set(_includedir \"${CMAKE_INSTALL_INCLUDEDIR}\")
  if(NOT IS_ABSOLUTE \"\${_libdir}\")
    set(_libdir \"\${CMAKE_INSTALL_PREFIX}/\${_libdir}\")
  endif()
  if(NOT IS_ABSOLUTE \"\${_includedir}\")
    set(_includedir \"\${CMAKE_INSTALL_PREFIX}/\${_includedir}\")
  endif()
  execute_process(COMMAND ${SENTRUN_PYTHON} ${SENTRUN_BUILT_IN_SCRIPT} summary \"${PROJECT_BINARY_DIR}/deb/built-in-dev.txt\" MIT
    OUTPUT_VARIABLE _licence OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR \"sentrun: the licences of what libsentrun-child.a carries cannot be read\")
  endif()
  file(READ \"${PROJECT_BINARY_DIR}/sentrun-child.pc.in\" _pc)
  string(REPLACE \"%PREFIX%\" \"\${CMAKE_INSTALL_PREFIX}\" _pc \"\${_pc}\")
  string(REPLACE \"%LIBDIR%\" \"\${_libdir}\" _pc \"\${_pc}\")
  string(REPLACE \"%INCLUDEDIR%\" \"\${_includedir}\" _pc \"\${_pc}\")
  string(REPLACE \"%LICENCE%\" \"\${_licence}\" _pc \"\${_pc}\")
  # Written beside the build first, then installed like every other file, so
  # that its mode and its new directory's do not follow the umask.
  file(WRITE \"${PROJECT_BINARY_DIR}/pkgconfig/sentrun-child.pc\" \"\${_pc}\")
  file(INSTALL DESTINATION \"\${_libdir}/pkgconfig\" TYPE FILE FILES \"${PROJECT_BINARY_DIR}/pkgconfig/sentrun-child.pc\")
  " COMPONENT dev)

# --- the launcher -------------------------------------------------------------
install(TARGETS sentrun RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/sentrun\")
  endif()
  " COMPONENT runtime)
install(DIRECTORY DESTINATION ${SENTRUN_KAVRIN_DIR} COMPONENT runtime
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                        GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The manual page, compressed the way Debian (and man-db anywhere) expects;
# -n keeps name and time out of the header so the result is reproducible.
set(SENTRUN_MAN_GZ ${PROJECT_BINARY_DIR}/sentrun.8.gz)
add_custom_command(OUTPUT ${SENTRUN_MAN_GZ}
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/man/sentrun.8 > ${SENTRUN_MAN_GZ}
  DEPENDS ${PROJECT_SOURCE_DIR}/man/sentrun.8
  VERBATIM)
add_custom_target(sentrun_man ALL DEPENDS ${SENTRUN_MAN_GZ})
install(FILES ${SENTRUN_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT runtime)

# Copyright and changelog for each package's documentation directory.
configure_file(${CMAKE_CURRENT_LIST_DIR}/deb/changelog.in ${PROJECT_BINARY_DIR}/deb/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/deb/changelog.gz
  COMMAND gzip -9 -n -c ${PROJECT_BINARY_DIR}/deb/changelog > ${PROJECT_BINARY_DIR}/deb/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/deb/changelog
  VERBATIM)
add_custom_target(sentrun_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/deb/changelog.gz)
# Each package's copyright file: the project's own (deb/copyright), then the
# terms of every project built into what the package ships, as the Debian
# packages the build took them from state them (see sentrun_built_in in
# CMakeLists.txt). Read when the package is installed or made, so that they
# are those of the files the build used.
foreach(pair "runtime;sentrun" "dev;sentrun-child-dev")
  list(GET pair 0 comp)
  list(GET pair 1 pkg)
  get_property(_built_in GLOBAL PROPERTY SENTRUN_BUILT_IN_${comp})
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/deb/built-in-${comp}.txt CONTENT "${_built_in}")
  install(CODE "
    set(_out \"${PROJECT_BINARY_DIR}/deb/${pkg}/copyright\")
    file(MAKE_DIRECTORY \"${PROJECT_BINARY_DIR}/deb/${pkg}\")
    execute_process(COMMAND ${SENTRUN_PYTHON} ${SENTRUN_BUILT_IN_SCRIPT} copyright
      \"${PROJECT_BINARY_DIR}/deb/built-in-${comp}.txt\" \"${CMAKE_CURRENT_LIST_DIR}/deb/copyright\" \"\${_out}\"
      RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR \"sentrun: the copyright file of ${pkg} cannot be written\")
    endif()
    # Written beside the build first, then installed like every other file,
    # so that its mode does not follow the umask.
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg}\" TYPE FILE FILES \"\${_out}\")
    " COMPONENT ${comp})
  install(FILES ${PROJECT_BINARY_DIR}/deb/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg} COMPONENT ${comp})
endforeach()
# The bus policy of the demonstration's service, for authors of services that
# grant (sentrun(8), SERVICE AUTHORS); scripts/demo runs against this file.
# The sd-bus example service beside it serves the same names under that policy.
install(FILES ${PROJECT_SOURCE_DIR}/demo/org.kavrin.Example.conf ${PROJECT_SOURCE_DIR}/demo/example_service_sdbus.c
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/sentrun/examples COMPONENT runtime)
# What lintian is told to pass over, and why, in each file: the empty
# /usr/libexec/kavrin is the point of the package (see README), and both
# packages carry a field that Debian 12's lintian does not know yet.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/deb/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME sentrun COMPONENT runtime)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/deb/lintian-overrides-dev
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME sentrun-child-dev COMPONENT dev)

# The launcher's only privilege is CAP_SETGID as a file capability, never a
# set-user-id bit. It is set on a real install only: a staged install (DESTDIR,
# which cpack uses as well) is not the final place, and needs no root.
install(CODE "
  set(_bindir \"${CMAKE_INSTALL_BINDIR}\")
  if(NOT IS_ABSOLUTE \"\${_bindir}\")
    set(_bindir \"\${CMAKE_INSTALL_PREFIX}/\${_bindir}\")
  endif()
  set(_launcher \"\${_bindir}/sentrun\")
  set(_kavrin \"${SENTRUN_KAVRIN_DIR}\")
  if(NOT IS_ABSOLUTE \"\${_kavrin}\")
    set(_kavrin \"\${CMAKE_INSTALL_PREFIX}/\${_kavrin}\")
  endif()
  if(NOT _kavrin STREQUAL \"/usr/libexec/kavrin\")
    message(STATUS \"sentrun: note: the launcher admits programs from /usr/libexec/kavrin/ only, not from \${_kavrin}/\")
  endif()
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
    find_program(_setcap setcap PATHS /usr/sbin /sbin NO_CACHE)
    if(NOT _setcap)
      message(WARNING \"sentrun: setcap not found (package libcap2-bin): \${_launcher} was installed WITHOUT cap_setgid and cannot run programs; run 'setcap cap_setgid+ep \${_launcher}' as root\")
    else()
      execute_process(COMMAND \"\${_setcap}\" cap_setgid+ep \"\${_launcher}\"
        RESULT_VARIABLE _rc ERROR_VARIABLE _err OUTPUT_QUIET)
      if(NOT _rc EQUAL 0)
        string(STRIP \"\${_err}\" _err)
        message(WARNING \"sentrun: could not set cap_setgid+ep on \${_launcher} (\${_err}): it was installed WITHOUT the capability and cannot run programs; run 'setcap cap_setgid+ep \${_launcher}' as root\")
      else()
        message(STATUS \"sentrun: set cap_setgid+ep on \${_launcher}\")
      endif()
    endif()
  else()
    message(STATUS \"sentrun: staged install, no capability set on \${_launcher}\")
  endif()
  " COMPONENT runtime)

# Last of each component: a staged install's directories do not follow the
# umask (the script says how).
foreach(comp runtime dev)
  install(CODE "
    set(SENTRUN_STAGED_ALSO \"\${CMAKE_INSTALL_PREFIX}/${SENTRUN_KAVRIN_DIR}/.\")
    include(\"${CMAKE_CURRENT_LIST_DIR}/staged-directories.cmake\")
    " COMPONENT ${comp})
endforeach()

# --- Debian packages --------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sentrun)
set(CPACK_PACKAGE_VENDOR "sentrun developers")
set(CPACK_PACKAGE_CONTACT "sentrun developers <maintainers@users.noreply.c-seed-16c0135a.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Nor do the modes of the members of each .deb.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb-member-modes.cmake)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME sentrun)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION admin)
# libcrypto (libssl3) is loaded only when a bus asks for DBUS_COOKIE_SHA1
# authentication, which the system bus does not (it uses EXTERNAL), so it is
# recommended, not required: without it that one mechanism fails and says
# why. shlibdeps cannot see it, since it is not linked.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libcap2-bin")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "libssl3")
# CPack indents the extended lines itself and turns an empty line into " .".
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "privileged launcher for D-Bus helper programs
sentrun starts a program from /usr/libexec/kavrin/ (or one of two built-in
programs), receives its D-Bus unique name and a list of services over a
start-up handshake, adds the requested supplementary groups to itself, asks
every listed service to accept the program as a caller, tells the program
it is ready and exits, leaving the program running.

The launcher holds CAP_SETGID as a file capability, set when the package
is configured.")
configure_file(${CMAKE_CURRENT_LIST_DIR}/deb/postinst ${PROJECT_BINARY_DIR}/deb/postinst COPYONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb/postinst)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME sentrun-child-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libstdc++-12-dev | libstdc++-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION "child-side library for programs started by sentrun
A static library, its header and a pkg-config file
(pkg-config --cflags --libs sentrun-child) for programs that sentrun
starts: they read the descriptor arguments, send their start-up message
and wait for the launcher's readiness message.")

# Times in the packages: SOURCE_DATE_EPOCH, by default the last commit's.
configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack-project.cmake.in ${PROJECT_BINARY_DIR}/CPackProject.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProject.cmake)

include(CPack)
