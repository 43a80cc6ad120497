# Runs one Qt Test program on the Windows platform and prints its log. Under
# wine, Qt Test's own output reaches neither standard output nor standard
# error, so the log goes through a file.
# PLATFORM is the Qt platform of a GUI test; a test without a window (a
# QCoreApplication, which takes no -platform) is run without one.
#   cmake -DPROGRAM=... -DLOG=... [-DPLATFORM=windows] [-DEMULATOR=...] -P run_qtest.cmake
file(REMOVE "${LOG}")
if(PLATFORM)
  set(platform_args -platform "${PLATFORM}")
endif()
execute_process(COMMAND ${EMULATOR} "${PROGRAM}" ${platform_args} -o "${LOG},txt" RESULT_VARIABLE rc)
if(EXISTS "${LOG}")
  file(READ "${LOG}" text)
  message("${text}")
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ended with ${rc}")
endif()
