# marovent_add_crash_symbols(TARGET [STORE DIR])
# Makes the crashes of TARGET (an executable or a DLL) readable at a crash server:
#   - with GCC (MinGW): DWARF 4 debug information, a CodeView record that names
#     TARGET's PDB (-Wl,--build-id -Wl,--pdb=; a server finds the symbol file by
#     that name and the record's id), the DWARF split into <image>.debug beside the
#     image, which is stripped of it, and, where MaroventDumpSyms is found (the
#     cache variable MAROVENT_DUMP_SYMS, the host archive unpacked beside the
#     package, or on PATH), the Breakpad symbol file
#     <image name without extension>.sym beside the image after each build: the
#     file to upload to the server. GNU ld also writes a PDB of public names only
#     in the build folder; it is no symbol file: never ship or upload it. With
#     STORE DIR, the symbol file also goes into the symbol store DIR, at
#     <pdb name>/<id>/<name>.sym: the layout every crash server looks it up by.
#   - with MSVC: a full PDB (/Zi, /DEBUG), which Windows' dump writer names in
#     each dump; a server takes that PDB itself.
# The image names no .debug file (no .gnu_debuglink): Wine's dump writer would
# follow the link and read the DWARF of MinGW's start-up code, which it cannot.
set(_marovent_crash_symbols_dir ${CMAKE_CURRENT_LIST_DIR})
# The package's config names where its host archive unpacks; the project's own
# tree names the tool it built. A host program: never looked for below a cross
# build's target root.
find_program(MAROVENT_DUMP_SYMS MaroventDumpSyms HINTS ${_marovent_dump_syms_hints} NO_CMAKE_FIND_ROOT_PATH
             DOC "MaroventDumpSyms, which writes Breakpad symbol files")

function(marovent_add_crash_symbols target)
  cmake_parse_arguments(PARSE_ARGV 1 crash_symbols "" "STORE" "")
  if(MSVC)
    target_compile_options(${target} PRIVATE /Zi)
    target_link_options(${target} PRIVATE /DEBUG /OPT:REF /OPT:ICF)
    return()
  endif()
  target_compile_options(${target} PRIVATE -g -gdwarf-4)
  target_link_options(${target} PRIVATE -Wl,--build-id -Wl,--pdb=)
  set(image $<TARGET_FILE:${target}>)
  set(symbols "")
  if(MAROVENT_DUMP_SYMS)
    set(symbols COMMAND ${CMAKE_COMMAND} -DDUMP_SYMS=${MAROVENT_DUMP_SYMS} -DIMAGE=${image}
                        -DSYMBOLS=$<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.sym
                        -P ${_marovent_crash_symbols_dir}/MaroventWriteCrashSymbols.cmake)
    if(crash_symbols_STORE)
      get_filename_component(store ${crash_symbols_STORE} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
      list(APPEND symbols COMMAND ${MAROVENT_DUMP_SYMS} --store ${store} ${image} ${image}.debug)
    endif()
  else()
    message(STATUS "MaroventDumpSyms not found: ${target} gets no Breakpad symbol file")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${image} ${image}.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-debug ${image}
    ${symbols}
    VERBATIM)
endfunction()
