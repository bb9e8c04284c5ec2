# Fails when a folder of the client includes a header of a folder above it.
# The folders in layer order, lowest first; a folder may include its own
# headers and those of any layer below it, never one above:
#   core → config → models, platform → theme, services → state
#   → pages, widgets → assistant → app
# Run as a test: cmake -DCLIENT_DIR=<client/> -P check_include_layers.cmake
if(NOT CLIENT_DIR)
  message(FATAL_ERROR "CLIENT_DIR is not set")
endif()

set(layer_core 0)
set(layer_config 1)
set(layer_models 2)
set(layer_platform 2)
set(layer_theme 3)
set(layer_services 3)
set(layer_state 4)
set(layer_pages 5)
set(layer_widgets 5)
set(layer_assistant 6)
set(layer_app 7)
set(folders core config models platform theme services state pages widgets assistant app)

set(violations "")
foreach(folder IN LISTS folders)
  file(GLOB_RECURSE sources RELATIVE "${CLIENT_DIR}" "${CLIENT_DIR}/${folder}/*.h" "${CLIENT_DIR}/${folder}/*.cpp")
  foreach(source IN LISTS sources)
    file(STRINGS "${CLIENT_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([a-z_]+)/.*$" "\\1" target "${line}")
      if(DEFINED layer_${target} AND layer_${target} GREATER layer_${folder})
        string(STRIP "${line}" line)
        string(APPEND violations "\n  ${source}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "headers included from a layer above:${violations}")
endif()
message(STATUS "every include points down")
