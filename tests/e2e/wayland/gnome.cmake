# GNOME: headless mutter (the fixture's, on a session bus of its own), the
# recorder window, the keyboard through Mutter's RemoteDesktop. The real
# program on mutter is one of the compositors of e2e_wayland_run.
add_executable(e2e_gnome_keyboard_test ${CMAKE_CURRENT_LIST_DIR}/gnome_keyboard_test.cpp)
set_target_properties(e2e_gnome_keyboard_test PROPERTIES AUTOMOC OFF AUTORCC OFF AUTOUIC OFF)
target_include_directories(e2e_gnome_keyboard_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(e2e_gnome_keyboard_test PRIVATE morvane_engine morvane_wayland_harness PkgConfig::MORVANE_SDBUS
  GTest::gtest GTest::gtest_main)
target_compile_definitions(e2e_gnome_keyboard_test PRIVATE
  MORVANE_WAYLAND_RECORDER="$<TARGET_FILE:morvane_wayland_recorder>")
add_dependencies(e2e_gnome_keyboard_test morvane_wayland_recorder)
gtest_discover_tests(e2e_gnome_keyboard_test TEST_PREFIX "e2e.wayland.gnome." DISCOVERY_MODE PRE_TEST
  PROPERTIES TIMEOUT 120)

# GNOME's portals for real: a headless GNOME Shell of the test's own with
# xdg-desktop-portal and its GNOME backend started on demand by its bus; the
# stop key as a global shortcut, and sessions ended from the top bar.
# Skipped where those packages are missing.
add_library(morvane_gnome_shell_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/gnome_shell.hpp ${CMAKE_CURRENT_LIST_DIR}/gnome_shell.cpp)
set_target_properties(morvane_gnome_shell_harness PROPERTIES AUTOMOC OFF AUTORCC OFF AUTOUIC OFF)
target_link_libraries(morvane_gnome_shell_harness PUBLIC morvane_wayland_harness PRIVATE Qt6::Gui PkgConfig::MORVANE_SDBUS)
add_executable(e2e_gnome_portal_test ${CMAKE_CURRENT_LIST_DIR}/gnome_portal_test.cpp)
set_target_properties(e2e_gnome_portal_test PROPERTIES AUTOMOC OFF AUTORCC OFF AUTOUIC OFF)
target_include_directories(e2e_gnome_portal_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(e2e_gnome_portal_test PRIVATE morvane_engine morvane_gnome_shell_harness GTest::gtest GTest::gtest_main)
gtest_discover_tests(e2e_gnome_portal_test TEST_PREFIX "e2e.wayland.gnome." DISCOVERY_MODE PRE_TEST
  PROPERTIES TIMEOUT 300)
