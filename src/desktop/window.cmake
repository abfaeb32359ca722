# The window (library pellomar_desktop) and the program (pellomar_rundel).
add_library(pellomar_desktop STATIC
  ${CMAKE_CURRENT_LIST_DIR}/app_actions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_chart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_form.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_refresh.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_widgets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chart_data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/form_values.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/native_box.cpp
  ${CMAKE_CURRENT_LIST_DIR}/startup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/widget_style.cpp
)
target_include_directories(pellomar_desktop PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pellomar_desktop
  PUBLIC pellomar_common pellomar_settings_store pellomar_engine pellomar_signal pellomar_mail Qt6::Widgets)
if(PELLOMAR_WITH_CHART)
  target_link_libraries(pellomar_desktop PUBLIC Qt6::Charts)
  target_compile_definitions(pellomar_desktop PRIVATE PELLOMAR_HAVE_QT_CHARTS)
  message(STATUS "Pellomar Rundel: chart with Qt Charts")
else()
  message(STATUS "Pellomar Rundel: built without the chart (PELLOMAR_WITH_CHART=OFF)")
endif()

set(PELLOMAR_ICON ${PROJECT_SOURCE_DIR}/assets/pellomar_icon.png)

if(APPLE)
  set(MACOSX_BUNDLE_BUNDLE_NAME "Pellomar Rundel")
  set(MACOSX_BUNDLE_GUI_IDENTIFIER "app.pellomar.rundel")
  set(MACOSX_BUNDLE_BUNDLE_VERSION "${PROJECT_VERSION}")
  set(MACOSX_BUNDLE_SHORT_VERSION_STRING "${PROJECT_VERSION}")
  set(MACOSX_BUNDLE_ICON_FILE pellomar_icon.icns)
  set(PELLOMAR_BUNDLE_ICON ${PROJECT_SOURCE_DIR}/assets/pellomar_icon.icns)
  add_executable(pellomar_rundel MACOSX_BUNDLE ${CMAKE_CURRENT_LIST_DIR}/main.cpp ${PELLOMAR_BUNDLE_ICON})
  set_source_files_properties(${PELLOMAR_BUNDLE_ICON} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
  set_target_properties(pellomar_rundel PROPERTIES
    OUTPUT_NAME "Pellomar Rundel"
    MACOSX_BUNDLE_INFO_PLIST ${CMAKE_CURRENT_LIST_DIR}/Info.plist.in)
  # The window looks for its icon in "assets" beside the executable, inside the bundle too.
  add_custom_command(TARGET pellomar_rundel POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:pellomar_rundel>/assets
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PELLOMAR_ICON} $<TARGET_FILE_DIR:pellomar_rundel>/assets/
    VERBATIM)
else()
  add_executable(pellomar_rundel WIN32 ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  add_custom_command(TARGET pellomar_rundel POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:pellomar_rundel>/assets
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PELLOMAR_ICON} $<TARGET_FILE_DIR:pellomar_rundel>/assets/
    VERBATIM)
endif()
target_link_libraries(pellomar_rundel PRIVATE pellomar_desktop)
