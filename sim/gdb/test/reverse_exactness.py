# Sourced by gdb-multiarch (gdb_reverse_test.sh) connected to trivane-sim: records registers,
# flags and a hash of SRAM at every instruction of a window that holds a SysTick entry and the
# receive interrupts of two characters, steps back through the window comparing every state,
# then checks reverse-continue against the breakpoint hits and the writes the forward run saw.
# Prints "exactness: N states compared" or raises with what differed (gdb -batch then exits).
import hashlib
import os

import gdb

SRAM = 0x20000000
SRAM_SIZE = 4096
SYSTICK = 15
SERIAL = 16 + 10
REGISTERS = ["r%d" % n for n in range(13)] + ["sp", "lr", "pc", "xpsr"]
MAX_STEPS = 30000


def run(command):
    return gdb.execute(command, to_string=True)


def state():
    frame = gdb.selected_frame()
    regs = tuple(int(frame.read_register(r)) & 0xFFFFFFFF for r in REGISTERS)
    sram = bytes(gdb.selected_inferior().read_memory(SRAM, SRAM_SIZE))
    return regs + (hashlib.sha1(sram).hexdigest(),)


def value(name):
    return int(gdb.parse_and_eval(name))


def cycle():
    text = run("monitor time")
    return int(text.split("cycle ")[1].split(" ")[0])


def check(what, got, want):
    if got != want:
        raise gdb.GdbError("%s: got %s, forward run had %s" % (what, got, want))


pty = os.environ["TRIVANE_PTY"]
rx_isr = int(gdb.parse_and_eval("(unsigned)&InterruptRX")) & ~1

# To a SysTick entry, then back before it: the window starts in the interrupted code. The two
# characters go on the line from there (an input in the past: a new future from here on).
run("break Tempix_SysTickISR")
run("continue")
run("delete")
run("reverse-stepi 4")
run("shell printf 12 > %s; sleep 1" % pty)
start_cycle = cycle()

states = [state()]
counts = [value("uartStrCount")]
exceptions = set()
rx_hits = []
while len(states) < MAX_STEPS:
    run("stepi")
    s = state()
    states.append(s)
    counts.append(value("uartStrCount"))
    exceptions.add(s[16] & 0x3F)
    if s[15] == rx_isr:
        rx_hits.append(len(states) - 1)
    if SYSTICK in exceptions and len(rx_hits) >= 2 and len(states) > rx_hits[-1] + 200:
        break
end_cycle = cycle()
if SYSTICK not in exceptions or len(rx_hits) < 2:
    raise gdb.GdbError(
        "the window of %d steps lacks a SysTick or two receive interrupts (exceptions %s)"
        % (len(states), sorted(exceptions)))

# Back through every state.
for i in range(len(states) - 2, -1, -1):
    run("reverse-stepi")
    check("state %d back" % i, state(), states[i])
check("cycle at the start", cycle(), start_cycle)

# Forward again to the end by time, then back to each receive handler's first instruction.
run("monitor goto %dc" % end_cycle)
run("maintenance flush register-cache")
check("state at the end, forward again", state(), states[-1])
run("break *%d" % rx_isr)
for i in reversed(rx_hits):
    run("reverse-continue")
    check("receive interrupt hit at step %d" % i, state(), states[i])
run("delete")

# The writes of uartStrCount: going back, each stops before the write (gdb tells the old and new
# value on its console).
writes = [i for i in range(len(counts) - 1) if counts[i + 1] != counts[i]]
run("monitor goto %dc" % end_cycle)
run("maintenance flush register-cache")
run("watch uartStrCount")
watch = gdb.breakpoints()[-1]
for n, i in enumerate(reversed(writes)):
    run("reverse-continue")
    check("write before step %d" % (i + 1), state(), states[i])
    check("watchpoint hits", watch.hit_count, n + 1)
run("delete")

print("exactness: %d states compared going back, %d breakpoint hits, %d writes"
      % (len(states), len(rx_hits), len(writes)))
