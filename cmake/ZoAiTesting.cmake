# One helper registers every test program: same link line, one CTest entry per program, labels.
#   zoai_add_test(NAME <name> SOURCES <files...> [LIBS <libs...>] [LABELS <labels...>]
#                 [TIMEOUT <seconds>] [ENV <VAR=value...>] [OWN_MAIN] [BOTH_TRANSPORTS])
# OWN_MAIN: the sources hold main() and make the application object themselves (a plain
# QCoreApplication or QApplication), instead of the shared main's host application object.
# BOTH_TRANSPORTS registers the program twice: <name> with the libcurl HTTP transport and
# <name>_qt with Qt's own (the host setting ZOAI_HTTP_TRANSPORT), so each check holds for both.
include(GoogleTest)
find_package(GTest REQUIRED)

function(zoai_add_test)
  cmake_parse_arguments(T "OWN_MAIN;BOTH_TRANSPORTS" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  if(T_OWN_MAIN)
    target_link_libraries(${T_NAME} PRIVATE zoai_test_helpers ${T_LIBS})
  else()
    target_link_libraries(${T_NAME} PRIVATE zoai_test_support ${T_LIBS})
  endif()
  zoai_target_warnings(${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(env "QT_QPA_PLATFORM=offscreen;ZOAI_HOST_PROFILE=;${T_ENV}")
  if(T_BOTH_TRANSPORTS)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
      ENVIRONMENT "${env};ZOAI_HTTP_TRANSPORT=curl")
    add_test(NAME ${T_NAME}_qt COMMAND ${T_NAME})
    set_tests_properties(${T_NAME}_qt PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS};qt"
      ENVIRONMENT "${env};ZOAI_HTTP_TRANSPORT=qt")
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
      ENVIRONMENT "${env}")
  endif()
endfunction()
