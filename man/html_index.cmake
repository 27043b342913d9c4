# cmake -DOUT=index.html -DVERSION=x -DPAGES=a.3.md;b.7.md -P html_index.cmake
cmake_minimum_required(VERSION 3.25)
# The HTML reference's front page: every page with the summary of its NAME line.
set(items "")
list(SORT PAGES CASE INSENSITIVE)
foreach(src IN LISTS PAGES)
  get_filename_component(file ${src} NAME)
  string(REGEX REPLACE "\\.md$" "" page ${file})
  string(REGEX REPLACE "^(.*)\\.([0-9])$" "\\1(\\2)" title ${page})
  file(READ ${src} text)
  string(REGEX MATCH "# NAME\n\n([^\n]*)" m "${text}")
  string(REPLACE "&" "&amp;" line "${CMAKE_MATCH_1}")
  string(REPLACE "<" "&lt;" line "${line}")
  string(APPEND items "<li><a href=\"${page}.html\">${title}</a>: ${line}</li>\n")
endforeach()
file(WRITE ${OUT} "<!DOCTYPE html>
<html lang=\"en\"><head><meta charset=\"utf-8\"><title>KESH control library ${VERSION}: reference</title></head>
<body><h1>KESH control library ${VERSION}: reference</h1>
<p>The C interface of libVRLKESHCtrl, libvrlcommon, libPyxNthmi, libQENCommon and libvrlsimmisc, one page per function group; the same text as the manual pages.</p>
<ul>
${items}</ul></body></html>
")
