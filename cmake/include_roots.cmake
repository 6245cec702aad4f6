# Include roots: the build enforces the direction of the layers. Each folder of sim/ is one
# target, and that target's include root in the build tree holds one entry, a link to the folder
# itself (build/<preset>/include/<folder>/<folder>). A file reaches "<other>/x.hpp" only through
# the root of <other>'s target, so only when its own target links that target: PUBLIC where the
# folder's public headers include it, PRIVATE where only its sources do.

# trivane_include_root(TARGET FOLDER): TARGET's include root, holding sim/FOLDER as FOLDER/.
function(trivane_include_root target folder)
  set(root ${PROJECT_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/sim/${folder} ${root}/${folder} SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# trivane_publish(TARGET HEADER...): headers of folders TARGET links PRIVATE that its own public
# headers include (e.g. board/board.hpp includes devices/serial_framing.hpp), made visible to
# TARGET's users one by one, without the rest of their folders.
function(trivane_publish target)
  set(root ${PROJECT_BINARY_DIR}/include/published-by-${target})
  foreach(header IN LISTS ARGN)
    get_filename_component(dir ${root}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/sim/${header} ${root}/${header} SYMBOLIC)
  endforeach()
  target_include_directories(${target} INTERFACE ${root})
endfunction()
