# Tests of the window and of the program's start-up. They build real windows on Qt's offscreen platform
# against loopback fakes, so they need a QApplication of their own (window_test_main.cpp).
add_executable(desktop_window_tests
  window_test_main.cpp
  app_startup_test.cpp
  chart_download_test.cpp
  window_actions_test.cpp
  window_chart_test.cpp
  window_form_test.cpp
  window_layout_test.cpp
  window_log_test.cpp
  window_refresh_test.cpp
)
target_link_libraries(desktop_window_tests PRIVATE
  pellomar_desktop pellomar_test_support Qt6::Widgets GTest::gtest GTest::gmock)
target_include_directories(desktop_window_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(desktop_window_tests PRIVATE
  PELLOMAR_RUNDEL_EXECUTABLE="$<TARGET_FILE:pellomar_rundel>")
if(PELLOMAR_WITH_CHART)
  target_link_libraries(desktop_window_tests PRIVATE Qt6::Charts)
  target_compile_definitions(desktop_window_tests PRIVATE PELLOMAR_TEST_QT_CHARTS)
endif()
add_dependencies(desktop_window_tests pellomar_rundel)
# The window looks for its icon beside the executable, here the test program.
add_custom_command(TARGET desktop_window_tests POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:desktop_window_tests>/assets
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PROJECT_SOURCE_DIR}/assets/pellomar_icon.png
          $<TARGET_FILE_DIR:desktop_window_tests>/assets/
  VERBATIM)
gtest_discover_tests(desktop_window_tests
  WORKING_DIRECTORY "${PELLOMAR_TEST_WORKDIR}"
  DISCOVERY_MODE PRE_TEST
  PROPERTIES LABELS "desktop" TIMEOUT 120 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
