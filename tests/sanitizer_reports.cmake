# The sanitizer build's report directory (see tests/CMakeLists.txt):
#   cmake -DREPORT_DIR=DIR -DCLEAR=ON -P sanitizer_reports.cmake   empties it before the tests
#   cmake -DREPORT_DIR=DIR -P sanitizer_reports.cmake              fails, printing each report, when there is any
if(CLEAR)
  file(REMOVE_RECURSE ${REPORT_DIR})
  file(MAKE_DIRECTORY ${REPORT_DIR})
  return()
endif()
file(GLOB reports ${REPORT_DIR}/*)
if(NOT reports)
  message(STATUS "no sanitizer reports in ${REPORT_DIR}")
  return()
endif()
foreach(report ${reports})
  file(READ ${report} text)
  message("${report}:\n${text}")
endforeach()
list(LENGTH reports count)
message(FATAL_ERROR "${count} sanitizer report(s) in ${REPORT_DIR}")
