# Run by CPack after it has staged the files to package: gzips every man page and the changelog
# there, at the highest level and without a name or time stamp, as Debian packages carry them.
# A symbolic link to a page becomes a link of the gzipped name to the gzipped page.
file(GLOB_RECURSE pages LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(FILTER pages INCLUDE REGEX "/man/man[1-9]/[^/]+\\.[1-9]$|/doc/[^/]+/changelog$")
foreach(page IN LISTS pages)
  if(IS_SYMLINK ${page})
    file(READ_SYMLINK ${page} target)
    file(REMOVE ${page})
    file(CREATE_LINK ${target}.gz ${page}.gz SYMBOLIC)
    continue()
  endif()
  execute_process(COMMAND ${CPACK_SECTRAIL_GZIP} -9nf ${page} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${page} (status ${status})")
  endif()
endforeach()
