# Runs one Qt Test program on the Windows platform and prints its log. Under
# wine, Qt Test's own output reaches neither standard output nor standard
# error, so the log goes through a file.
#   cmake -DPROGRAM=... -DLOG=... [-DEMULATOR=...] -P run_qtest.cmake
file(REMOVE "${LOG}")
execute_process(COMMAND ${EMULATOR} "${PROGRAM}" -platform windows -o "${LOG},txt" RESULT_VARIABLE rc)
if(EXISTS "${LOG}")
  file(READ "${LOG}" text)
  message("${text}")
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ended with ${rc}")
endif()
