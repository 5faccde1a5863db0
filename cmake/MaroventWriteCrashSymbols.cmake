# cmake -DDUMP_SYMS=PATH -DIMAGE=PATH -DSYMBOLS=PATH -P MaroventWriteCrashSymbols.cmake
# Writes IMAGE's Breakpad symbol file (from IMAGE and IMAGE.debug) to SYMBOLS, whole
# or not at all: a failed run leaves no symbol file of an older build behind, and
# fails the build.
file(REMOVE ${SYMBOLS})
execute_process(COMMAND ${DUMP_SYMS} ${IMAGE} ${IMAGE}.debug
                OUTPUT_FILE ${SYMBOLS}.new RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${SYMBOLS}.new)
  message(FATAL_ERROR "MaroventDumpSyms could not write the symbol file of ${IMAGE}")
endif()
file(RENAME ${SYMBOLS}.new ${SYMBOLS})
