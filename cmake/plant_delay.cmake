# Writes OUT, a copy of the firmware source IN with a delay planted at the start of
# encoder_update: a loop of 40 no-ops, which the compiler keeps. For the image the budget test
# runs; the firmware's own source stays as it is.
#   cmake -DIN=dialscan.cpp -DOUT=planted/dialscan.cpp -P plant_delay.cmake
file(READ ${IN} source)
set(anchor "void encoder_update(void) {\n")
string(FIND "${source}" "${anchor}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "plant_delay: no '${anchor}' in ${IN} to plant the delay in")
endif()
string(REPLACE "${anchor}"
       "${anchor}  for (unsigned planted = 0; planted < 40u; ++planted) {\n    __asm__ volatile(\"nop\");\n  }\n"
       source "${source}")
file(WRITE ${OUT} "${source}")
