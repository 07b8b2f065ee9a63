# What `cmake --install` puts under the prefix:
#   bin/                          zoai-chat, zoai-refservice
#   lib/                          libzoaichatclient.so, libzoaihost.so
#   lib/addons/zoaipushsdk/       libzoaipushsdk.so, where the host's plug-in loader looks beside
#                                 libzoaihost when the profile names no plug-in root
#   include/zoaichatclient/       IZoAiChatClient.h, and host/ with the application object and the
#                                 host runtime's profile and service control
#   lib/cmake/ZoAiChatClient/     the CMake package: ZoAiChatClient::zoaichatclient and
#                                 ZoAiChatClient::zoaihost
#   lib/pkgconfig/                zoaichatclient.pc, zoaihost.pc
# (zoaihost and zoai-chat carry their own install rules next to their targets.)
include(CMakePackageConfigHelpers)

set(ZOAI_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZoAiChatClient)
set(ZOAI_INSTALL_PUSHSDKDIR ${CMAKE_INSTALL_LIBDIR}/addons/zoaipushsdk)

install(TARGETS zoaichatclient EXPORT ZoAiChatClientTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/zoaichatclient/IZoAiChatClient.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zoaichatclient)

# Hosts that set up the host runtime in code include these as "host/...", as the tree's own
# programs do.
target_include_directories(zoaihost PUBLIC
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/zoaichatclient>)
install(FILES host/zoaihost_global.h host/zocoreapplication.h host/zohostruntime.h
              host/zocapturedevent.h host/zohostprofile.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zoaichatclient/host)

if(TARGET zoaipushsdk)
  install(TARGETS zoaipushsdk LIBRARY DESTINATION ${ZOAI_INSTALL_PUSHSDKDIR})
endif()
if(TARGET zoai-refservice)
  install(TARGETS zoai-refservice RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT ZoAiChatClientTargets NAMESPACE ZoAiChatClient::
        DESTINATION ${ZOAI_INSTALL_CMAKEDIR})
configure_package_config_file(cmake/ZoAiChatClientConfig.cmake.in
  ${CMAKE_BINARY_DIR}/ZoAiChatClientConfig.cmake
  INSTALL_DESTINATION ${ZOAI_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ZoAiChatClientConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/ZoAiChatClientConfig.cmake
              ${CMAKE_BINARY_DIR}/ZoAiChatClientConfigVersion.cmake
        DESTINATION ${ZOAI_INSTALL_CMAKEDIR})

# The .pc files find the prefix from their own place, so an installation can be moved or made
# with `cmake --install --prefix` into another folder than the configured one.
file(RELATIVE_PATH ZOAI_PC_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" ZOAI_PC_PREFIX "${ZOAI_PC_PREFIX}")
set(ZOAI_PC_PREFIX "\${pcfiledir}/${ZOAI_PC_PREFIX}")
foreach(pc zoaichatclient zoaihost)
  configure_file(cmake/${pc}.pc.in ${CMAKE_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
