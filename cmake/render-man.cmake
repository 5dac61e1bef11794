# Renders the man page PAGE as plain ASCII text, unhyphenated, into TEXT with GROFF, for readers
# without man; a groff warning fails the build.
execute_process(COMMAND ${GROFF} -man -Tascii -P-cbou -rHY=0 -ww ${PAGE}
                OUTPUT_FILE ${TEXT} ERROR_VARIABLE warnings RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  file(REMOVE ${TEXT})
  message(FATAL_ERROR "groff could not render ${PAGE} (status ${status}): ${warnings}")
endif()
