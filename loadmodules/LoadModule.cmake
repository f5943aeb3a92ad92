# plinta_add_load_module(<target> <sources...>)
#
# A test module: build*/bin/<target>.so (no "lib" prefix) for dlopen, with
# the shared skeleton, the resource table of ./resources, and only SetMessage,
# Start and Stop exported.
function(plinta_add_load_module target)
  set(_dir ${CMAKE_SOURCE_DIR}/loadmodules)
  add_library(${target} MODULE ${ARGN} ${_dir}/CLoadModule.cpp ${_dir}/CModuleRun.cpp)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${target}
    SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${_dir}/exports.map)
  # The version script also hides what the static platform library brings.
  target_link_options(${target} PRIVATE -Wl,--version-script=${_dir}/exports.map -Wl,--as-needed)
  target_link_libraries(${target} PRIVATE plinta_platform)
  plinta_add_resources(${target} ${CMAKE_CURRENT_SOURCE_DIR}/resources)
endfunction()
