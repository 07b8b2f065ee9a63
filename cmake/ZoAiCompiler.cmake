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

# Implicit conversions that change a value (-Wconversion) or a sign (-Wsign-conversion) are
# diagnosed everywhere in the product: the library, the host runtime, the push SDK plug-in and the
# tools. Test, benchmark and fuzz code (ZOAI_TEST_CODE, set by their folders) keeps -Wconversion,
# because a narrowed length or byte there silently makes a fixture or a figure wrong, but not
# -Wsign-conversion: there it flags little else than int loop counters used as container indices,
# and the casts it would ask for only make the checks harder to read. clang's -Wconversion
# includes -Wsign-conversion, so it is switched off explicitly.
function(zoai_target_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor
                         -Woverloaded-virtual -Wconversion)
  if(ZOAI_TEST_CODE)
    target_compile_options(${target} PRIVATE -Wno-sign-conversion)
  else()
    target_compile_options(${target} PRIVATE -Wsign-conversion)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wshadow=local)
  endif()
  if(ZOAI_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
