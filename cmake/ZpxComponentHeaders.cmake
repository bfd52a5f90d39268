# zpx_component_headers(<target>)
#   Lets the users of <target> include the headers of the calling folder as
#   "<folder>/<header>.h" (e.g. "diagnostics/trace.h") without putting the
#   source tree's top folder on their include path: that would also let the
#   module include "platform/..." and "sim/..." headers. Each header gets a
#   one-line forwarding header in <build>/include/<folder>/; the list follows
#   the folder's headers at every build.

include_guard(GLOBAL)

function(zpx_component_headers target)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(root ${PROJECT_BINARY_DIR}/include)
  file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  file(GLOB stale LIST_DIRECTORIES false RELATIVE ${root}/${folder} ${root}/${folder}/*.h)
  foreach(header IN LISTS stale)
    if(NOT header IN_LIST headers)
      file(REMOVE ${root}/${folder}/${header})
    endif()
  endforeach()
  foreach(header IN LISTS headers)
    file(CONFIGURE OUTPUT ${root}/${folder}/${header}
         CONTENT "// Forwards to the source tree (zpx_component_headers).\n#include \"${CMAKE_CURRENT_SOURCE_DIR}/${header}\"\n")
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${root}>)
  else()
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
  endif()
endfunction()
