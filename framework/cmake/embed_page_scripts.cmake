# Build step (cmake -P): writes OUTPUT, a C++ source that defines global_api_scripts() with the
# four page-side scripts as raw string literals, so no script is ever copied into C++ by hand.
# Inputs: CORE, DIALOG, UPDATER, WINDOW_STATE (script files, in injection order), IPC_SCHEME
# (replaces @VANTREL_IPC_SCHEME@ in the scripts), OUTPUT.
set(delimiter "vantrel_js")
set(literals "")
foreach(script IN ITEMS "${CORE}" "${DIALOG}" "${UPDATER}" "${WINDOW_STATE}")
  file(READ "${script}" text)
  string(REPLACE "@VANTREL_IPC_SCHEME@" "${IPC_SCHEME}" text "${text}")
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${script} contains the raw string delimiter )${delimiter}\"")
  endif()
  string(APPEND literals "        R\"${delimiter}(${text})${delimiter}\",\n")
endforeach()

file(WRITE "${OUTPUT}.new" "// Generated from framework/js by embed_page_scripts.cmake; do not edit.
#include \"vantrel/fw/context.hpp\"

namespace vantrel::fw {

GlobalApiScripts global_api_scripts() {
    return GlobalApiScripts{{
${literals}    }};
}

}  // namespace vantrel::fw
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
