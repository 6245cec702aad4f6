# Helpers of the tests that drive the terminal view in tmux, sourced after sim_test.sh: `start`
# runs trivane-sim with the given options in a pane (a test with a pane script of its own starts
# the session itself, on "$sock"), `screen` captures it, `wait_for` waits for a text, `keys`
# types, `virtual_time` reads the status line's time and `wait_virtual` waits for it to pass.
sock=$dir/tmux
test_cleanup() { tmux -S "$sock" kill-server 2>/dev/null; }

start() {
  tmux -S "$sock" new-session -d -x 80 -y 24 -c "$dir" \
    "env LANG=C.UTF-8 $(printf '%q ' "$sim" --firmware "$firmware" "$@"); sleep 60"
}
screen() { tmux -S "$sock" capture-pane -p; }
# Waits up to $2 seconds (default 15) for the pane to show the text $1.
wait_for() {
  local text=$1 limit=${2:-15} i
  for ((i = 0; i < limit * 20; i++)); do
    if screen | grep -qF -- "$text"; then
      return 0
    fi
    sleep 0.05
  done
  echo "FAIL: the view never showed '$text'; it shows:"
  screen
  exit 1
}
keys() { tmux -S "$sock" send-keys "$@"; }
# The virtual time the status line shows, e.g. "4.512".
virtual_time() { screen | sed -n 's/.*   t \([0-9.]*\) s   .*/\1/p'; }
# Waits until the board's virtual time is $1 seconds past what the view shows now: a key sent
# then reaches the board after everything that was due by then, however late the host runs it.
wait_virtual() {
  local from i
  from=$(virtual_time)
  for ((i = 0; i < 400; i++)); do
    awk -v t="$(virtual_time)" -v f="$from" -v d="$1" 'BEGIN { exit !(t != "" && t >= f + d) }' &&
      return 0
    sleep 0.05
  done
  echo "FAIL: virtual time did not pass $from + $1 s"
  screen
  exit 1
}
