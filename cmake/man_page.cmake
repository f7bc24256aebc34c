# Writes OUT/PAGE.1.gz with help2man from the --help of pallun (PAGE pallun)
# or of its subcommand (pallun-serve: `pallun serve --help`), adding the
# sections of INCLUDE. Run by the build (cmake/Packaging.cmake).
# help2man runs one program and names the page after it: a small script in a
# folder of its own runs `pallun` (found on PATH, so that the usage lines say
# "pallun", not the build's path) with the subcommand.
get_filename_component(bindir ${PALLUN} DIRECTORY)
set(sub "")
set(name "the PallunUP upload component on Linux")
if(PAGE STREQUAL "pallun-serve")
  set(sub serve)
  set(name "the PallunUP upload web host")
elseif(PAGE STREQUAL "pallun-page")
  set(sub page)
  set(name "run upload page steps on one request body")
endif()
set(program ${OUT}/bin/${PAGE})
file(WRITE ${program} "#!/bin/sh\nPATH='${bindir}':\"$PATH\"\nexport PATH\nexec pallun ${sub} \"$@\"\n")
file(CHMOD ${program} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
  WORLD_EXECUTE)
set(ENV{LC_ALL} C.UTF-8)
execute_process(
  COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1 --name=${name}
    --version-string=${VERSION} --include=${INCLUDE} --output=${OUT}/${PAGE}.1 ${program}
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "help2man failed for ${PAGE}")
endif()
file(REMOVE ${OUT}/${PAGE}.1.gz)
execute_process(COMMAND gzip -9n ${OUT}/${PAGE}.1 RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip failed for ${PAGE}")
endif()
