# The Windows x64 build (MinGW-w64, cmake/ZoAiMingw.cmake): DLLs named as Windows names them, a
# version resource in the module, and the push SDK plug-in left out where Qt WebSockets is missing
# (the suite brings its own push SDK there). Included on Windows only.

# Windows DLLs carry no "lib" prefix: zoaichatclient.dll, zoaihost.dll, plug-ins as
# addons/<name>/<name>.dll, the file names the host's plug-in loader looks for. Import libraries
# keep it (libzoaihost.dll.a).
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_SHARED_MODULE_PREFIX "")

enable_language(RC)

if(NOT DEFINED ZOAI_BUILD_PUSHSDK)
  find_package(Qt5WebSockets 5.15 QUIET)
  if(NOT Qt5WebSockets_FOUND)
    message(STATUS "Qt WebSockets not found: the push SDK plug-in is not built (ZOAI_BUILD_PUSHSDK=OFF)")
    set(ZOAI_BUILD_PUSHSDK OFF CACHE BOOL "Build the push SDK plug-in (needs Qt WebSockets)")
  endif()
endif()

# The module's version resource: its product and file version are the project's, which is what
# the module reports as its own version in usage events (the file's product version).
#   zoai_windows_module(<target> <description>)
function(zoai_windows_module target description)
  set(ZOAI_RC_DESCRIPTION "${description}")
  get_target_property(ZOAI_RC_NAME ${target} OUTPUT_NAME)
  if(NOT ZOAI_RC_NAME)
    set(ZOAI_RC_NAME ${target})
  endif()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/zoaiversion.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

# The test programs reach the reference service that the Linux build runs, so they trust its test
# CA: scripts/windows.sh passes that tree's certificate folder as ZOAI_TEST_CERT_DIR.
if(ZOAI_TEST_CERT_DIR AND NOT TARGET zoai_test_certs)
  add_custom_target(zoai_test_certs)
endif()

# Programs get the 8 MiB main-thread stack they have on Linux (Windows gives 1 MiB): the tests
# build JSON values tens of thousands of levels deep, which Qt's own destructors unwind
# recursively. The module's checks of such values do not recurse; the suite's stack is its own.
string(APPEND CMAKE_EXE_LINKER_FLAGS " -Wl,--stack,8388608")
