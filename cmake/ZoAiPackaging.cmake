# SPDX-License-Identifier: Apache-2.0
# Debian packages of the install components, made with `cpack -G DEB` in a build tree
# (scripts/check-deb.sh builds, checks and installs them for the test command):
#   libzoaichatclient1      runtime: the module, the host runtime, the push SDK plug-in
#   libzoaichatclient-dev   development: headers, CMake package, pkg-config files
#   zoai-chat               tools: the command-line client
#   zoai-refservice         refservice: the local reference service (when it is built)
# The library package is named after the module's soname. Dependencies on the system's libraries
# come from dpkg-shlibdeps; the packages of this build depend on each other's exact version.
# Configure a packaging tree as a distribution would: -DCMAKE_INSTALL_PREFIX=/usr and, for
# packages without a run path, -DCMAKE_INSTALL_RPATH= (see scripts/check-deb.sh).
set(ZOAI_PACKAGE_MAINTAINER "zoaichatclient maintainers <maintainers@zoaichatclient.invalid>"
    CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_PACKAGE_NAME zoaichatclient)
set(CPACK_PACKAGE_VENDOR "The zoaichatclient authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CONTACT "${ZOAI_PACKAGE_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZOAI_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# dpkg-shlibdeps runs in each package's staging folder; zoai-chat's own libraries are staged with
# the runtime package beside it. They are found there, and the dependency on that package comes
# from the components' dependencies, with the exact version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "../runtime${CMAKE_INSTALL_FULL_LIBDIR}")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(ZOAI_PACKAGE_COMPONENTS runtime development)
# Descriptions: the first line is the synopsis, the others are wrapped below 80 columns.
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "AI assistant client module for the office suite
The zoaichatclient module that the suite loads as an add-on: editors hand
it requests for the AI assistant service and receive the answers, often
streamed, through a callback on their own thread. This package holds the
module, its host runtime libzoaihost and the push SDK plug-in.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libzoaichatclient1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# Its libraries are in the loader's folders: the loader's cache is renewed through dpkg's trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)

set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "AI assistant client module - development files
Headers, CMake package and pkg-config files for programs that use the
zoaichatclient module: the client interface, and the host runtime's
application object, profile and service control.")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libzoaichatclient-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The CMake package and the headers need Qt's development files.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "qtbase5-dev")

if(ZOAI_BUILD_TOOLS)
  list(APPEND ZOAI_PACKAGE_COMPONENTS tools)
  set(CPACK_COMPONENT_TOOLS_DESCRIPTION "command-line client of the AI assistant service
zoai-chat asks the AI assistant service through the zoaichatclient module,
over the push connection or over HTTPS, and prints the answer as it
streams in.")
  set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zoai-chat)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
endif()
if(ZOAI_BUILD_REFSERVICE)
  list(APPEND ZOAI_PACKAGE_COMPONENTS refservice)
  set(CPACK_COMPONENT_REFSERVICE_DESCRIPTION "local reference service for zoaichatclient
zoai-refservice plays the AI assistant service on one machine: the push
gateway with its connector endpoint, the key service and the chat API,
answering from a small built-in assistant or from an OpenAI-compatible
model server.")
  set(CPACK_DEBIAN_REFSERVICE_PACKAGE_NAME zoai-refservice)
  set(CPACK_DEBIAN_REFSERVICE_PACKAGE_SECTION net)
endif()
set(CPACK_COMPONENTS_ALL ${ZOAI_PACKAGE_COMPONENTS})

# Each package carries its copyright file and changelog in share/doc/<package>/, as Debian's
# policy asks; the script adds them to the staged files.
# The changelog's date is the build's (SOURCE_DATE_EPOCH when it is set, for reproducible packages).
string(TIMESTAMP CPACK_ZOAI_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/ZoAiDebianDocs.cmake)

include(CPack)
