#pragma once
// Fixed-width types of the component layer and raw register access.

#include <stdint.h>

typedef uint8_t uint8;
typedef uint16_t uint16;
typedef uint32_t uint32;
typedef int8_t int8;
typedef int16_t int16;
typedef int32_t int32;
typedef char char8;

// Address of an interrupt or exception handler, as held in a vector table.
typedef void (*cyisraddress)(void);

#if defined(__arm__)
#define CY_GET_REG32(addr) (*(volatile uint32 *)(uintptr_t)(addr))
#define CY_SET_REG32(addr, value) (*(volatile uint32 *)(uintptr_t)(addr) = (uint32)(value))
#else
// Host builds route register accesses to the test doubles.
extern "C" uint32 CyHostGetReg32(uint32 addr);
extern "C" void CyHostSetReg32(uint32 addr, uint32 value);
#define CY_GET_REG32(addr) CyHostGetReg32((uint32)(addr))
#define CY_SET_REG32(addr, value) CyHostSetReg32((uint32)(addr), (uint32)(value))
#endif
