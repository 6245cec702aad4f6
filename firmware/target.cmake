# The firmware image for the PSoC 4200: the three modules, the register-level platform layer and
# picolibc, linked statically. Produces trivane.elf, .hex, .bin and .map, and at each link prints
# the size report with the worst-case stack and writes its figures to trivane.size.
#
# TRIVANE_DEBUG_IMAGE (preset target-debug) builds the image for a debugger: -Og and full debug
# information (-g3, macros included), so gdb sees locals and arguments where -Os keeps them in
# registers it reuses. The same code and layout otherwise; it must fit the chip as well.
option(TRIVANE_DEBUG_IMAGE "Build the image for debugging: -Og, full debug information" OFF)
if(TRIVANE_DEBUG_IMAGE)
  set(trivane_optimisation -Og -g3)
else()
  set(trivane_optimisation -Os -g)
endif()

include(${CMAKE_CURRENT_SOURCE_DIR}/platform.cmake)

add_executable(trivane
  ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/dialscan.cpp
  ${TRIVANE_PLATFORM_DIR}/Tempix.cpp
  ${TRIVANE_PLATFORM_DIR}/Cm0Start.cpp
  ${TRIVANE_PLATFORM_SOURCES})
# The image uses no part of the C++ runtime library: link it with the C driver, which adds only
# picolibc and libgcc.
set_target_properties(trivane PROPERTIES SUFFIX ".elf" LINKER_LANGUAGE C)
target_include_directories(trivane PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
trivane_warnings(trivane)

# picolibc's integer-only printf: the rows need %i and %u only, and it is less than half the
# size of the default one. The define selects it at the link (picolibc.specs) and in stdio.h.
target_compile_definitions(trivane PRIVATE PICOLIBC_INTEGER_PRINTF_SCANF)
target_compile_options(trivane PRIVATE
  ${trivane_optimisation} -ffunction-sections -fdata-sections -fstack-usage
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>
  # Debug information names the sources relative to the checkout (the compiler's working folder,
  # the build folder, becomes "." as well), so the image's bytes do not depend on where it was
  # built and gdb finds the sources when started from the checkout.
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
  -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)

set(linker_script ${CMAKE_CURRENT_SOURCE_DIR}/trivane.ld)
set(map_file ${CMAKE_CURRENT_BINARY_DIR}/trivane.map)
target_link_options(trivane PRIVATE
  -DPICOLIBC_INTEGER_PRINTF_SCANF
  -nostartfiles
  -T${linker_script}
  -Wl,--gc-sections
  -Wl,--fatal-warnings
  -Wl,-Map=${map_file})
set_target_properties(trivane PROPERTIES LINK_DEPENDS ${linker_script})

# The size report at each link (and only then: a build that finds the image up to date stays
# quiet); trivane.size holds its figures for trivane-sim --stats.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(size_file ${CMAKE_CURRENT_BINARY_DIR}/trivane.size)
add_custom_command(TARGET trivane POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:trivane> ${CMAKE_CURRENT_BINARY_DIR}/trivane.hex
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:trivane> ${CMAKE_CURRENT_BINARY_DIR}/trivane.bin
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/size-report $<TARGET_FILE:trivane>
          --su-dir ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/trivane.dir --figures ${size_file}
  BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/trivane.hex ${CMAKE_CURRENT_BINARY_DIR}/trivane.bin
             ${map_file} ${size_file}
  COMMENT "trivane.hex, trivane.bin and the size report"
  VERBATIM)

# An image for the cycle budget test, never flashed: the same sources and options, with
# encoder_update from a copy of dialscan.cpp in the build folder that has a delay planted at its
# start (cmake/plant_delay.cmake; the firmware's own sources stay as they are).
set(planted_source ${CMAKE_CURRENT_BINARY_DIR}/planted/dialscan.cpp)
set(plant_script ${PROJECT_SOURCE_DIR}/cmake/plant_delay.cmake)
add_custom_command(OUTPUT ${planted_source}
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_SOURCE_DIR}/dialscan.cpp -DOUT=${planted_source}
          -P ${plant_script}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/dialscan.cpp ${plant_script}
  COMMENT "dialscan.cpp with a delay planted in encoder_update, for the budget test")
add_executable(trivane-planted-delay
  ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp
  ${planted_source}
  ${TRIVANE_PLATFORM_DIR}/Tempix.cpp
  ${TRIVANE_PLATFORM_DIR}/Cm0Start.cpp
  ${TRIVANE_PLATFORM_SOURCES})
foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES LINK_DEPENDS
                 LINKER_LANGUAGE SUFFIX)
  get_target_property(value trivane ${property})
  set_target_properties(trivane-planted-delay PROPERTIES ${property} "${value}")
endforeach()
# The same link, with a map file of its own.
get_target_property(link_options trivane LINK_OPTIONS)
string(REPLACE "${map_file}" "${CMAKE_CURRENT_BINARY_DIR}/trivane-planted-delay.map" link_options
       "${link_options}")
set_target_properties(trivane-planted-delay PROPERTIES LINK_OPTIONS "${link_options}")
