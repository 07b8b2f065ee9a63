# Compiles Thrift IDL files at build time and adds the generated C++ to a target.
# The generated headers are reachable as <gen-cpp/NAME_types.h>.
function(zoai_thrift_generate target)
  set(outdir ${CMAKE_CURRENT_BINARY_DIR}/thrift_${target})
  set(gendir ${outdir}/gen-cpp)
  file(MAKE_DIRECTORY ${gendir})
  foreach(idl IN LISTS ARGN)
    get_filename_component(name ${idl} NAME_WE)
    set(outputs ${gendir}/${name}_types.h ${gendir}/${name}_types.cpp)
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${THRIFT_COMPILER} --gen cpp:no_skeleton,moveable_types -out ${gendir} ${idl}
      DEPENDS ${idl}
      COMMENT "Thrift: ${name}"
      VERBATIM)
    target_sources(${target} PRIVATE ${outputs})
    set_source_files_properties(${outputs} PROPERTIES SKIP_AUTOMOC ON GENERATED ON)
  endforeach()
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${outdir}>)
  target_link_libraries(${target} PUBLIC PkgConfig::THRIFT)
endfunction()
