# Writes OUT with the source identifier "YYYY-MM-DD HH:MM:SS <40 hex digits>": the date and
# hash of the checked-out commit, or the current date and a hash of the sources outside a
# checkout (or with uncommitted changes).
execute_process(COMMAND git -C ${SRC} log -1 --format=%cd%x20%H --date=format-local:%Y-%m-%d\ %H:%M:%S
                OUTPUT_VARIABLE id OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc
                ERROR_QUIET)
string(LENGTH "${id}" len)
if(NOT rc EQUAL 0 OR NOT len EQUAL 60)
  file(GLOB_RECURSE files ${SRC}/src/*.h ${SRC}/src/*.cpp)
  list(SORT files)
  set(all "")
  foreach(f ${files})
    file(SHA1 ${f} h)
    string(APPEND all "${h}")
  endforeach()
  string(SHA1 hash "${all}")
  string(TIMESTAMP now "%Y-%m-%d %H:%M:%S" UTC)
  set(id "${now} ${hash}")
endif()
set(text "#ifndef OSTREL3_SOURCEID_H\n#define OSTREL3_SOURCEID_H\n#define OSTREL_SOURCE_ID \"${id}\"\n#endif\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
# Outside a checkout the date is the time of the first build of these sources: keep the
# existing file while the hash is unchanged.
if(DEFINED hash AND old MATCHES "${hash}")
  return()
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
