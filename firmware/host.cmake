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

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/test/CMakeLists.txt)
  add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/test ${CMAKE_CURRENT_BINARY_DIR}/test)
endif()
