# Resource table of a program or module.
#
#   plinta_add_resources(<target> <dir>)
#
# Every file "<id>.<anything>" in <dir> (for example 1026.json) becomes a
# raw-data resource (type 10) with that numeric id; the file "version.json"
# becomes the version block (type 16, id 1). The files are compiled into the
# target's own ELF section "plinta_res", so the running process reads them in
# place (platform/ResourceSection.h) and any other program reads them from the
# file with libelf, without running it.
#
# The version block is a JSON object:
#   { "Translation": [[1042, 1200]],
#     "StringFileInfo": { "041204B0": { "FileVersion": "0.2.0.4", ... } } }
# (language and code page of each translation entry; the string tables are
# keyed "%04X%04X" by language and code page, as the lookup expects).
#
# Section layout (all integers little-endian 32-bit):
#   "PRES", format version 1, entry count, 0,
#   then per entry: type, id, offset from the section start, size,
#   then the data, each block 8-byte aligned.
function(plinta_add_resources target dir)
  file(GLOB _files CONFIGURE_DEPENDS "${dir}/*")
  list(SORT _files)
  set(_entries "")
  set(_data "")
  set(_count 0)
  foreach(_f IN LISTS _files)
    get_filename_component(_name "${_f}" NAME)
    if(_name STREQUAL "version.json")
      set(_type 16)
      set(_id 1)
    elseif(_name MATCHES "^([0-9]+)\\.")
      set(_type 10)
      set(_id ${CMAKE_MATCH_1})
    else()
      continue()
    endif()
    string(APPEND _entries "    .long ${_type}, ${_id}, .Ld${_count} - .Lbegin, .Le${_count} - .Ld${_count}\n")
    string(APPEND _data "    .balign 8\n.Ld${_count}:\n    .incbin \"${_f}\"\n.Le${_count}:\n")
    math(EXPR _count "${_count} + 1")
  endforeach()
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.S")
  file(CONFIGURE OUTPUT "${_out}" CONTENT
"/* generated from ${dir}; do not edit */
    .section plinta_res,\"a\",@progbits
    .balign 8
.Lbegin:
    .ascii \"PRES\"
    .long 1, ${_count}, 0
${_entries}${_data}
    .section .note.GNU-stack,\"\",@progbits
" @ONLY)
  set_source_files_properties("${_out}" PROPERTIES OBJECT_DEPENDS "${_files}")
  target_sources(${target} PRIVATE "${_out}")
endfunction()
