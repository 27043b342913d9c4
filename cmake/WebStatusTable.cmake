# cmake -DDEF=include/VRLKESHCtrl_status.def -DOUT=statuses.js -P WebStatusTable.cmake
# Writes the management statuses and simplified states of the one status table
# as a script for the web view, so the page names them as keshctl does.
file(STRINGS "${DEF}" lines REGEX "^VRL_MNG_(STATUS|STATE)\\(")
set(statuses "")
set(states "")
foreach(line IN LISTS lines)
  if(line MATCHES "^VRL_MNG_STATUS\\( *([0-9]+), *\"([^\"]*)\", *\"([^\"]*)\", *([0-9]+)\\)")
    string(APPEND statuses "  { value: ${CMAKE_MATCH_1}, constant: \"${CMAKE_MATCH_2}\", "
           "words: \"${CMAKE_MATCH_3}\", state: ${CMAKE_MATCH_4} },\n")
  elseif(line MATCHES "^VRL_MNG_STATE\\( *([0-9]+), *\"([^\"]*)\"\\)")
    string(APPEND states "  ${CMAKE_MATCH_1}: \"${CMAKE_MATCH_2}\",\n")
  else()
    message(FATAL_ERROR "${DEF}: a line the web view cannot read: ${line}")
  endif()
endforeach()
if(statuses STREQUAL "")
  message(FATAL_ERROR "${DEF}: no management status found")
endif()
set(body "// Generated from include/VRLKESHCtrl_status.def by cmake/WebStatusTable.cmake; do not edit.
'use strict';
const MNG_STATUSES = Object.freeze([
${statuses}]);
const MNG_STATES = Object.freeze({
${states}});
")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
