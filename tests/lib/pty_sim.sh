# Helpers of the tests that feed `trivane-sim --serial pty`, sourced after sim_test.sh:
# `start_pty_sim SPEED DURATION` starts it headless, paced at SPEED for DURATION of virtual time,
# its output in $dir/sim.out, and sets `sim_pid` and `pty` once it has announced the pty (or
# returns 1); `in_output TEXT` waits up to 20 s for TEXT in that output (or returns 1).
in_output() {
  local i
  for ((i = 0; i < 400; i++)); do
    grep -qF -- "$1" "$dir/sim.out" && return 0
    sleep 0.05
  done
  return 1
}

start_pty_sim() {
  "$sim" --firmware "$firmware" --headless --serial pty --speed "$1" --for "$2" \
    > "$dir/sim.out" 2>&1 &
  sim_pid=$!
  in_output "serial port on /dev/pts/" || return 1
  pty=$(grep -o 'serial port on /dev/pts/[0-9]*' "$dir/sim.out" | grep -o '/dev/pts/[0-9]*')
}
