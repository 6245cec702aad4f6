#!/usr/bin/env bash
# How trivane-sim takes its inputs: every file it reads, every path it writes and every value of
# a script is checked before the board runs, and refused with exit 2 and a message that names it.
# usage: inputs_test.sh TRIVANE_SIM FIRMWARE_ELF GROUP
#   GROUP: special-files, empty-paths, values, help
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
  check 2 "/dev/zero: $irregular, not an image file" --firmware /dev/zero --for 1ms
  check 2 "pipe.scn: $irregular, not an image file" --firmware pipe.scn --for 1ms
  check 2 "huge.elf: is 17825792 bytes, larger than any image" --firmware huge.elf --for 1ms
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
  if ls -A | grep -qv '^out.txt$'; then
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
