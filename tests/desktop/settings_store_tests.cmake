pellomar_add_test(settings_store_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_store_test.cpp
  LIBS pellomar_settings_store pellomar_test_support
  LABELS desktop)

# Talks to the real Secret Service that scripts/run-tests starts; needs a Qt application, hence its own main.
pellomar_add_test(settings_store_keychain_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_store_test_keychain.cpp
  LIBS pellomar_settings_store Qt6::Core Qt6Keychain::Qt6Keychain
  LABELS desktop)
