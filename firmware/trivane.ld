/* Memory map and sections of the CY8C4245AXI-483 (PSoC 4200): 32 KiB flash, 4 KiB SRAM.
 *
 * Flash: the vector table at 0, then code, read-only data and the initial values of .data.
 * SRAM:  the 48-entry RAM vector table at 0x20000000 (VECT_IN_RAM fetches vectors from there),
 *        .data, .bss, then the free space, and the stack at the top.
 * The link fails when code and constants do not fit the flash, or when the RAM vectors, data,
 * bss and the reserved stack do not fit the SRAM. */

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 32K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 4K
}

/* The least stack the link leaves room for: the worst-case figure of the size report plus
 * margin. The stack may grow into the free space below it as well. */
__stack_size = DEFINED(__stack_size) ? __stack_size : 1024;

ENTRY(Reset_Handler)

SECTIONS
{
  .vectors ORIGIN(FLASH) :
  {
    KEEP(*(.vectors))
  } > FLASH

  .text :
  {
    /* The timer pool's whole interface stays in the image, also the operations that the
     * application does not call. */
    KEEP(*(.text.Tempix_*))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
    __preinit_array_start = .;
    KEEP(*(.preinit_array))
    __preinit_array_end = .;
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
    . = ALIGN(4);
  } > FLASH

  /* Unwind tables: the firmware has no exceptions, but library objects may carry them. */
  .ARM.exidx :
  {
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
  } > FLASH

  .ramvectors (NOLOAD) :
  {
    KEEP(*(.ramvectors))
  } > RAM

  .data : ALIGN(4)
  {
    __data_start = .;
    *(.data .data.*)
    . = ALIGN(4);
    __data_end = .;
  } > RAM AT > FLASH
  __data_load_start = LOADADDR(.data);

  .bss (NOLOAD) : ALIGN(4)
  {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > RAM

  /* Reserves the minimum stack after the static data, so that RAM overflows at link time. */
  .stack (NOLOAD) : ALIGN(8)
  {
    . += __stack_size;
  } > RAM

  __StackTop = ORIGIN(RAM) + LENGTH(RAM);
  __StackLimit = __StackTop - __stack_size;
  __flash_used = LOADADDR(.data) + SIZEOF(.data);

  /* Thread-local data would need start-up support that this image does not have. */
  .tdata : { *(.tdata .tdata.* .tbss .tbss.*) }
  ASSERT(SIZEOF(.tdata) == 0, "thread-local data is not supported")

  /DISCARD/ :
  {
    *(.note.GNU-stack)
    *(.gnu_debuglink)
  }
}

ASSERT(ADDR(.vectors) == 0, "the flash vector table must be at address 0")
ASSERT(SIZEOF(.vectors) == 192, "the flash vector table must hold 48 entries")
ASSERT(CyRamVectors == ORIGIN(RAM), "CyRamVectors must be at the start of SRAM")
ASSERT(SIZEOF(.ramvectors) == 192, "the RAM vector table must hold 48 entries")
ASSERT(__StackLimit >= __bss_end, "the reserved stack overlaps the static data")
ASSERT(__flash_used <= ORIGIN(FLASH) + LENGTH(FLASH), "the image does not fit the flash")
