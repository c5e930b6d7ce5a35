# The layers, and a check that nothing reaches up through them.
#
#   cmake -DSOURCE_DIR=<top> -P tools/check_layers.cmake
#     every #include "..." (and #include <...> of a file of ours) of every
#     source and header: the file it names must lie in the includer's own
#     layer or in one the includer may use.
#   cmake -DNM=<nm> -DARCHIVES=<layer>=<library>,... -P tools/check_layers.cmake
#     the built libraries: a symbol a layer's library needs and does not
#     define must not come from a layer it may not use (the link order is
#     one-way).
#
# Failures name the file and line (or the library and symbol), the layer of
# each side, and what that layer may use. Both run as unit tests.

cmake_minimum_required(VERSION 3.25)

# The table. A layer holds the folders (ending in /) and files listed under
# it; a path belongs to the layer with the longest entry that starts it.
# "uses" names the layers directly below; what those use is open to it too.
# To split a layer, give the new one its files and let the rest use it.
set(layers)
macro(layer name)
  cmake_parse_arguments(layer_arg "" "" "HOLDS;USES" ${ARGN})
  list(APPEND layers ${name})
  set(holds_${name} ${layer_arg_HOLDS})
  set(uses_${name} ${layer_arg_USES})
endmacro()

# The format library and its public header, under everything.
layer(format   HOLDS include/ libvaveza/)
# Windows text, long paths and messages (built on Windows only).
layer(win32    HOLDS win32/)
# The module, bottom to top: the hosts (the system under the DOS machine),
# the DOS machine; the services
# every part uses (console, options, the run record, the file-system layer);
# the archive; entry data and the decoder; extraction and the listing; the
# driver and the program entry.
layer(host     HOLDS platform/host platform/dos_errors.h USES format win32)
layer(platform HOLDS platform/ USES host)
layer(common   HOLDS common/   USES platform)
layer(archive  HOLDS archive/  USES common)
layer(decode   HOLDS decode/   USES archive)
layer(extract  HOLDS extract/  USES decode)
layer(listing  HOLDS listing/  USES decode)
layer(run      HOLDS run/      USES extract listing)
# The packer and the reader: over the format library only.
layer(pack     HOLDS pack/     USES format win32)
layer(unpack   HOLDS unpack/   USES format win32)
# Over the public library only: the web page's glue, the installed
# library's example.
layer(web      HOLDS web/      USES format)
layer(examples HOLDS examples/ USES format)
layer(bench    HOLDS bench/    USES pack)
# Tests and fuzz targets reach any part they drive.
layer(tests    HOLDS tests/ fuzz/ USES run pack unpack web examples bench)

# What each layer may use, itself and everything below it.
foreach(name ${layers})
  set(open ${name})
  set(todo ${uses_${name}})
  while(todo)
    list(POP_FRONT todo next)
    if(NOT next IN_LIST open)
      list(APPEND open ${next})
      list(APPEND todo ${uses_${next}})
    endif()
  endwhile()
  set(open_${name} ${open})
endforeach()

# The layer of a path relative to the top (empty when none holds it).
function(layer_of path out)
  set(best "")
  set(best_length 0)
  foreach(name ${layers})
    foreach(entry ${holds_${name}})
      string(LENGTH "${entry}" length)
      string(SUBSTRING "${path}" 0 ${length} start)
      if(start STREQUAL entry AND length GREATER best_length)
        set(best ${name})
        set(best_length ${length})
      endif()
    endforeach()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

function(may_use name)
  list(JOIN open_${name} ", " list)
  set(may "${list}" PARENT_SCOPE)
endfunction()

set(failures 0)

if(DEFINED ARCHIVES)
  # The link order: which layer defines each symbol of ours, then what each
  # library needs from which.
  string(REPLACE "," ";" archives "${ARCHIVES}")
  set(checked)
  foreach(pair ${archives})
    string(REGEX MATCH "^([^=]+)=(.*)$" _ "${pair}")
    set(name ${CMAKE_MATCH_1})
    set(library_${name} ${CMAKE_MATCH_2})
    if(NOT DEFINED holds_${name})
      message(FATAL_ERROR "${library_${name}}: layer ${name} is not in the table")
    endif()
    list(APPEND checked ${name})
    execute_process(COMMAND ${NM} -g -P ${library_${name}} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${NM} failed on ${library_${name}}")
    endif()
    string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
    set(needs_${name})
    foreach(line ${lines})
      # "name type [value size]"; archive members show as "library[member]:".
      if(line MATCHES "^([^ ]+) ([A-Za-z])( |$)")
        set(symbol ${CMAKE_MATCH_1})
        set(type ${CMAKE_MATCH_2})
        string(MAKE_C_IDENTIFIER "${symbol}" key)
        if(type STREQUAL "U")
          list(APPEND needs_${name} ${symbol})
        elseif(NOT type MATCHES "^[wv]$")
          list(APPEND defined_by_${key} ${name})
        endif()
      endif()
    endforeach()
  endforeach()
  foreach(name ${checked})
    list(REMOVE_DUPLICATES needs_${name})
    foreach(symbol ${needs_${name}})
      string(MAKE_C_IDENTIFIER "${symbol}" key)
      if(NOT DEFINED defined_by_${key} OR name IN_LIST defined_by_${key})
        continue()  # the system's, or its own
      endif()
      set(allowed FALSE)
      foreach(from ${defined_by_${key}})
        if(from IN_LIST open_${name})
          set(allowed TRUE)
        endif()
      endforeach()
      if(NOT allowed)
        list(JOIN defined_by_${key} ", " from)
        may_use(${name})
        message(SEND_ERROR "${library_${name}}: layer ${name} needs ${symbol}, defined in layer ${from}; "
          "${name} may use ${may}")
        math(EXPR failures "${failures} + 1")
      endif()
    endforeach()
  endforeach()
  list(LENGTH checked count)
  if(failures EQUAL 0)
    message(STATUS "links one-way through ${count} layer libraries")
  endif()
  return()
endif()

if(NOT DEFINED SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<top> -P check_layers.cmake, "
    "or -DNM=<nm> -DARCHIVES=<layer>=<library>,...")
endif()
cmake_path(ABSOLUTE_PATH SOURCE_DIR NORMALIZE)
string(REGEX REPLACE "/$" "" SOURCE_DIR "${SOURCE_DIR}")

# Every folder of the tree but hidden ones and build folders (build*, or
# any with a CMakeCache.txt).
file(GLOB tops RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
set(files)
foreach(top ${tops})
  if(IS_DIRECTORY ${SOURCE_DIR}/${top} AND NOT top MATCHES "^(\\.|build)"
     AND NOT EXISTS ${SOURCE_DIR}/${top}/CMakeCache.txt)
    file(GLOB_RECURSE found RELATIVE ${SOURCE_DIR}
      ${SOURCE_DIR}/${top}/*.cpp ${SOURCE_DIR}/${top}/*.h ${SOURCE_DIR}/${top}/*.inc)
    list(APPEND files ${found})
  endif()
endforeach()
list(SORT files)

# Where a quoted include is looked for: beside the includer, then the
# include roots the build gives (the top, the public header's, the tests').
set(roots ${SOURCE_DIR} ${SOURCE_DIR}/include ${SOURCE_DIR}/tests)

foreach(file ${files})
  layer_of(${file} own)
  if(own STREQUAL "")
    message(SEND_ERROR "${file}: in no layer; add its folder to the table in tools/check_layers.cmake")
    math(EXPR failures "${failures} + 1")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  if(NOT includes)
    continue()
  endif()
  get_filename_component(here ${SOURCE_DIR}/${file} DIRECTORY)
  foreach(line ${includes})
    if(NOT line MATCHES "include[ \t]*([\"<])([^\">]+)[\">]")
      continue()
    endif()
    set(name ${CMAKE_MATCH_2})
    set(target "")
    if(CMAKE_MATCH_1 STREQUAL "\"")
      set(where ${here} ${roots})
    elseif(name MATCHES "/")
      # <vaveza/vaveza.h>; a system header is found in none of these.
      set(where ${roots})
    else()
      continue()
    endif()
    foreach(dir ${where})
      if(EXISTS ${dir}/${name} AND NOT IS_DIRECTORY ${dir}/${name})
        cmake_path(SET target NORMALIZE ${dir}/${name})
        break()
      endif()
    endforeach()
    if(target STREQUAL "")
      if(CMAKE_MATCH_1 STREQUAL "\"")
        message(SEND_ERROR "${file}: includes \"${name}\", which is no file of the tree")
        math(EXPR failures "${failures} + 1")
      endif()
      continue()
    endif()
    file(RELATIVE_PATH target ${SOURCE_DIR} ${target})
    layer_of(${target} theirs)
    if(theirs STREQUAL "" OR theirs IN_LIST open_${own})
      continue()
    endif()
    # The line number, only for the message.
    file(READ ${SOURCE_DIR}/${file} text)
    string(FIND "${text}" "${line}" at)
    string(SUBSTRING "${text}" 0 ${at} before)
    string(REGEX MATCHALL "\n" breaks "${before}")
    list(LENGTH breaks number)
    math(EXPR number "${number} + 1")
    may_use(${own})
    message(SEND_ERROR "${file}:${number}: layer ${own} includes ${target} of layer ${theirs}; "
      "${own} may use ${may}")
    math(EXPR failures "${failures} + 1")
  endforeach()
endforeach()

list(LENGTH files count)
if(failures EQUAL 0)
  message(STATUS "${count} files: every include stays in its layer or goes down")
endif()
