# brelvo_export_own_symbols(<program>): the program's own functions go into its dynamic symbol
# table, where backtrace_symbols() finds the names of a crash report's frames, and nothing else.
# Exporting every symbol (ENABLE_EXPORTS, or the --export-dynamic that WebKit's pkg-config file
# adds) lets WebKit's and the C++ library's calls of inline template code bind to the program's
# copies, which the sanitizers instrument and which then check WebKit's objects against type
# information those never had.
set(BRELVO_OWN_SYMBOLS_MAP "${CMAKE_CURRENT_LIST_DIR}/own-symbols.map")
function(brelvo_export_own_symbols target)
  target_link_options(${target} PRIVATE "LINKER:--export-dynamic" "LINKER:--version-script=${BRELVO_OWN_SYMBOLS_MAP}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${BRELVO_OWN_SYMBOLS_MAP}")
endfunction()
