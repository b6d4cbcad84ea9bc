# vantrel_gui_test(NAME <name> COMMAND <command> [<arg>...]
#                  [TIMEOUT <seconds>] [WORKING_DIRECTORY <dir>]
#                  [ENVIRONMENT <VAR=value>...] [LABELS <label>...])
#
# A test that needs a display: the command runs inside a private D-Bus session and a virtual X
# server (Xvfb, 1280 x 1024, 24-bit). The test carries the label "gui" (ctest -L gui). GTK's
# accessibility bridge is off (NO_AT_BRIDGE=1), and the XDG configuration, data and cache
# folders point into the build tree, one set per test, so tests neither read nor write the
# user's files. ENVIRONMENT entries are applied after these and may replace them.
#
# The X server is started by with_xvfb.sh, which lets Xvfb choose a free display itself: tests
# that CTest runs in parallel, and test runs of other build folders on the same machine, never
# race for one.

# with_xvfb.sh runs these from the path; they are looked up here so that a missing one stops
# the configuration instead of every test.
find_program(VANTREL_XVFB Xvfb REQUIRED)
find_program(VANTREL_XAUTH xauth REQUIRED)
find_program(VANTREL_DBUS_RUN_SESSION dbus-run-session REQUIRED)
set(VANTREL_WITH_XVFB ${CMAKE_CURRENT_LIST_DIR}/with_xvfb.sh)

function(vantrel_gui_test)
  cmake_parse_arguments(PARSE_ARGV 0 GUI "" "NAME;TIMEOUT;WORKING_DIRECTORY" "COMMAND;ENVIRONMENT;LABELS")
  if(NOT GUI_NAME OR NOT GUI_COMMAND)
    message(FATAL_ERROR "vantrel_gui_test needs NAME and COMMAND")
  endif()
  if(NOT GUI_TIMEOUT)
    set(GUI_TIMEOUT 180)
  endif()
  if(NOT GUI_WORKING_DIRECTORY)
    set(GUI_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()

  add_test(NAME ${GUI_NAME}
    COMMAND ${VANTREL_DBUS_RUN_SESSION} -- sh ${VANTREL_WITH_XVFB} ${GUI_COMMAND}
    WORKING_DIRECTORY ${GUI_WORKING_DIRECTORY})

  set(home ${CMAKE_CURRENT_BINARY_DIR}/gui-home/${GUI_NAME})
  set(labels gui ${GUI_LABELS})
  # A test with a display takes seconds to a minute, much of it waiting on the window: it starts
  # before the quick tests (COST), so that a run without earlier timings, as in a fresh clone,
  # does not end with one of them running alone.
  set_tests_properties(${GUI_NAME} PROPERTIES
    LABELS "${labels}"
    TIMEOUT ${GUI_TIMEOUT}
    COST 30
    ENVIRONMENT "NO_AT_BRIDGE=1;XDG_CONFIG_HOME=${home}/config;XDG_DATA_HOME=${home}/data;XDG_CACHE_HOME=${home}/cache;${GUI_ENVIRONMENT}")
endfunction()
