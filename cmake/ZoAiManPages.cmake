# SPDX-License-Identifier: Apache-2.0
# Manual pages made at build time by help2man from the program's own --help, so that they say
# what the program that is installed beside them says.
#   zoai_man_page(<target> COMPONENT <install component> NAME <one-line description>)
# builds <build>/man/man1/<target>.1 with the target and installs it to share/man/man1/.
# ZOAI_BUILD_MANPAGES=OFF leaves them out.
if(ZOAI_BUILD_MANPAGES)
  find_program(ZOAI_HELP2MAN help2man)
  if(NOT ZOAI_HELP2MAN)
    message(FATAL_ERROR "help2man is missing: install it (scripts/deps.sh build) or configure "
            "with -DZOAI_BUILD_MANPAGES=OFF")
  endif()
endif()

function(zoai_man_page target)
  cmake_parse_arguments(M "" "COMPONENT;NAME" "" ${ARGN})
  if(NOT ZOAI_BUILD_MANPAGES)
    return()
  endif()
  set(page ${CMAKE_BINARY_DIR}/man/man1/${target}.1)
  # The program runs with an empty in-memory host profile: --help reads no file and writes none.
  # The page is installed compressed, as distributions keep them (gzip -n: no name, no time).
  add_custom_command(OUTPUT ${page} ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man/man1
    COMMAND ${CMAKE_COMMAND} -E env ZOAI_HOST_PROFILE= QT_QPA_PLATFORM=offscreen
            ${ZOAI_HELP2MAN} --no-info --name=${M_NAME}
            --version-string=${PROJECT_VERSION} --source=zoaichatclient
            --output=${page} $<TARGET_FILE:${target}>
    COMMAND gzip -9nkf ${page}
    DEPENDS ${target}
    COMMENT "Manual page ${target}.1"
    VERBATIM)
  add_custom_target(${target}_manpage ALL DEPENDS ${page} ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${M_COMPONENT})
endfunction()
