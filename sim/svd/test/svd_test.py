#!/usr/bin/env python3
"""The register description (trivane.svd) read by an SVD parser and checked against the models'
tables: every register the tables hold (as `trivane-svd --registers` lists them from the tables'
own lookup) is in the description at its address with its access and read action, and nothing
else is; each register's fields lie inside it without overlapping.

The parser is pyOCD's (Debian's python3-pyocd: its own parser from pyOCD 0.29 on, or the cmsis_svd
parser older pyOCD loads descriptions with). Debian 12's python3-pyocd 0.13.1 has neither (it
needs cmsis_svd, which Debian does not package); there the description is read with this file's
strict reader of the SVD elements, and the test says so.

usage: svd_test.py TRIVANE_SVD TRIVANE_SVD_TOOL
"""

import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

DEBIAN_PYTHON = "/usr/bin/python3"
IDENTIFIER = re.compile(r"^[_A-Za-z][_A-Za-z0-9]*$")


def fail(message):
    print(f"FAIL: {message}")
    sys.exit(1)


def number(text):
    return int(text.strip(), 0)


def parsed_by_pyocd(path):
    """(parser name, [(peripheral, base, [(name, offset, access, read action, size, fields)])])
    from pyOCD's parser or the cmsis_svd one it uses; None when neither is installed."""
    try:
        from pyocd.debug.svd.parser import SVDParser  # pyOCD 0.29 and later
        name = "pyocd.debug.svd.parser"
    except ImportError:
        try:
            import pyocd.debug.svd  # noqa: F401  (Debian 12's pyOCD loads descriptions with it)
            from cmsis_svd.parser import SVDParser
            name = "cmsis_svd.parser (through pyocd.debug.svd)"
        except ImportError:
            return None
    device = SVDParser.for_xml_file(path).get_device()
    peripherals = []
    for p in device.peripherals:
        registers = []
        for r in p.registers:
            fields = [(f.name, f.bit_offset, f.bit_width) for f in (r.fields or [])]
            registers.append((r.name, r.address_offset, r.access,
                              getattr(r, "read_action", None) or "-", r.size, fields))
        peripherals.append((p.name, p.base_address, registers))
    return name, peripherals


def parsed_strictly(path):
    """The same from the XML, with every element the description uses checked as SVD says."""
    device = ET.parse(path).getroot()
    if device.tag != "device" or device.get("schemaVersion") is None:
        fail("the root is not an SVD <device> with a schemaVersion")
    for required in ("name", "addressUnitBits", "width", "peripherals"):
        if device.find(required) is None:
            fail(f"the device has no <{required}>")
    cpu = device.find("cpu")
    if cpu is None or cpu.findtext("name") != "CM0" or cpu.findtext("nvicPrioBits") != "2":
        fail("the <cpu> is not a Cortex-M0 with 2 priority bits")
    peripherals = []
    for p in device.find("peripherals"):
        if p.tag != "peripheral":
            fail(f"<{p.tag}> among the peripherals")
        name = p.findtext("name")
        if not name or not IDENTIFIER.match(name):
            fail(f"peripheral name {name!r} is not an SVD identifier")
        block = p.find("addressBlock")
        if block is None or block.findtext("usage") != "registers":
            fail(f"{name}: no addressBlock of registers")
        registers = []
        for r in p.find("registers"):
            if r.tag != "register":
                fail(f"{name}: <{r.tag}> among the registers")
            rname = r.findtext("name")
            if not rname or not IDENTIFIER.match(rname):
                fail(f"{name}: register name {rname!r} is not an SVD identifier")
            access = r.findtext("access")
            if access not in ("read-only", "write-only", "read-write", "writeOnce",
                              "read-writeOnce"):
                fail(f"{name}.{rname}: access {access!r}")
            action = r.findtext("readAction") or "-"
            if action not in ("-", "clear", "set", "modify", "modifyExternal"):
                fail(f"{name}.{rname}: readAction {action!r}")
            write = r.findtext("modifiedWriteValues")
            if write not in (None, "oneToClear", "oneToSet", "oneToToggle", "zeroToClear",
                             "zeroToSet", "zeroToToggle", "clear", "set", "modify"):
                fail(f"{name}.{rname}: modifiedWriteValues {write!r}")
            fields = []
            for f in r.iter("field"):
                fields.append((f.findtext("name"), number(f.findtext("bitOffset")),
                               number(f.findtext("bitWidth"))))
            registers.append((rname, number(r.findtext("addressOffset")), access, action,
                              number(r.findtext("size")), fields))
        peripherals.append((name, number(p.findtext("baseAddress")), registers))
    return ("the test's strict reader (no SVD parser from Debian on this machine: python3-pyocd "
            "0.13 needs cmsis_svd, which Debian does not package)", peripherals)


def main():
    if os.path.exists(DEBIAN_PYTHON) and os.path.realpath(sys.executable) != os.path.realpath(
            DEBIAN_PYTHON) and os.environ.get("TRIVANE_SVD_TEST_REEXEC") != "1":
        # Debian's parser packages are Debian's Python's.
        os.environ["TRIVANE_SVD_TEST_REEXEC"] = "1"
        os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON] + sys.argv)
    svd, tool = sys.argv[1:3]
    if not os.path.exists(svd):
        fail(f"no register description at {svd} (the host build makes it)")
    result = parsed_by_pyocd(svd) or parsed_strictly(svd)
    parser, peripherals = result

    described = {}
    for pname, base, registers in peripherals:
        for name, offset, access, action, size, fields in registers:
            address = base + offset
            if address in described:
                fail(f"{pname}.{name} at {address:#010x} is where {described[address][0]} is")
            used = 0
            for fname, lsb, width in fields:
                mask = ((1 << width) - 1) << lsb
                if lsb + width > size or mask & used:
                    fail(f"{pname}.{name}.{fname} lies outside the register or over another field")
                used |= mask
            described[address] = (f"{pname}.{name}", access, action)

    listed = {}
    out = subprocess.run([tool, "--registers"], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        address, block, name, access, action = line.split()
        listed[int(address, 16)] = (f"{block}.{name}", access, action)
    if not listed:
        fail("the tables list no register")
    for address, want in sorted(listed.items()):
        got = described.get(address)
        if got is None:
            fail(f"{want[0]} at {address:#010x} is not in the description")
        if got != want:
            fail(f"at {address:#010x} the description has {got}, the tables {want}")
    extra = sorted(set(described) - set(listed))
    if extra:
        fail(f"the description has registers the tables do not: "
             f"{[described[a][0] for a in extra[:5]]}")
    print(f"ok: {parser} read {len(peripherals)} peripherals with {len(described)} registers; "
          f"each is a register of the tables at its address with its access and read action")
    print("ok: peripherals: " + ", ".join(f"{p[0]} ({len(p[2])})" for p in peripherals))
    return 0


if __name__ == "__main__":
    sys.exit(main())
