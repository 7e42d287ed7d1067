# Turn a name-list data file into a C++ header (run with cmake -P).
#   cmake -DIN=<file.lists> -DOUT=<header.hpp> -P gen_lists.cmake
#
# The data file holds [LIST_NAME] headings, each followed by one name per line; blank lines and
# lines starting with '#' are skipped. Names may hold letters, digits and '_' only, so they are
# written into C++ literals as they are. The header defines, in namespace nimbra::lists, one
# array per list and kLists, every list in file order:
#   struct NamedList { const char* name; const char* const* items; std::size_t size; };
cmake_minimum_required(VERSION 3.18)

file(STRINGS "${IN}" lines ENCODING UTF-8)
set(body "")
set(table "")
set(current "")
set(items "")
set(count 0)
set(seen_lists "")

macro(close_list)
  if(NOT current STREQUAL "")
    if(count EQUAL 0)
      message(FATAL_ERROR "${IN}: list ${current} is empty")
    endif()
    string(APPEND body "inline constexpr const char* ${current}[] = {${items}\n};\n\n")
    string(APPEND table "    {\"${current}\", ${current}, ${count}},\n")
  endif()
endmacro()

set(lineno 0)
foreach(line IN LISTS lines)
  math(EXPR lineno "${lineno} + 1")
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  if(line MATCHES "^\\[([A-Za-z_][A-Za-z0-9_]*)\\]$")
    close_list()
    set(current "${CMAKE_MATCH_1}")
    if(current IN_LIST seen_lists)
      message(FATAL_ERROR "${IN}:${lineno}: list ${current} given twice")
    endif()
    list(APPEND seen_lists "${current}")
    set(items "")
    set(count 0)
  elseif(line MATCHES "^[A-Za-z0-9_]+$")
    if(current STREQUAL "")
      message(FATAL_ERROR "${IN}:${lineno}: name before the first [LIST_NAME] heading")
    endif()
    string(APPEND items "\n    \"${line}\",")
    math(EXPR count "${count} + 1")
  else()
    message(FATAL_ERROR "${IN}:${lineno}: not a name or a heading: '${line}'")
  endif()
endforeach()
close_list()

get_filename_component(in_name "${IN}" NAME)
set(text "// Generated from ${in_name} by cmake/gen_lists.cmake; edit the data file, not this header.\n")
string(APPEND text "#pragma once\n\n#include <cstddef>\n\nnamespace nimbra::lists {\n\n")
string(APPEND text "${body}")
string(APPEND text "struct NamedList {\n  const char* name;\n  const char* const* items;\n  std::size_t size;\n};\n\n")
string(APPEND text "inline constexpr NamedList kLists[] = {\n${table}};\n\n}  // namespace nimbra::lists\n")
file(WRITE "${OUT}" "${text}")
