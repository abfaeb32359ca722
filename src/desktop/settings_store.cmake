add_library(pellomar_settings_store STATIC ${CMAKE_CURRENT_LIST_DIR} / settings_store.cpp ${CMAKE_CURRENT_LIST_DIR} /
            keychain_store.cpp)
    target_link_libraries(pellomar_settings_store PUBLIC pellomar_common PRIVATE Qt6::Core Qt6Keychain::Qt6Keychain)
