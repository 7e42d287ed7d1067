# Which sources make which extension module, written once: CMakeLists.txt includes this file to
# build them, and tools/check-glue and the tests run it as a script to read the same list:
#   cmake -P cmake/modules.cmake
# prints one line per module: its import name, its root and its sources, separated by tabs, the
# paths relative to the top of the tree, e.g.
#   valtrix.nimbra.utils.webclient  src/valtrix/nimbra/utils/webclient  src/.../client.cpp  ...
#
# A module is a source file under src/, or a folder one of whose files holds the module entry named
# for the folder, NIMBRA_MODULE(<folder name>, m); its path under src/ is its import name. A folder
# module's files and private headers serve that module only. A header beside single-file modules is
# the code of each that includes it by its quoted name (#include "shell_text.hpp").
# Run as a script it sets its own policies; included, it keeps the project's.
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.18...3.31)
endif()

# _nimbra_local_headers(<source> <out>): the headers of <source>'s folder that it includes, directly
# or through one another.
function(_nimbra_local_headers source out)
  get_filename_component(dir "${source}" DIRECTORY)
  set(include_line "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
  set(found "")
  set(todo "${source}")
  while(todo)
    list(POP_FRONT todo file)
    file(STRINGS "${file}" lines REGEX "${include_line}")
    foreach(line IN LISTS lines)
      string(REGEX MATCH "${include_line}" _ "${line}")
      get_filename_component(header "${CMAKE_MATCH_1}" ABSOLUTE BASE_DIR "${dir}")
      get_filename_component(header_dir "${header}" DIRECTORY)
      if(header_dir STREQUAL dir AND EXISTS "${header}" AND NOT header IN_LIST found)
        list(APPEND found "${header}")
        list(APPEND todo "${header}")
      endif()
    endforeach()
  endwhile()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# nimbra_modules(<top> <var>): <var> is set to the import names of the modules under <top>/src,
# sorted, and for each name N, <var>_ROOT_<N> to its root (the source without .cpp, or the folder)
# and <var>_SOURCES_<N> to its sources (.cpp and .hpp), absolute and sorted.
function(nimbra_modules top var)
  # A build reconfigures when a source is added or removed; a script has no build to tell.
  if(CMAKE_SCRIPT_MODE_FILE)
    set(depends "")
  else()
    set(depends CONFIGURE_DEPENDS)
  endif()
  file(GLOB_RECURSE sources ${depends} "${top}/src/*.cpp")
  list(SORT sources)

  set(module_dirs "")
  foreach(source IN LISTS sources)
    get_filename_component(dir "${source}" DIRECTORY)
    get_filename_component(folder "${dir}" NAME)
    file(STRINGS "${source}" entry REGEX "^NIMBRA_MODULE\\(${folder},")
    if(entry)
      list(APPEND module_dirs "${dir}")
    endif()
  endforeach()

  set(names "")
  foreach(source IN LISTS sources)
    get_filename_component(dir "${source}" DIRECTORY)
    if(dir IN_LIST module_dirs)
      set(root "${dir}")
      file(GLOB module_sources ${depends} "${dir}/*.cpp" "${dir}/*.hpp")
    else()
      string(REGEX REPLACE "\\.cpp$" "" root "${source}")
      _nimbra_local_headers("${source}" headers)
      set(module_sources "${source}" ${headers})
    endif()
    file(RELATIVE_PATH rel "${top}/src" "${root}")
    string(REPLACE "/" "." name "${rel}")
    if(NOT name IN_LIST names)
      list(APPEND names "${name}")
      list(SORT module_sources)
      set(${var}_ROOT_${name} "${root}" PARENT_SCOPE)
      set(${var}_SOURCES_${name} "${module_sources}" PARENT_SCOPE)
    endif()
  endforeach()
  list(SORT names)
  set(${var} "${names}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  get_filename_component(top "${CMAKE_CURRENT_LIST_DIR}" DIRECTORY)
  nimbra_modules("${top}" modules)
  set(out "")
  foreach(name IN LISTS modules)
    file(RELATIVE_PATH root "${top}" "${modules_ROOT_${name}}")
    string(APPEND out "${name}\t${root}")
    foreach(source IN LISTS modules_SOURCES_${name})
      file(RELATIVE_PATH rel "${top}" "${source}")
      string(APPEND out "\t${rel}")
    endforeach()
    string(APPEND out "\n")
  endforeach()
  # message() writes to stderr; the list goes to stdout for the reader.
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo_append "${out}")
endif()
