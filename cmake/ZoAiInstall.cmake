# What `cmake --install` puts under the prefix, by component (`cmake --install <build>
# --component <name>`; without one, all of them):
#   runtime
#     lib/libzoaichatclient.so.1, lib/libzoaihost.so.1 (the installed host runtime: only its host
#                                   API and what the module and plug-in call are exported)
#     lib/<plug-in root>/addons/zoaipushsdk/libzoaipushsdk.so, where the host's plug-in loader
#                                   looks when the profile names no plug-in root
#                                   (ZOAI_INSTALL_PLUGIN_ROOT, beside libzoaihost by default)
#     share/doc/zoaichatclient/     LICENSE, NOTICE
#   development
#     lib/libzoaichatclient.so, lib/libzoaihost.so (the links to build against)
#     include/zoaichatclient/       IZoAiChatClient.h, and host/ with the application object and the
#                                   host runtime's profile and service control
#     lib/cmake/ZoAiChatClient/     the CMake package: ZoAiChatClient::zoaichatclient and
#                                   ZoAiChatClient::zoaihost
#     lib/pkgconfig/                zoaichatclient.pc, zoaihost.pc
#   tools        bin/zoai-chat, share/man/man1/zoai-chat.1
#   refservice   bin/zoai-refservice, share/man/man1/zoai-refservice.1
# (zoai-chat's own rule is in tools/cli; tools/CMakeLists.txt gives it its component.)
include(CMakePackageConfigHelpers)

set(ZOAI_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZoAiChatClient)
set(ZOAI_INSTALL_PUSHSDKDIR ${ZOAI_INSTALL_PLUGIN_ROOTDIR}/addons/zoaipushsdk)

install(TARGETS zoaichatclient zoaihost_installed EXPORT ZoAiChatClientTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                NAMELINK_COMPONENT development
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET zoaipushsdk)
  install(TARGETS zoaipushsdk LIBRARY DESTINATION ${ZOAI_INSTALL_PUSHSDKDIR} COMPONENT runtime)
endif()
install(FILES LICENSE NOTICE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/zoaichatclient COMPONENT runtime)

install(FILES include/zoaichatclient/IZoAiChatClient.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zoaichatclient COMPONENT development)
# Hosts that set up the host runtime in code include these as "host/...", as the tree's own
# programs do.
target_include_directories(zoaihost_installed PUBLIC
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/zoaichatclient>)
install(FILES host/zoaihost_global.h host/zocoreapplication.h host/zohostruntime.h
              host/zocapturedevent.h host/zohostprofile.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zoaichatclient/host COMPONENT development)

install(EXPORT ZoAiChatClientTargets NAMESPACE ZoAiChatClient::
        DESTINATION ${ZOAI_INSTALL_CMAKEDIR} COMPONENT development)
configure_package_config_file(cmake/ZoAiChatClientConfig.cmake.in
  ${CMAKE_BINARY_DIR}/ZoAiChatClientConfig.cmake
  INSTALL_DESTINATION ${ZOAI_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ZoAiChatClientConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/ZoAiChatClientConfig.cmake
              ${CMAKE_BINARY_DIR}/ZoAiChatClientConfigVersion.cmake
        DESTINATION ${ZOAI_INSTALL_CMAKEDIR} COMPONENT development)

# The .pc files find the prefix from their own place, so an installation can be moved or made
# with `cmake --install --prefix` into another folder than the configured one.
file(RELATIVE_PATH ZOAI_PC_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" ZOAI_PC_PREFIX "${ZOAI_PC_PREFIX}")
set(ZOAI_PC_PREFIX "\${pcfiledir}/${ZOAI_PC_PREFIX}")
foreach(pc zoaichatclient zoaihost)
  configure_file(cmake/${pc}.pc.in ${CMAKE_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT development)
endforeach()
