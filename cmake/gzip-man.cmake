# Run by CPack after it has staged the files to package: gzips every man page and the changelog
# there, at the highest level and without a name or time stamp, as Debian packages carry them.
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(FILTER pages INCLUDE REGEX "/man/man[1-9]/[^/]+\\.[1-9]$|/doc/[^/]+/changelog$")
foreach(page IN LISTS pages)
  execute_process(COMMAND ${CPACK_SECTRAIL_GZIP} -9nf ${page} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${page} (status ${status})")
  endif()
endforeach()
