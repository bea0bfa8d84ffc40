# Which folders of the source tree need which system library, and what a
# build without that library puts in their place. Each library's sources are
# globbed whole; updater_leave_out() then drops the folders of every library
# that is switched off (and the stand-in folders of those switched on).
#
#   ICU     lib/core/unicode/      (without it: lib/core/unicode_none/, whose
#                                    case helpers fail as conversion failures)
#   json-c  lib/system/services/    (without it: lib/system/services_none/,
#                                    for whatever in the updater calls them)
#   zlib    the cksum stand-in in tools/ and the tests that compare with it;
#           the CRC-32 of saved partitions (updater/common/crc32.cpp) takes
#           zlib's (without it: its own tables, slower natively and on the
#           target)
find_package(PkgConfig REQUIRED)

# Stops the configure step for a system library that is not found, saying
# what to do: the target build's toolchain file names the script that builds
# the target's libraries (UPDATER_DEPS_HINT), else scripts/deps.sh installs it.
function(updater_missing library option)
  if(UPDATER_DEPS_HINT)
    set(how "${UPDATER_DEPS_HINT}")
  else()
    set(how "scripts/deps.sh installs it")
  endif()
  message(FATAL_ERROR "${library} not found: ${how}; or configure with -D${option}=OFF to build without it")
endfunction()

set(UPDATER_CORE_LIBS)
set(UPDATER_SYSTEM_LIBS)
set(UPDATER_LEFT_OUT)

if(UPDATER_WITH_ICU)
  pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
  list(APPEND UPDATER_CORE_LIBS PkgConfig::ICU)
  list(APPEND UPDATER_LEFT_OUT lib/core/unicode_none/)
else()
  list(APPEND UPDATER_LEFT_OUT lib/core/unicode/)
endif()

if(UPDATER_WITH_JSONC)
  pkg_check_modules(JSONC IMPORTED_TARGET json-c)
  if(NOT JSONC_FOUND)
    updater_missing(json-c UPDATER_WITH_JSONC)
  endif()
  list(APPEND UPDATER_SYSTEM_LIBS PkgConfig::JSONC)
  list(APPEND UPDATER_LEFT_OUT lib/system/services_none/)
else()
  list(APPEND UPDATER_LEFT_OUT lib/system/services/)
endif()

if(UPDATER_WITH_ZLIB)
  find_package(ZLIB)
  if(NOT ZLIB_FOUND)
    updater_missing(zlib UPDATER_WITH_ZLIB)
  endif()
endif()

# Removes from the source list in `var` every file under a folder that this
# build leaves out.
function(updater_leave_out var)
  set(sources ${${var}})
  foreach(folder ${UPDATER_LEFT_OUT})
    list(FILTER sources EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/${folder}")
  endforeach()
  set(${var} ${sources} PARENT_SCOPE)
endfunction()
