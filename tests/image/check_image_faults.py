#!/usr/bin/env python3
"""Shows that the image checks catch the faults they are there for: each case copies the good
image, breaks one thing in the copy and expects the check to fail with a finding that names it.

Usage: check_image_faults.py CASE IMAGE.elf WORKDIR
"""

import os
import shutil
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_image.py")
SIZE_REPORT = os.path.join(HERE, "..", "..", "scripts", "size-report")


def sections(path):
    """name -> (offset of its section header, address, file offset, size) of an ELF32 file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 1:
        raise SystemExit(f"{path}: not an ELF32 file")
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)
    headers = [shoff + i * shentsize for i in range(shnum)]
    strtab_off = struct.unpack_from("<I", data, headers[shstrndx] + 0x10)[0]
    result = {}
    for h in headers:
        name_off, _, _, addr, off, size = struct.unpack_from("<IIIIII", data, h)
        end = data.index(b"\0", strtab_off + name_off)
        result[data[strtab_off + name_off:end].decode()] = (h, addr, off, size)
    return result


def patch(path, offset, fmt, value):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(struct.pack(fmt, value))


def set_vector(path, index, value):
    _, _, off, _ = sections(path)[".vectors"]
    patch(path, off + 4 * index, "<I", value)


def set_section(path, name, addr=None, size=None):
    h, _, _, _ = sections(path)[name]
    if addr is not None:
        patch(path, h + 0x0C, "<I", addr)
    if size is not None:
        patch(path, h + 0x14, "<I", size)


def vector(path, index):
    _, _, off, _ = sections(path)[".vectors"]
    with open(path, "rb") as f:
        f.seek(off + 4 * index)
        return struct.unpack("<I", f.read(4))[0]


def set_symbol(path, name, value):
    secs = sections(path)
    _, _, symoff, symsize = secs[".symtab"]
    _, _, stroff, _ = secs[".strtab"]
    with open(path, "rb") as f:
        data = f.read()
    for entry in range(symoff, symoff + symsize, 16):
        name_off = struct.unpack_from("<I", data, entry)[0]
        end = data.index(b"\0", stroff + name_off)
        if data[stroff + name_off:end].decode() == name:
            patch(path, entry + 4, "<I", value)
            return
    raise SystemExit(f"{path}: no symbol {name}")


def symbol_value(path, name):
    secs = sections(path)
    _, _, symoff, symsize = secs[".symtab"]
    _, _, stroff, _ = secs[".strtab"]
    with open(path, "rb") as f:
        data = f.read()
    for entry in range(symoff, symoff + symsize, 16):
        name_off, value = struct.unpack_from("<II", data, entry)
        end = data.index(b"\0", stroff + name_off)
        if data[stroff + name_off:end].decode() == name:
            return value
    raise SystemExit(f"{path}: no symbol {name}")


def patch_code(path, name, halfword):
    """Overwrites the first instruction of function `name` with `halfword`."""
    _, addr, off, _ = sections(path)[".text"]
    patch(path, off + (symbol_value(path, name) & ~1) - addr, "<H", halfword)


def stretch_fde(path, name, length):
    """Makes the FDE that starts at function `name` `length` bytes long."""
    _, _, off, size = sections(path)[".debug_frame"]
    start = symbol_value(path, name) & ~1
    with open(path, "rb") as f:
        f.seek(off)
        frames = f.read(size)
    at = 0
    while at < size:
        length_field, cie = struct.unpack_from("<II", frames, at)
        if cie != 0xFFFFFFFF and struct.unpack_from("<I", frames, at + 8)[0] == start:
            patch(path, off + at + 12, "<I", length)
            return
        at += 4 + length_field
    raise SystemExit(f"{path}: no FDE starts at {name}")


def strip_symbol(path, name):
    subprocess.run(["arm-none-eabi-objcopy", f"--strip-symbol={name}", path], check=True)


# case -> (how to break the copy, command to run on it, exit status, text the output must hold)
CASES = {
    "missing_function": (lambda p: strip_symbol(p, "encoder_update"),
                         ["symbols"], 1, "function encoder_update is missing"),
    "missing_object": (lambda p: strip_symbol(p, "uartStrCount"),
                       ["symbols"], 1, "object uartStrCount is missing"),
    "ram_vectors_moved": (lambda p: set_symbol(p, "CyRamVectors", 0x20000100),
                          ["symbols"], 1, "object CyRamVectors is at 0x20000100, not 0x20000000"),
    "even_reset_address": (lambda p: set_vector(p, 1, vector(p, 1) & ~1),
                           ["vectors"], 1, "is even, not a Thumb address"),
    "stack_outside_sram": (lambda p: set_vector(p, 0, 0x20002000),
                           ["vectors"], 1, "initial stack pointer 0x20002000 is not inside SRAM"),
    "bss_beyond_sram": (lambda p: set_section(p, ".bss", addr=0x20000FF0),
                        ["fits"], 1, "section .bss at 0x20000ff0"),
    "text_beyond_flash": (lambda p: set_section(p, ".text", size=0x8000),
                          ["fits"], 1, "section .text at 0x000000c0, 32768 bytes, is outside"),
    "stack_reserve_too_small": (lambda p: set_section(p, ".stack", size=64),
                                "size-report", 1, "exceeds the reserved 64 bytes"),
    "no_unwind_information": (
        lambda p: subprocess.run(["arm-none-eabi-objcopy", "--remove-section=.debug_frame", p],
                                 check=True),
        ["unwind"], 1, "function CyDelay at 0x"),
    "hand_written_rows_stale": (lambda p: patch_code(p, "__gnu_thumb1_case_uqi", 0xB406),
                                ["unwind"], 1,
                                "__gnu_thumb1_case_uqi: the unwind rows written for it"),
    "unwind_rows_too_long": (lambda p: stretch_fde(p, "__aeabi_idiv0", 0x40), ["unwind"], 1,
                             "reaches into snprintf"),
    "missing_image": (lambda p: os.remove(p), ["fits"], 2, "no such firmware image"),
    "not_an_elf": (lambda p: open(p, "w").write("not an image\n"), ["vectors"], 2,
                   "not an ELF file"),
}


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in CASES:
        print(f"usage: {sys.argv[0]} CASE IMAGE.elf WORKDIR; CASE is one of "
              f"{', '.join(sorted(CASES))}", file=sys.stderr)
        return 2
    case, elf, workdir = sys.argv[1:]
    if not os.path.isfile(elf):
        print(f"{elf}: no such firmware image (build it with 'make firmware')", file=sys.stderr)
        return 2
    os.makedirs(workdir, exist_ok=True)
    broken = os.path.join(workdir, f"{case}.elf")
    shutil.copyfile(elf, broken)
    breaker, command, status, text = CASES[case]
    breaker(broken)
    if command == "size-report":
        argv = [sys.executable, SIZE_REPORT, broken, "--check"]
    else:
        argv = [sys.executable, CHECK, command[0], broken]
    done = subprocess.run(argv, capture_output=True, text=True)
    output = done.stdout + done.stderr
    if done.returncode != status or text not in output:
        print(f"{case}: expected exit {status} and '{text}'; got exit {done.returncode}:\n"
              f"{output}", file=sys.stderr)
        return 1
    print(f"{case}: caught: {text}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
