# Starts a virtual device in the background and waits for its pseudo-terminal.
# Sourced by the scripts.
#
#   kelvor_start_sim WORKDIR SIM [ARGS...]
#
# Runs SIM ARGS with its standard output in WORKDIR/sim.out and errors in
# WORKDIR/sim.err, and sets sim_pid and port (the device's path, the first line
# it prints). Returns 1, with the device's errors on stderr, when it did not
# start within 10 s.
kelvor_start_sim() {
  local work=$1 sim=$2
  shift 2
  "$sim" "$@" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  port=""
  local _
  for _ in $(seq 100); do
    port=$(head -n 1 "$work/sim.out" 2>/dev/null || true)
    [ -n "$port" ] && return 0
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/sim.err" >&2
  return 1
}
