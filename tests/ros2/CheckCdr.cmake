# Runs check_cdr.mjs (copied beside the installed readers, where node finds their packages) on the first
# message the playback test's subscriber received.
configure_file(${SCRIPT} ${READERS}/check_cdr.mjs COPYONLY)
file(STRINGS ${WORK}/received/messages.txt lines LIMIT_COUNT 1)
execute_process(COMMAND ${NODE} ${READERS}/check_cdr.mjs ${WORK}/received/first.cdr ${WORK}/received/0000.bin
    "${lines}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "check_cdr.mjs failed (${result})")
endif()
