# Checks the #include lines of a folder's files against the folders it may
# use; run by the build (see brantel_check_includes in CMakeLists.txt):
#
#   cmake -DFOLDER=scale -DALLOWED=scale,platform,base
#         -DFOLDERS=base,platform,... -DFILES=<list file> -DSTAMP=<file>
#         -DTESTS=FALSE -P check_includes.cmake
#
# A file may include "x/..." (or <x/...>) only when x is in ALLOWED or is
# no folder of src/ (a third-party header), and may not climb out of its
# folder with "../". Unless TESTS is true, it may not include the headers
# only tests use (*_fakes.h). On success writes STAMP;
# otherwise names every offending line and fails.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" allowed "${ALLOWED}")
string(REPLACE "," ";" folders "${FOLDERS}")
file(READ "${FILES}" files)
set(faults)
foreach(path IN LISTS files)
  # One list element a line, each behind a ":" so that empty lines count;
  # the characters that would split or join list elements are masked.
  file(READ "${path}" text)
  foreach(c "[" "]" ";")
    string(REPLACE "${c}" "_" text "${text}")
  endforeach()
  string(REPLACE "\n" ";:" lines ":${text}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(NOT line MATCHES "^:[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">]")
      continue()
    endif()
    set(header "${CMAKE_MATCH_1}")
    if(header MATCHES "(^|/)\\.\\./")
      list(APPEND faults "${path}:${number}: ${header} leaves the folder")
    elseif(NOT TESTS AND header MATCHES "_fakes\\.h$")
      list(APPEND faults "${path}:${number}: ${header} is for tests only")
    elseif(header MATCHES "^([^/]+)/")
      set(top "${CMAKE_MATCH_1}")
      if(top IN_LIST folders AND NOT top IN_LIST allowed)
        list(APPEND faults
             "${path}:${number}: src/${FOLDER} may not include ${header} (it may use: ${ALLOWED})")
      endif()
    endif()
  endforeach()
endforeach()
if(faults)
  list(JOIN faults "\n" text)
  message("${text}")
  message(FATAL_ERROR "src/${FOLDER}: includes across the layers")
endif()
file(TOUCH "${STAMP}")
