# Reads a library's public header and writes the list of its exports, so
# the loader's tables and the linker's version script come from the header
# alone and cannot disagree with it. Run in script mode:
#   cmake -DHEADER=... -DPREFIX=HALVEK -DLIBRARY=halvek
#         -DOUT_HEADER=... -DOUT_MAP=... -P GenerateExports.cmake
# An export is a function declaration that starts with PREFIX_API.
# OUT_HEADER gets QX_<PREFIX>_EXPORTS(X), one X(name) per export in header
# order; OUT_MAP a version script (node <PREFIX>_1) naming exactly those.

cmake_minimum_required(VERSION 3.25)

foreach(var HEADER PREFIX LIBRARY OUT_HEADER OUT_MAP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "GenerateExports: ${var} is not set")
  endif()
endforeach()

file(READ "${HEADER}" text)
# The list separator and bracket arguments would split or glue the text.
string(REPLACE ";" " @SEMICOLON@ " text "${text}")
string(REPLACE "[" "(" text "${text}")
string(REPLACE "]" ")" text "${text}")
# Comments and preprocessor lines (with their continuations) may mention
# the marker without declaring anything.
string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " text "${text}")
string(REGEX REPLACE "//[^\n]*" "" text "${text}")
string(REGEX REPLACE "\\\\\n" " " text "${text}")
string(REGEX REPLACE "(^|\n)[ \t]*#[^\n]*" "\n" text "${text}")

set(marker "${PREFIX}_API")
# Every use of the marker must be a function declaration: anything else
# would be exported without being listed.
string(REGEX MATCHALL "(^|[^A-Za-z0-9_])${marker}[^A-Za-z0-9_]" uses "${text}")
string(REGEX MATCHALL "(^|[^A-Za-z0-9_])${marker}[ \t\r\n][^@(]*[^A-Za-z0-9_@(]([A-Za-z_][A-Za-z0-9_]*)[ \t\r\n]*\\("
       declarations "${text}")
list(LENGTH uses useCount)
list(LENGTH declarations declarationCount)
if(NOT useCount EQUAL declarationCount)
  message(FATAL_ERROR "${HEADER}: ${marker} marks ${useCount} declarations, of which only "
                      "${declarationCount} are functions")
endif()

get_filename_component(headerName "${HEADER}" NAME)
set(names "")
foreach(declaration IN LISTS declarations)
  string(REGEX REPLACE ".*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)[ \t\r\n]*\\($" "\\1" name "${declaration}")
  if(name IN_LIST names)
    message(FATAL_ERROR "${HEADER}: ${name} is declared twice")
  endif()
  list(APPEND names "${name}")
endforeach()

string(CONCAT listText "#pragma once\n// Generated from ${headerName} at build time: lib${LIBRARY}.so's\n"
                     "// exports in header order. Edit the header, never this file.\n"
                     "#define QX_${PREFIX}_EXPORTS(X)")
string(CONCAT mapText "/* Generated from ${headerName}: only the header's functions are exported. */\n"
                      "${PREFIX}_1 {\n")
if(names)
  string(APPEND mapText "  global:\n")
endif()
foreach(name IN LISTS names)
  string(APPEND listText " \\\n  X(${name})")
  string(APPEND mapText "    ${name};\n")
endforeach()
string(APPEND listText "\n")
string(APPEND mapText "  local: *;\n};\n")

# Rewritten only when changed, so an edit elsewhere in the header does not
# rebuild every user of the list.
function(write_if_changed path content)
  set(old "")
  if(EXISTS "${path}")
    file(READ "${path}" old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE "${path}" "${content}")
  endif()
endfunction()
write_if_changed("${OUT_HEADER}" "${listText}")
write_if_changed("${OUT_MAP}" "${mapText}")
