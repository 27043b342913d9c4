# cmake -DDEF=VRLKESHCtrl_codes.def -DTEMPLATE=page.md.in -DOUT=page.md -DVERSION=x -P codes_page.cmake
cmake_minimum_required(VERSION 3.25)
# Writes the result-code table as a definition list into the page template
# (at @VRL_CODES_TABLE@), in the table's own order.
file(STRINGS ${DEF} lines REGEX "^VRL_RESULT_CODE\\(")
set(VRL_CODES_TABLE "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^VRL_RESULT_CODE\\(([A-Z0-9_]+), *0x([0-9a-fA-F]+)u?, *\"(.*)\"\\)$")
    message(FATAL_ERROR "codes_page: cannot read: ${line}")
  endif()
  set(name ${CMAKE_MATCH_1})
  string(TOLOWER ${CMAKE_MATCH_2} value)
  set(meaning "${CMAKE_MATCH_3}")
  string(APPEND VRL_CODES_TABLE "**${name}** (0x${value})\n:   ${meaning}.\n\n")
endforeach()
configure_file(${TEMPLATE} ${OUT} @ONLY)
