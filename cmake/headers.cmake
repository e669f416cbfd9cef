# A layer sees another layer's headers only when it links that layer's target.
#
# Each target gets an include root of its own in the build tree that holds
# links to its headers under the paths the sources name them by
# ("server/routes.h"), so the source tree itself is never an include path:
# a target that does not link `server` finds no "server/routes.h".
#
#   vt_headers(<target> [PUBLIC <header>...] [PRIVATE <header>...])
#
# PUBLIC headers are seen by the target and whatever links it (INTERFACE for a
# header-only target); PRIVATE ones by the target's own sources only. Paths
# are relative to the current source folder or absolute.
function(vt_headers target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PUBLIC;PRIVATE")
  get_target_property(type ${target} TYPE)
  foreach(scope PUBLIC PRIVATE)
    if(NOT arg_${scope})
      continue()
    endif()
    set(root ${PROJECT_BINARY_DIR}/include/${target})
    if(scope STREQUAL PRIVATE)
      string(APPEND root "-private")
    endif()
    # Built afresh, so that a header that moved to another layer or was
    # deleted leaves no link behind.
    file(REMOVE_RECURSE ${root})
    foreach(header ${arg_${scope}})
      get_filename_component(header ${header} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${header})
      get_filename_component(folder ${root}/${name} DIRECTORY)
      file(MAKE_DIRECTORY ${folder})
      file(CREATE_LINK ${header} ${root}/${name} SYMBOLIC)
    endforeach()
    set(visibility ${scope})
    if(type STREQUAL INTERFACE_LIBRARY)
      set(visibility INTERFACE)
    endif()
    target_include_directories(${target} ${visibility} ${root})
  endforeach()
endfunction()

# The headers directly in `folder` (relative to the current source folder)
# whose names are not in the remaining arguments, into `out`. New headers are
# picked up at the next build.
function(vt_glob_headers out folder)
  file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.h)
  foreach(name ${ARGN})
    list(REMOVE_ITEM found ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/${name})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
