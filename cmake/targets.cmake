# The options every target of ours is built with, in one INTERFACE target
# that each of them links: nothing is set for the whole directory, so
# GoogleTest and system code keep their own flags.
add_library(vaveza_options INTERFACE)
target_compile_options(vaveza_options INTERFACE -Wall -Wextra -Wshadow -Wpedantic -Wconversion)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # clang's -Wconversion also takes in the signedness of every conversion,
  # which g++ leaves to -Wsign-conversion for C++.
  target_compile_options(vaveza_options INTERFACE -Wno-sign-conversion)
endif()
if(VAVEZA_WERROR)
  target_compile_options(vaveza_options INTERFACE -Werror)
endif()
target_compile_definitions(vaveza_options INTERFACE VAVEZA_VERSION="${PROJECT_VERSION}")
if(WIN32)
  # Static programs: a self-extractor must run on a machine with nothing
  # installed, and wine needs no runtime libraries for the tests.
  target_link_options(vaveza_options INTERFACE -static)
endif()
if(VAVEZA_SANITIZE)
  target_compile_options(vaveza_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(vaveza_options INTERFACE -fsanitize=address,undefined)
endif()
if(VAVEZA_FUZZ)
  # Every unit is instrumented for coverage; only the fuzz targets link the
  # fuzzer's own main.
  target_compile_options(vaveza_options INTERFACE
    -g -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(vaveza_options INTERFACE -fsanitize=address,undefined)
endif()

# vaveza_add_library(<name> <source>... [LINKS <target>...])
# A static library of ours: our options, the source tree as include root,
# PUBLIC links to what lies below it. Sources are relative to the top folder.
function(vaveza_add_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LINKS")
  list(TRANSFORM arg_UNPARSED_ARGUMENTS PREPEND ${PROJECT_SOURCE_DIR}/)
  add_library(${name} STATIC ${arg_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE vaveza_options PUBLIC ${arg_LINKS})
endfunction()

# vaveza_add_layer(<name> <source>... LINKS <lower layer>...)
# One layer of the module: a library linked only to the layers below it
# (tools/check_layers.cmake holds the same order for includes). Each
# function in a section of its own, so that the module's link drops what it
# does not call and stays below its image end; on Linux its data too (on
# Windows the linker puts zero-filled data of its own sections in the file,
# a megabyte of the module's low memory among it). On Windows the static
# runtime makes the module large: built for size, with unused code dropped,
# it stays well below the 0x40000 the archive search allows.
function(vaveza_add_layer name)
  vaveza_add_library(${ARGV})
  # For the link check: vaveza_<layer> is <layer> of tools/check_layers.cmake.
  set_property(GLOBAL APPEND PROPERTY VAVEZA_LAYER_TARGETS ${name})
  target_compile_options(${name} PRIVATE -ffunction-sections)
  if(WIN32)
    target_compile_options(${name} PRIVATE -Os)
  else()
    target_compile_options(${name} PRIVATE -fdata-sections)
  endif()
endfunction()

# vaveza_add_executable(<name> <source>... [LINKS <target>...])
function(vaveza_add_executable name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LINKS")
  list(TRANSFORM arg_UNPARSED_ARGUMENTS PREPEND ${PROJECT_SOURCE_DIR}/)
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE vaveza_options ${arg_LINKS})
endfunction()

# The Linux module carries the little of the C++ runtime it uses
# (run/runtime.cpp, and what it takes of the static runtime) instead of
# loading libstdc++, whose dynamic linking was most of a run's start-up; so
# it is built without exceptions and unwind tables. The format library
# and each layer are compiled a second time for it (vaveza_module_copy);
# the tests link the layers as they are, with exceptions, because they catch
# the module's exit. Not on Windows, whose programs are static already, nor
# in sanitizer and fuzz builds.
if(NOT WIN32 AND NOT VAVEZA_SANITIZE AND NOT VAVEZA_FUZZ)
  set(VAVEZA_MODULE_OWN_RUNTIME ON)
else()
  set(VAVEZA_MODULE_OWN_RUNTIME OFF)
endif()
# The module is one thread: its local statics need no guard.
set(VAVEZA_MODULE_COMPILE_OPTIONS -fno-exceptions -fno-threadsafe-statics -fno-asynchronous-unwind-tables)

# vaveza_module_copy(<target>)
# <target>_module: the same sources, include folders and options as
# <target>, with the module's options; it links the module copies of what
# <target> links (each made before it, bottom up).
function(vaveza_module_copy target)
  set(copy ${target}_module)
  get_target_property(sources ${target} SOURCES)
  add_library(${copy} STATIC EXCLUDE_FROM_ALL ${sources})
  foreach(property INCLUDE_DIRECTORIES COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FEATURES
      INTERFACE_INCLUDE_DIRECTORIES)
    get_target_property(value ${target} ${property})
    if(value)
      set_property(TARGET ${copy} PROPERTY ${property} "${value}")
    endif()
  endforeach()
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(links ${target} ${property})
    set(mapped)
    foreach(link ${links})
      if(TARGET ${link}_module)
        list(APPEND mapped ${link}_module)
      elseif(link)
        list(APPEND mapped ${link})
      endif()
    endforeach()
    set_property(TARGET ${copy} PROPERTY ${property} "${mapped}")
  endforeach()
  target_compile_options(${copy} PRIVATE ${VAVEZA_MODULE_COMPILE_OPTIONS})
endfunction()
