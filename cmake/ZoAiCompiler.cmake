# Compiler settings shared by every target of the project.
option(ZOAI_WERROR "Treat warnings as errors" OFF)
set(ZOAI_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined")

if(ZOAI_SANITIZE)
  add_compile_options(-fsanitize=${ZOAI_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${ZOAI_SANITIZE})
  # GCC warns at every std::atomic_thread_fence, which ThreadSanitizer does not model. Our code
  # has none; Crypto++'s singletons and Boost.Asio (the reference service) have them in headers.
  if(ZOAI_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
endif()

function(zoai_target_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor
                         -Woverloaded-virtual)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wshadow=local)
  endif()
  if(ZOAI_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
