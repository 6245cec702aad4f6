#!/usr/bin/env python3
"""The gdb side of the VS Code launch.json for Cortex-Debug (sim/gdb/vscode/launch.json) against
`trivane-sim --gdb PORT --gdb-wait`: gdb-multiarch in its machine interface gets the commands a
Cortex-Debug launch with an external GDB server sends (its start-up, the launch.json's own
commands, the connection, reset, download, reset, then the run to the entry point) and each must
succeed. The board waits at the reset vector until gdb attaches; after `monitor reset halt` the
registers are the reset vector's; the run stops at the entry point; with the register description
(svdFile), every register it lists that reads without side effects reads as the peripheral view
would read it, and those whose read pops the receive FIFO, or that are write-only, are refused.

usage: cortex_debug_test.py TRIVANE_SIM FIRMWARE_ELF SOURCE_DIR [SVD_FILE]
"""

import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

TIMEOUT = 30


def fail(message, *logs):
    print(f"FAIL: {message}")
    for name, text in logs:
        print(f"--- {name}:\n{text}")
    sys.exit(1)


class Mi:
    """gdb in the machine interface: one command at a time, its result record awaited."""

    def __init__(self, gdb):
        self.proc = subprocess.Popen([gdb, "--interpreter=mi2", "-nx", "-q"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     bufsize=1)
        self.pending = ""
        self.log = []
        self.token = 100

    def _line(self, deadline):
        # Read from the descriptor itself: a buffered reader would hide lines from select().
        while "\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                data = os.read(self.proc.stdout.fileno(), 65536)
                if not data:
                    return None
                self.pending += data.decode("utf-8", "replace")
        line, self.pending = self.pending.split("\n", 1)
        self.log.append(line)
        return line

    def run(self, command, want_stop=False):
        """The result record of `command` (and the stop record after it when `want_stop`)."""
        self.token += 1
        token = str(self.token)
        self.log.append(f">>> {token}-{command}")
        self.proc.stdin.write(f"{token}-{command}\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + TIMEOUT
        result = None
        while True:
            line = self._line(deadline)
            if line is None:
                return result, None
            if result is None and line.startswith(token + "^"):
                result = line[len(token) + 1:]
                if not want_stop or result.startswith("error"):
                    return result, None
            elif want_stop and line.startswith("*stopped"):
                if result is not None:
                    return result, line

    def close(self):
        try:
            self.proc.stdin.write("-gdb-exit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=10)
        except (BrokenPipeError, subprocess.TimeoutExpired):
            self.proc.kill()


def registers(svd_path):
    """(name, address, access, readAction) of every register of the register description."""
    found = []
    device = ET.parse(svd_path).getroot()
    for p in device.iter("peripheral"):
        base = int(p.findtext("baseAddress"), 0)
        for r in p.iter("register"):
            found.append((p.findtext("name") + "." + r.findtext("name"),
                          base + int(r.findtext("addressOffset"), 0), r.findtext("access"),
                          r.findtext("readAction") or ""))
    return found


def main():
    sim, firmware, source = sys.argv[1:4]
    svd_arg = sys.argv[4] if len(sys.argv) > 4 else None
    gdb = shutil.which("gdb-multiarch")
    if gdb is None:
        print("SKIP: gdb-multiarch is not installed (scripts/bootstrap installs it)")
        return 77
    launch_text = open(os.path.join(source, "sim/gdb/vscode/launch.json"), encoding="utf-8").read()
    # The page that shows the launch.json shows this one.
    if launch_text not in open(os.path.join(source, "docs/ide.md"), encoding="utf-8").read():
        fail("docs/ide.md does not show sim/gdb/vscode/launch.json as it is")
    launch = json.loads(launch_text)
    config = launch["configurations"][0]
    if config.get("type") != "cortex-debug" or config.get("servertype") != "external":
        fail("the launch.json is not a Cortex-Debug launch with an external server")
    expand = lambda text: text.replace("${workspaceFolder}", source)
    if os.path.basename(config["gdbPath"]) != "gdb-multiarch":
        fail(f"the launch.json names the debugger {config['gdbPath']}, not gdb-multiarch")
    executable = expand(config["executable"])
    if os.path.realpath(executable) != os.path.realpath(firmware):
        # A build folder elsewhere: the image this test was given stands in for the checkout's.
        executable = firmware

    work = tempfile.mkdtemp()
    out_path = os.path.join(work, "sim.out")
    out = open(out_path, "w")
    board = subprocess.Popen([sim, "--firmware", firmware, "--headless", "--gdb", "0", "--gdb-wait",
                              "--for", "600s"], stdout=out, stderr=subprocess.STDOUT)
    mi = None
    try:
        port = None
        for _ in range(200):
            m = re.search(r"gdb server on 127\.0\.0\.1:(\d+)", open(out_path).read())
            if m:
                port = m.group(1)
                break
            time.sleep(0.05)
        if port is None:
            fail("the simulator announced no gdb port", ("sim.out", open(out_path).read()))
        host = config["gdbTarget"].rsplit(":", 1)[0]
        target = f"{host}:{port}"

        mi = Mi(gdb)
        logs = lambda: [("gdb (machine interface)", "\n".join(mi.log)),
                        ("sim.out", open(out_path).read())]

        def ok(command, want_stop=False):
            result, stop = mi.run(command, want_stop)
            if result is None or result.startswith("error"):
                fail(f"Cortex-Debug's command '{command}' failed: {result}", *logs())
            if want_stop and stop is None:
                fail(f"no stop after '{command}'", *logs())
            return result, stop

        # Cortex-Debug's start of gdb, then the launch.json's own commands before the connection.
        for command in ["gdb-set mi-async on",
                        'interpreter-exec console "set print demangle on"',
                        'interpreter-exec console "set print asm-demangle on"',
                        "enable-pretty-printing",
                        f'file-exec-and-symbols "{executable}"',
                        'interpreter-exec console "set mem inaccessible-by-default off"']:
            ok(command)
        for command in config.get("preLaunchCommands", []):
            ok('interpreter-exec console "' + expand(command).replace('"', '\\"') + '"')
        # The connection of an external server, and its launch: reset, download, reset.
        ok(f"target-select extended-remote {target}")
        before = len(mi.log)
        ok('interpreter-exec console "monitor time"')
        if not re.search(r"cycle 0 \(24 MHz\)", "\n".join(mi.log[before:])):
            fail("the board did not wait at the reset vector for the debugger (--gdb-wait)", *logs())
        ok('interpreter-exec console "monitor reset halt"')
        ok("target-download")
        ok('interpreter-exec console "monitor reset halt"')
        ok("enable-pretty-printing")
        for command in config.get("postLaunchCommands", []):
            ok('interpreter-exec console "' + expand(command).replace('"', '\\"') + '"')
        # The registers of the reset vector (flash words 0 and 1).
        result, _ = ok("data-read-memory-bytes 0 8")
        words = re.search(r'contents="([0-9a-f]{16})"', result).group(1)
        sp0 = int.from_bytes(bytes.fromhex(words[:8]), "little")
        pc0 = int.from_bytes(bytes.fromhex(words[8:]), "little") & ~1
        result, _ = ok("data-list-register-values x 13 15")
        values = dict(re.findall(r'number="(\d+)",value="(0x[0-9a-f]+)"', result))
        if int(values["15"], 16) != pc0 or int(values["13"], 16) != sp0:
            fail(f"after monitor reset halt the registers are pc {values['15']} sp {values['13']}, "
                 f"not the reset vector's pc {pc0:#x} sp {sp0:#x}", *logs())
        # runToEntryPoint: a temporary breakpoint there, and a continue.
        entry = config.get("runToEntryPoint")
        if entry:
            ok(f"break-insert -t --function {entry}")
            _, stop = ok("exec-continue", want_stop=True)
            if f'func="{entry}"' not in stop or 'reason="breakpoint-hit"' not in stop:
                fail(f"the run did not stop at {entry}: {stop}", *logs())
        ok("thread-info")
        ok("stack-list-frames")
        ok("data-list-register-names")
        ok("data-list-register-values x")

        # The peripheral view reads each register of the description.
        svd = svd_arg or expand(config.get("svdFile", ""))
        read = refused = 0
        wrong = []
        if svd and os.path.exists(svd):
            for name, address, access, action in registers(svd):
                result, _ = mi.run(f"data-read-memory-bytes {address:#x} 4")
                served = result is not None and result.startswith("done")
                # A read that pops a FIFO would change the chip, and a write-only register has
                # nothing to read: the stub refuses both (the view shows a write-only one as such).
                if served == (action == "modify" or access == "write-only"):
                    wrong.append(f"{name} at {address:#x} ({access}, read action {action or '-'}): "
                                 f"{'served' if served else result}")
                elif served:
                    read += 1
                else:
                    refused += 1
            if wrong:
                fail("the peripheral view's reads: " + "; ".join(wrong), *logs())
        elif svd_arg:
            fail(f"no register description at {svd_arg}")
        ok("target-detach")
        print(f"ok: Cortex-Debug's launch against the stub: connect, reset halt, download, reset "
              f"halt (registers of the reset vector), run to {entry}")
        if read or refused:
            print(f"ok: the peripheral view read {read} registers of {os.path.basename(svd)}; "
                  f"the stub refused the {refused} whose read would change the chip or that are "
                  f"write-only")
        return 0
    finally:
        if mi:
            mi.close()
        board.kill()
        board.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
