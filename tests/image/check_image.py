#!/usr/bin/env python3
"""Checks of the firmware image with the cross toolchain's own tools (readelf).

Usage: check_image.py CHECK IMAGE.elf [--tool-prefix PREFIX]
  vectors  the vector table at address 0: initial stack pointer inside SRAM, Thumb reset address
           of Reset_Handler, every entry a Thumb address in flash
  symbols  every symbol of the firmware's interface is present, of the right kind and place
  fits     every section lies inside the chip's flash or SRAM, and the image fits both
  unwind   every function is covered by call-frame information (FDEs in .debug_frame), so a
           debugger can unwind out of it; no FDE reaches into another function; the libgcc
           helpers whose rows the firmware writes by hand hold the code those rows describe
Exits 0 when the check holds, 1 with one line per finding when it does not, 2 on bad input.
"""

import argparse
import os
import re
import subprocess
import sys

FLASH = (0x00000000, 32 * 1024)
SRAM = (0x20000000, 4 * 1024)
VECTORS = 48

FUNCTIONS = [
    "main", "lcd_update", "InterruptRX", "encoder_init", "encoder_update",
    "Tempix_Start", "Tempix_Stop", "Tempix_SysTickISR", "Tempix_GetTimer",
    "Tempix_GetTimerStatus", "Tempix_GetTimerValue", "Tempix_GetSysTickValue",
    "Tempix_ResetTimer", "Tempix_ReleaseTimer", "Tempix_ReleaseAllTimers",
    "Reset_Handler",
]
# name -> (size in bytes or None, address or None, must hold initial values)
OBJECTS = {
    "encoders": (3 * 8, None, True),  # three ENCODER_t of 8 bytes, initialised
    "encoderIdx": (1, None, False),
    "encScanTimer": (4, None, False),
    "uartString": (41, None, False),
    "uartStrCount": (1, None, False),
    "CyRamVectors": (VECTORS * 4, SRAM[0], False),
}


# The libgcc helpers whose call-frame rows firmware/Generated_Source/PSoC4/CyLib.cpp writes by
# hand (libgcc's assembly has none for them, or starts its own one byte late): the code, as
# halfwords, the rows were written for. Another libgcc needs new rows.
HAND_WRITTEN_ROWS = {
    "__aeabi_uidivmod": [0x2900, 0xD0F7, 0xE776, 0x4770],  # cmp, beq, b, bx lr
    "__aeabi_idiv0": [0x4770],  # bx lr
    "__udivsi3": [0x2200],  # the first instruction only: movs r2, #0
    # push {r1}, mov r1, lr, lsrs, lsls, ldrb, lsls, add lr, r1, pop {r1}, bx lr
    "__gnu_thumb1_case_uqi": [0xB402, 0x4671, 0x0849, 0x0049, 0x5C09, 0x0049, 0x448E, 0xBC02,
                              0x4770],
}


class BadInput(Exception):
    pass


def inside(addr, size, region):
    base, length = region
    return base <= addr and addr + size <= base + length


class Elf:
    def __init__(self, path, prefix):
        if not os.path.isfile(path):
            raise BadInput(f"{path}: no such firmware image (build it with 'make firmware')")
        self.path = path
        self.readelf = prefix + "readelf"
        with open(path, "rb") as f:
            if f.read(4) != b"\x7fELF":
                raise BadInput(f"{path}: not an ELF file")
        header = self._run("-h")
        if "ELF32" not in header or "ARM" not in header:
            raise BadInput(f"{path}: not a 32-bit ARM ELF image")
        self.sections = []
        for line in self._run("-S", "-W").splitlines():
            m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+"
                         r"([0-9a-f]+)\s+\S+\s+(\S*)", line)
            if m and m.group(1) != "NULL":
                self.sections.append({"name": m.group(1), "type": m.group(2),
                                      "addr": int(m.group(3), 16), "offset": int(m.group(4), 16),
                                      "size": int(m.group(5), 16), "flags": m.group(6)})
        self.symbols = {}
        self.all_symbols = []  # (name, entry), also local names that occur more than once
        for line in self._run("-s", "-W").splitlines():
            p = line.split()
            if len(p) >= 8 and re.fullmatch(r"\d+:", p[0]):
                entry = {"value": int(p[1], 16), "size": int(p[2]), "type": p[3], "bind": p[4],
                         "ndx": p[6]}
                self.symbols.setdefault(p[7], entry)
                self.all_symbols.append((p[7], entry))
        self.segments = []  # (virtual address, physical address, file size, memory size)
        for line in self._run("-l", "-W").splitlines():
            p = line.split()
            if p and p[0] == "LOAD":
                self.segments.append(tuple(int(x, 16) for x in p[2:6]))

    def _run(self, *args):
        try:
            return subprocess.run([self.readelf, *args, self.path], check=True,
                                  capture_output=True, text=True).stdout
        except FileNotFoundError:
            raise BadInput(f"{self.readelf}: not found (install binutils-arm-none-eabi)")
        except subprocess.CalledProcessError as e:
            raise BadInput(f"{self.path}: {e.stderr.strip()}")

    def fdes(self):
        """The address ranges (start, end) of the FDEs in .debug_frame and .eh_frame."""
        ranges = []
        for line in self._run("--debug-dump=frames").splitlines():
            m = re.search(r"\bFDE\b.*\bpc=([0-9a-f]+)\.\.([0-9a-f]+)", line)
            if m:
                ranges.append((int(m.group(1), 16), int(m.group(2), 16)))
        return ranges

    def halfwords(self, addr, count):
        s = self.section_at(addr)
        if s is None or s["type"] != "PROGBITS" or addr + 2 * count > s["addr"] + s["size"]:
            return None
        with open(self.path, "rb") as f:
            f.seek(s["offset"] + addr - s["addr"])
            data = f.read(2 * count)
        return [int.from_bytes(data[i:i + 2], "little") for i in range(0, 2 * count, 2)]

    def section_at(self, addr):
        for s in self.sections:
            if "A" in s["flags"] and s["addr"] <= addr < s["addr"] + s["size"]:
                return s
        return None

    def words(self, addr, count):
        s = self.section_at(addr)
        if s is None or s["type"] != "PROGBITS" or addr + 4 * count > s["addr"] + s["size"]:
            return None
        with open(self.path, "rb") as f:
            f.seek(s["offset"] + addr - s["addr"])
            data = f.read(4 * count)
        return [int.from_bytes(data[i:i + 4], "little") for i in range(0, 4 * count, 4)]


def check_vectors(elf):
    words = elf.words(0, VECTORS)
    if words is None:
        return [f"no vector table of {VECTORS} words is loaded at address 0"]
    findings = []
    sp = words[0]
    if not (SRAM[0] < sp <= SRAM[0] + SRAM[1]):
        findings.append(f"initial stack pointer 0x{sp:08x} is not inside SRAM")
    elif sp % 8:
        findings.append(f"initial stack pointer 0x{sp:08x} is not 8-byte aligned")
    reset = words[1]
    if reset % 2 == 0:
        findings.append(f"reset address 0x{reset:08x} is even, not a Thumb address")
    handler = elf.symbols.get("Reset_Handler")
    if handler is None or handler["value"] != reset:
        findings.append(f"reset address 0x{reset:08x} is not Reset_Handler")
    for i, w in enumerate(words[1:], 1):
        if w % 2 == 0 or not inside(w & ~1, 2, FLASH):
            findings.append(f"vector {i} = 0x{w:08x} is not a Thumb address in flash")
    return findings


def check_symbols(elf):
    findings = []
    for name in FUNCTIONS:
        s = elf.symbols.get(name)
        if s is None or s["ndx"] == "UND":
            findings.append(f"function {name} is missing")
        elif s["type"] != "FUNC" or s["bind"] != "GLOBAL":
            findings.append(f"{name} is a {s['bind']} {s['type']}, not a global function")
        elif s["value"] % 2 == 0 or not inside(s["value"] & ~1, max(s["size"], 1), FLASH):
            findings.append(f"function {name} at 0x{s['value']:08x} is not Thumb code in flash")
    for name, (size, addr, initialised) in OBJECTS.items():
        s = elf.symbols.get(name)
        if s is None or s["ndx"] == "UND":
            findings.append(f"object {name} is missing")
            continue
        if s["type"] != "OBJECT" or s["bind"] != "GLOBAL":
            findings.append(f"{name} is a {s['bind']} {s['type']}, not a global object")
        if not inside(s["value"], s["size"], SRAM):
            findings.append(f"object {name} at 0x{s['value']:08x} is not in SRAM")
        if size is not None and s["size"] != size:
            findings.append(f"object {name} is {s['size']} bytes, not {size}")
        if addr is not None and s["value"] != addr:
            findings.append(f"object {name} is at 0x{s['value']:08x}, not 0x{addr:08x}")
        section = elf.section_at(s["value"])
        if initialised and (section is None or section["type"] != "PROGBITS"):
            findings.append(f"object {name} does not get initial values from the image")
    return findings


def check_fits(elf):
    findings = []
    flash_end = FLASH[0]
    for s in elf.sections:
        if "A" not in s["flags"] or s["size"] == 0:
            continue
        if inside(s["addr"], s["size"], FLASH):
            flash_end = max(flash_end, s["addr"] + s["size"])
        elif not inside(s["addr"], s["size"], SRAM):
            findings.append(f"section {s['name']} at 0x{s['addr']:08x}, {s['size']} bytes, "
                            f"is outside the flash and the SRAM")
    # Initial values of RAM data are loaded into flash: check where the segments land.
    for vaddr, paddr, filesz, _ in elf.segments:
        if filesz and not inside(paddr, filesz, FLASH):
            findings.append(f"{filesz} bytes loaded at 0x{paddr:08x} are outside the flash")
        if filesz:
            flash_end = max(flash_end, paddr + filesz)
    if flash_end > FLASH[0] + FLASH[1]:
        findings.append(f"the image needs {flash_end - FLASH[0]} bytes of flash, the chip has "
                        f"{FLASH[1]}")
    stack = next((s for s in elf.sections if s["name"] == ".stack"), None)
    if stack is None or stack["size"] == 0:
        findings.append("the image reserves no stack")
    return findings


def check_unwind(elf):
    # Every function with code: its range without the Thumb bit; an alias of size 0 stands for
    # its first instruction.
    functions = {}
    for name, s in elf.all_symbols:
        if s["type"] == "FUNC" and s["ndx"] not in ("UND", "ABS"):
            start = s["value"] & ~1
            functions[f"{name}@{start:x}" if name in functions else name] = (
                start, start + max(s["size"], 2))
    fdes = elf.fdes()
    findings = []

    def covered(addr):
        return any(lo <= addr < hi for lo, hi in fdes)

    for name, (start, end) in sorted(functions.items(), key=lambda f: f[1]):
        gaps = [a for a in range(start, end, 2) if not covered(a)]
        if len(gaps) == (end - start + 1) // 2:
            findings.append(f"function {name} at 0x{start:08x} has no unwind information")
        elif gaps:
            findings.append(f"function {name} at 0x{start:08x} has no unwind information for "
                            f"0x{gaps[0]:08x}" + (f" and {len(gaps) - 1} more halfwords"
                                                  if len(gaps) > 1 else ""))
    for lo, hi in fdes:
        owners = {(start, end) for start, end in functions.values()
                  if start <= lo < end or (lo & ~1) == start}
        if not owners:
            findings.append(f"unwind information for 0x{lo:08x}..0x{hi:08x} covers no function")
            continue
        others = sorted(n for n, (start, end) in functions.items()
                        if (start, end) not in owners and start < hi and lo < end)
        if others:
            findings.append(f"unwind information for 0x{lo:08x}..0x{hi:08x} reaches into "
                            f"{', '.join(others)}")
    for name, code in HAND_WRITTEN_ROWS.items():
        s = elf.symbols.get(name)
        if s is None or s["ndx"] == "UND":
            continue  # not linked in; its rows then cover no function (reported above)
        found = elf.halfwords(s["value"] & ~1, len(code))
        if found != code:
            shown = " ".join(f"{h:04x}" for h in found) if found else "nothing readable"
            findings.append(f"{name}: the unwind rows written for it in CyLib.cpp describe "
                            f"{' '.join(f'{h:04x}' for h in code)}, the image holds {shown}")
    return findings


CHECKS = {"vectors": check_vectors, "symbols": check_symbols, "fits": check_fits,
          "unwind": check_unwind}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("check", choices=sorted(CHECKS))
    parser.add_argument("elf")
    parser.add_argument("--tool-prefix", default="arm-none-eabi-")
    args = parser.parse_args()
    try:
        findings = CHECKS[args.check](Elf(args.elf, args.tool_prefix))
    except BadInput as e:
        print(f"check_image: {e}", file=sys.stderr)
        return 2
    for f in findings:
        print(f"{args.elf}: {f}")
    if findings:
        return 1
    print(f"{args.elf}: {args.check}: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
