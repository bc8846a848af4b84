# Fails while R/settings_table.R differs from what the settings table gives.
execute_process(COMMAND ${GENERATOR} OUTPUT_VARIABLE generated RESULT_VARIABLE status)
file(READ ${COMMITTED} committed)
if(NOT status EQUAL 0 OR NOT generated STREQUAL committed)
  message(FATAL_ERROR "R/settings_table.R is out of date with src/corpus/settings.h: run make settings")
endif()
