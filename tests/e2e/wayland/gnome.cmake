# GNOME: headless mutter on a session bus of the test's own, a native
# Wayland window recording keys, the keyboard through Mutter's RemoteDesktop.
find_package(Qt6 REQUIRED COMPONENTS Gui)
add_executable(morvane_gnome_recorder ${CMAKE_CURRENT_LIST_DIR}/gnome_recorder.cpp)
target_link_libraries(morvane_gnome_recorder PRIVATE morvane_options Qt6::Gui)

add_library(morvane_mutter_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/mutter.hpp ${CMAKE_CURRENT_LIST_DIR}/mutter.cpp)
target_include_directories(morvane_mutter_fixture PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/tests/engine/wayland)
target_link_libraries(morvane_mutter_fixture PUBLIC morvane_options Threads::Threads)

add_executable(e2e_gnome_keyboard_test ${CMAKE_CURRENT_LIST_DIR}/gnome_keyboard_test.cpp)
target_link_libraries(e2e_gnome_keyboard_test PRIVATE morvane_engine morvane_mutter_fixture GTest::gtest GTest::gtest_main)
target_compile_definitions(e2e_gnome_keyboard_test PRIVATE MORVANE_RECORDER="$<TARGET_FILE:morvane_gnome_recorder>")
add_dependencies(e2e_gnome_keyboard_test morvane_gnome_recorder)
gtest_discover_tests(e2e_gnome_keyboard_test TEST_PREFIX "e2e.wayland.gnome." DISCOVERY_MODE PRE_TEST
  PROPERTIES TIMEOUT 120)

foreach(t morvane_mutter_fixture e2e_gnome_keyboard_test)
  set_target_properties(${t} PROPERTIES AUTOMOC OFF AUTORCC OFF AUTOUIC OFF)
endforeach()

# The real program on headless GNOME. Under ThreadSanitizer the program's
# Qt threads report races inside uninstrumented libraries, as in e2e_run.
if(NOT MORVANE_SANITIZE MATCHES "thread")
  add_executable(e2e_gnome_run_test ${CMAKE_CURRENT_LIST_DIR}/gnome_run_test.cpp)
  set_target_properties(e2e_gnome_run_test PROPERTIES AUTOMOC OFF AUTORCC OFF AUTOUIC OFF)
  target_link_libraries(e2e_gnome_run_test PRIVATE morvane_x_harness morvane_mutter_fixture GTest::gtest GTest::gtest_main)
  target_compile_definitions(e2e_gnome_run_test PRIVATE
    MORVANE_EXE="$<TARGET_FILE:morvane>"
    MORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    MORVANE_RECORDER="$<TARGET_FILE:morvane_gnome_recorder>")
  add_dependencies(e2e_gnome_run_test morvane morvane_gnome_recorder)
  gtest_discover_tests(e2e_gnome_run_test TEST_PREFIX "e2e.wayland.gnome." DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 120
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/e2e/lsan.supp:print_suppressions=0")
endif()
