# Host build of the firmware modules, against fakes of the platform layer, with their unit tests.

# The three modules as the image holds them. main() is renamed so that the test runner's own
# main does not clash; the tests call it by its new name.
add_library(trivane_modules STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/dialscan.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Generated_Source/PSoC4/Tempix.cpp)
target_include_directories(trivane_modules PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(trivane_modules PRIVATE main=trivane_main)
trivane_warnings(trivane_modules)

# Fakes of the platform layer: they implement the component headers for the host.
set(TRIVANE_FIRMWARE_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/test)
add_library(trivane_platform_fakes STATIC
  ${TRIVANE_FIRMWARE_TEST_DIR}/fakes/fake_core.cpp
  ${TRIVANE_FIRMWARE_TEST_DIR}/fakes/fake_lcd.cpp
  ${TRIVANE_FIRMWARE_TEST_DIR}/fakes/fake_log.cpp
  ${TRIVANE_FIRMWARE_TEST_DIR}/fakes/fake_pins.cpp
  ${TRIVANE_FIRMWARE_TEST_DIR}/fakes/fake_uart.cpp)
target_include_directories(trivane_platform_fakes PUBLIC
  ${CMAKE_CURRENT_SOURCE_DIR} ${TRIVANE_FIRMWARE_TEST_DIR})
target_link_libraries(trivane_platform_fakes PUBLIC GTest::gtest)
trivane_warnings(trivane_platform_fakes)

add_executable(trivane_firmware_tests
  ${TRIVANE_FIRMWARE_TEST_DIR}/firmware_test.cpp
  ${TRIVANE_FIRMWARE_TEST_DIR}/tempix_test.cpp
  ${TRIVANE_FIRMWARE_TEST_DIR}/dialscan_test.cpp
  ${TRIVANE_FIRMWARE_TEST_DIR}/main_test.cpp
  ${TRIVANE_FIRMWARE_TEST_DIR}/receiver_test.cpp)
target_link_libraries(trivane_firmware_tests PRIVATE
  trivane_modules trivane_platform_fakes GTest::gtest_main)
trivane_warnings(trivane_firmware_tests)
gtest_discover_tests(trivane_firmware_tests)
