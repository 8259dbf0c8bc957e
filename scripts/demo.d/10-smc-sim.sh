#!/usr/bin/env bash
# Demo step: the simulated SMC. Starts tessary-smc-sim with the Apple-silicon laptop profile,
# shows the fans, puts fan 0 under manual control at 3000 RPM, shows the fans again, reads a
# CPU temperature key and stops the simulator.
set -euo pipefail
: "${TESSARY_BUILD_DIR:?TESSARY_BUILD_DIR must name the build folder}"
: "${TESSARY_DEMO_DIR:?TESSARY_DEMO_DIR must name the demo folder}"

sim="$TESSARY_BUILD_DIR/bin/tessary-smc-sim"
socket="$TESSARY_DEMO_DIR/smc-sim-demo.sock"
log="$TESSARY_DEMO_DIR/smc-sim-demo.log"

"$sim" serve --profile apple-silicon --socket "$socket" 2>"$log" &
sim_pid=$!
stop_simulator() {
  kill -TERM "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
}
trap stop_simulator EXIT

# The socket file appears only once the simulator listens; wait for it, for at most 10 s.
for _ in $(seq 100); do
  [ -S "$socket" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
[ -S "$socket" ] || { echo "the simulator did not start" >&2; cat "$log" >&2; exit 1; }

ctl() { "$sim" ctl --socket "$socket" "$@"; }

echo "--- fans as the machine runs them"
ctl fans
echo "--- fan 0 to manual mode (F0md = 1), target 3000 RPM (F0Tg)"
ctl write F0md 1
ctl write F0Tg 3000
echo "--- fans now"
ctl fans
echo "--- a CPU temperature key"
ctl read Tp01
