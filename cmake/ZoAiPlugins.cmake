# Plug-ins are loaded only from a tree that nobody but their owner may write to (host/zolibraries,
# ZoPluginTrust): the plug-in root, every folder below it down to the library, and the library.
# A build under a umask such as 002 makes those group-writable, so after each link the build takes
# group and other write permission away again.
#   zoai_trusted_plugin(<target> <plug-in root>)
function(zoai_trusted_plugin target root)
  get_target_property(dir ${target} LIBRARY_OUTPUT_DIRECTORY)
  file(RELATIVE_PATH rel "${root}" "${dir}")
  if(rel MATCHES "^\\.\\.")
    message(FATAL_ERROR "${target} is built outside its plug-in root ${root}")
  endif()
  set(paths "${root}")
  set(current "${root}")
  if(rel)
    string(REPLACE "/" ";" parts "${rel}")
    foreach(part IN LISTS parts)
      set(current "${current}/${part}")
      list(APPEND paths "${current}")
    endforeach()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND chmod go-w ${paths} $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
