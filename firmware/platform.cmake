# The register-level platform layer: linked into the image, and built for the host by the tests
# of its register sequences. The start-up code Cm0Start.cpp is the image's alone.
set(TRIVANE_PLATFORM_DIR ${CMAKE_CURRENT_LIST_DIR}/Generated_Source/PSoC4)
set(TRIVANE_PLATFORM_SOURCES
  ${TRIVANE_PLATFORM_DIR}/cyfitter_cfg.cpp
  ${TRIVANE_PLATFORM_DIR}/CyLib.cpp
  ${TRIVANE_PLATFORM_DIR}/LCD_Char.cpp
  ${TRIVANE_PLATFORM_DIR}/UART_SCB.cpp
  ${TRIVANE_PLATFORM_DIR}/isrRX.cpp
  ${TRIVANE_PLATFORM_DIR}/ENCA.cpp
  ${TRIVANE_PLATFORM_DIR}/ENCB.cpp
  ${TRIVANE_PLATFORM_DIR}/ENCC.cpp)
