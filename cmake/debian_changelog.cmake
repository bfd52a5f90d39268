# Makes the Debian changelog of the package from CHANGELOG.md (its format is
# described at the top of that file): each section "## VERSION - YYYY-MM-DD"
# becomes an entry "PACKAGE (VERSION) unstable; urgency=medium" with its
# items as "  * " lines and MAINTAINER's trailer on that date, compressed as
# Debian wants it (gzip -9n).
#   cmake -DCHANGELOG=CHANGELOG.md -DPACKAGE=name -DVERSION=x.y.z
#         -DMAINTAINER="Name <address>" -DOUTPUT=changelog.gz -P debian_changelog.cmake
# Fails, naming CHANGELOG.md and the line, on a line it cannot place, and
# when the newest section is not VERSION.
foreach(var CHANGELOG PACKAGE VERSION MAINTAINER OUTPUT)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "debian_changelog.cmake: -D${var}=... is missing")
  endif()
endforeach()

file(STRINGS "${CHANGELOG}" lines)
set(debian "")
set(current "")
set(number 0)
set(newest "")
# Closes the entry of `current`, dated `date`.
macro(zpx_close_entry)
  if(current)
    execute_process(COMMAND date -u -R -d "${date}" OUTPUT_VARIABLE stamp
      OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${CHANGELOG}:${heading_line}: '${date}' is no date")
    endif()
    string(APPEND debian "\n -- ${MAINTAINER}  ${stamp}\n\n")
  endif()
endmacro()
foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  if(line MATCHES "^## ([0-9][^ ]*) - ([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])$")
    zpx_close_entry()
    set(current "${CMAKE_MATCH_1}")
    set(date "${CMAKE_MATCH_2}")
    set(heading_line ${number})
    if(newest STREQUAL "")
      set(newest "${current}")
    endif()
    string(APPEND debian "${PACKAGE} (${current}) unstable; urgency=medium\n\n")
  elseif(line MATCHES "^##")
    message(FATAL_ERROR "${CHANGELOG}:${number}: a release heading is '## VERSION - YYYY-MM-DD'")
  elseif(NOT current OR line STREQUAL "")
    # The preamble, and the blank lines between items.
  elseif(line MATCHES "^- (.+)$")
    string(APPEND debian "  * ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^  ([^ ].*)$")
    string(APPEND debian "    ${CMAKE_MATCH_1}\n")
  else()
    message(FATAL_ERROR "${CHANGELOG}:${number}: an entry starts with '- ' and continues "
                        "indented by two spaces: ${line}")
  endif()
  string(LENGTH "${line}" length)
  if(current AND length GREATER 76)
    message(FATAL_ERROR "${CHANGELOG}:${number}: longer than 76 characters")
  endif()
endforeach()
zpx_close_entry()
if(NOT newest STREQUAL VERSION)
  message(FATAL_ERROR "${CHANGELOG}: the newest release is '${newest}', the project's version is ${VERSION}")
endif()

get_filename_component(folder "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
string(REGEX REPLACE "\\.gz$" "" plain "${OUTPUT}")
string(STRIP "${debian}" debian)
file(WRITE "${plain}" "${debian}\n")
execute_process(COMMAND gzip -9 -n -c "${plain}" OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip -9n ${plain} failed")
endif()
