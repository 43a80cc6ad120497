# GNOME: headless mutter (the fixture's, on a session bus of its own), the
# recorder window, the keyboard through Mutter's RemoteDesktop.
add_executable(e2e_gnome_keyboard_test ${CMAKE_CURRENT_LIST_DIR}/gnome_keyboard_test.cpp)
set_target_properties(e2e_gnome_keyboard_test PROPERTIES AUTOMOC OFF AUTORCC OFF AUTOUIC OFF)
target_link_libraries(e2e_gnome_keyboard_test PRIVATE morvane_engine morvane_wayland_harness GTest::gtest GTest::gtest_main)
target_compile_definitions(e2e_gnome_keyboard_test PRIVATE
  MORVANE_WAYLAND_RECORDER="$<TARGET_FILE:morvane_wayland_recorder>")
add_dependencies(e2e_gnome_keyboard_test morvane_wayland_recorder)
gtest_discover_tests(e2e_gnome_keyboard_test TEST_PREFIX "e2e.wayland.gnome." DISCOVERY_MODE PRE_TEST
  PROPERTIES TIMEOUT 120)

# The real program on headless GNOME. Under ThreadSanitizer the program's
# Qt threads report races inside uninstrumented libraries, as in e2e_run.
if(NOT MORVANE_SANITIZE MATCHES "thread")
  add_executable(e2e_gnome_run_test ${CMAKE_CURRENT_LIST_DIR}/gnome_run_test.cpp)
  set_target_properties(e2e_gnome_run_test PROPERTIES AUTOMOC OFF AUTORCC OFF AUTOUIC OFF)
  target_link_libraries(e2e_gnome_run_test PRIVATE morvane_x_harness morvane_wayland_harness GTest::gtest GTest::gtest_main)
  target_compile_definitions(e2e_gnome_run_test PRIVATE
    MORVANE_EXE="$<TARGET_FILE:morvane>"
    MORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    MORVANE_WAYLAND_RECORDER="$<TARGET_FILE:morvane_wayland_recorder>")
  add_dependencies(e2e_gnome_run_test morvane morvane_wayland_recorder)
  gtest_discover_tests(e2e_gnome_run_test TEST_PREFIX "e2e.wayland.gnome." DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 120
    # Whole stacks, so that the suppressions can name the Wayland plugin and
    # Mesa, whose frames the fast unwinder does not reach.
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/e2e/lsan.supp:print_suppressions=0:fast_unwind_on_malloc=0")
endif()
