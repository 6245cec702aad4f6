#!/usr/bin/env bash
# How trivane-sim takes its inputs: every file it reads, every path it writes and every value of
# a script is checked before the board runs, and refused with exit 2 and a message that names it.
# usage: inputs_test.sh TRIVANE_SIM FIRMWARE_ELF GROUP
#   GROUP: special-files, empty-paths, values, outputs, script-checks, help
group=$3
source "$(dirname "$0")/../../../tests/lib/sim_test.sh" "$1" "$2"
cd "$dir"

failures=0
# check CODE REGEX ARGS...: runs trivane-sim with ARGS (with a 20 s limit, so a file read without
# end fails instead of hanging) and expects exit code CODE and output matching the ERE REGEX.
check() {
  local code=$1 pattern=$2 rc=0
  shift 2
  timeout 20 "$sim" "$@" > out.txt 2>&1 || rc=$?
  if [ "$rc" != "$code" ] || ! grep -Eq -- "$pattern" out.txt; then
    echo "FAIL: trivane-sim $(printf '%q ' "$@" | cut -c1-200)"
    echo "  expected exit $code and output matching: $pattern"
    echo "  got exit $rc and:"
    head -c 2000 out.txt | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

# absent REGEX: the output of the last check has no line matching REGEX.
absent() {
  if grep -Eq -- "$1" out.txt; then
    echo "FAIL: the output has a line matching $1:"
    head -c 2000 out.txt | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}
# no_files NAME...: none of the files is there.
no_files() {
  local f
  for f in "$@"; do
    if [ -e "$f" ]; then
      echo "FAIL: $f was left behind"
      failures=$((failures + 1))
    fi
  done
}
printf 'wait 3.1s\nexpect row 0 "Trivane Dial Monitor"\n' > passes.scn

case $group in
special-files)
  # A device or a pipe would be read without end, a huge file whole into memory.
  mkfifo pipe.scn
  truncate -s 17M huge.scn
  truncate -s 17M huge.elf
  irregular='is not a regular file \(a device, pipe or socket\)'
  check 2 "^trivane-sim: /dev/zero: $irregular, not a script$" --script /dev/zero
  check 2 "^trivane-sim: pipe.scn: $irregular, not a script$" --script pipe.scn
  check 2 "^trivane-sim: huge.scn: is 17825792 bytes, larger than any script" --script huge.scn
  check 2 "^trivane-sim: cannot load the firmware image: /dev/zero: $irregular, not an image file$" \
    --firmware /dev/zero --for 1ms
  check 2 " pipe.scn: $irregular, not an image file" --firmware pipe.scn --for 1ms
  check 2 " huge.elf: is 17825792 bytes, larger than any image" --firmware huge.elf --for 1ms
  # A long path is shown cut, with its length.
  check 2 "^trivane-sim: cannot load the firmware image: 'f{200}...' \(5000 bytes\): cannot open \(File name too long\)$" \
    --firmware "$(printf 'f%.0s' {1..5000})" --for 1ms
  ;;
empty-paths)
  # Every option that takes a path, as --help lists them, in both spellings.
  options=$("$sim" --help | sed -nE 's/^  (--[a-z-]+) FILE.*/\1/p')
  if [ "$(echo "$options" | wc -w)" -lt 8 ]; then
    echo "FAIL: --help lists too few options with a FILE: $options"
    exit 1
  fi
  for option in $options; do
    check 2 "^trivane-sim: bad value '' of $option: an empty path names no file" \
      --headless --for 1ms "$option" ''
    check 2 "^trivane-sim: bad value '' of $option: an empty path names no file" \
      --headless --for 1ms "$option="
  done
  if ls -A | grep -Eqv '^(out.txt|passes.scn)$'; then
    echo "FAIL: an empty path left files behind: $(ls -A)"
    failures=$((failures + 1))
  fi
  ;;
values)
  # A value outside the range of the variable's type is refused before the run, with its column.
  for line in 'expect var encoders[0].counterValue -32768' 'set var encoders[0].counterValue -1' \
    'expect var encoders[0].counterValue 65536'; do
    printf 'wait 1ms\n%s\n' "$line" > value.scn
    check 2 "^trivane-sim: value.scn:2:(9|12): value -?[0-9]+ does not fit encoders\[0\].counterValue \(uint16, 2 bytes: 0 to 65535\)$" \
      --script value.scn
  done
  printf 'wait 3.1s\nexpect var encoders[0].counterValue 32768\nset var encoders[0].counterValue 65535\n' > fits.scn
  check 0 "^PASS fits.scn" --script fits.scn
  ;;
outputs)
  # Every file a run writes is checked before the board runs: a run that would pass ends with
  # exit 2 and no verdict.
  for option in --junit --vcd --profile --coverage --screenshot; do
    check 2 "^trivane-sim: cannot write the [a-zA-Z ]+ 'gone/out.png': No such file or directory$" \
      --script passes.scn "$option" gone/out.png
    absent '^(PASS|FAIL)'
  done
  check 2 "^trivane-sim: cannot write the recording 'gone/r.scn': No such file or directory$" \
    --headless --for 1ms --record gone/r.scn
  check 2 "^trivane-sim: cannot write the JUnit file '$dir': it is a directory$" \
    --script passes.scn --junit "$dir"
  # With several scripts, each one's picture FILE-SCRIPT.png.
  long=$(printf 'n%.0s' {1..250})
  cp passes.scn "$long.scn"
  check 2 "^trivane-sim: cannot write the picture 'end-nnnn[n.]*' \(258 bytes\): File name too long$" \
    --script passes.scn --script "$long.scn" --screenshot end.png
  absent '^(PASS|FAIL)'
  # A run that a later check stops leaves none of its files behind, nor do the checks.
  check 2 "cannot load the firmware image: missing.elf: cannot open" --firmware missing.elf \
    --for 1ms --junit j.xml --vcd t.vcd --profile p.out --coverage c.info --screenshot s.png
  check 2 "cannot load the firmware image" --firmware missing.elf --headless --for 1ms \
    --record r.scn
  no_files j.xml t.vcd p.out c.info s.png r.scn
  # The picture at the end of a run says where it went, as a script's screenshot does.
  check 0 '^t=0\.010000 s: picture of the screen written to end.png$' --headless --for 10ms \
    --screenshot end.png
  no_files missing-end.png
  [ -s end.png ] || { echo "FAIL: no end.png"; failures=$((failures + 1)); }
  check 0 '^t=3\.100000 s: picture of the screen written to end2.png$' --script passes.scn \
    --screenshot end2.png
  ;;
script-checks)
  # A script's screenshot file and an at earlier than the time reached are found before the
  # board runs: the scripts before it do not run either.
  printf 'wait 1ms\nscreenshot "gone/x.png"\n' > shot.scn
  check 2 "^trivane-sim: shot.scn:2:12: cannot write the picture 'gone/x.png': No such file or directory$" \
    --script passes.scn --script shot.scn
  absent '^(PASS|FAIL)'
  python3 -c 'print("wait 1ms\nscreenshot \"" + "a" * 1000000 + ".png\"")' > long.scn
  check 2 "^trivane-sim: long.scn:2:12: cannot write the picture 'a{200}...' \(1000004 bytes\): File name too long$" \
    --script long.scn
  absent '^(PASS|FAIL)'
  if [ "$(wc -c < out.txt)" -gt 1000 ]; then
    echo "FAIL: the long name is shown whole ($(wc -c < out.txt) bytes)"
    failures=$((failures + 1))
  fi
  printf 'at 2s\nwait 1ms\nat 1s\n' > at.scn
  check 2 "^trivane-sim: at.scn:3:4: the script is already at 2.001000 s here \(from the at on line 1 on\), past 1.000000 s$" \
    --script passes.scn --script at.scn
  absent '^(PASS|FAIL)'
  # Knob 0 takes 4 phase steps a detent.
  printf 'at 2s\nturn 0 3 every 20ms\nat 2.2s\n' > turn.scn
  check 2 "^trivane-sim: turn.scn:3:4: the script is already at 2.240000 s here" --script turn.scn
  # After an until the time is known only when the run gets there; the message has the column.
  printf 'until row 0 "Trivane Dial Monitor" within 5s\n  at 1ms\n' > late.scn
  check 2 "^late.scn:2:6: the script is already at [0-9.]+ s, past 0.001000 s$" --script late.scn
  ;;
help)
  # Every option's description starts in one column, also where it goes on in the next line,
  # and no option line runs past 81 columns.
  "$sim" --help > help.txt
  python3 - help.txt <<'EOF' || failures=$((failures + 1))
import re, sys
lines = open(sys.argv[1]).read().split("\n")
start = lines.index("options:") + 1
end = lines.index("", start)
columns = set()
for line in lines[start:end]:
    m = re.match(r"(  --[a-z-]+(?: \S+)?  +|  +)\S", line)
    if not m:
        sys.exit(f"FAIL: an option line of --help has no description: {line!r}")
    columns.add(len(m.group(1)))
    if len(line) > 81:
        sys.exit(f"FAIL: an option line of --help is {len(line)} columns wide: {line!r}")
if len(columns) != 1:
    sys.exit(f"FAIL: the option descriptions of --help start in columns {sorted(columns)}:\n" +
             "\n".join(lines[start:end]))
EOF
  grep -q -- '--vcd FILE .*RX, TX' help.txt ||
    { echo "FAIL: --help does not say that the VCD traces TX"; failures=$((failures + 1)); }
  ;;
*)
  echo "FAIL: unknown group '$group'"
  exit 1
  ;;
esac
if [ "$failures" -gt 0 ]; then
  exit 1
fi
echo "ok: $group"
