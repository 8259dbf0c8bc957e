#!/usr/bin/env bash
# Demo step: fan control through the helper. Starts tessary-smc-sim (Apple-silicon profile)
# and the helper on sockets in the demo folder, with tessary-fanctl as the one authorised
# client; sets and resets a fan; applies a curve while the simulated machine is under load and
# shows the fans following it; pushes the CPU past 95 °C so the thermal watchdog sends every
# fan to its maximum; then hands every fan back with reset-all. The helper is told to use the
# simulator (TESSARY_SMC_TRANSPORT=sim) so the demo never drives a real machine's fans; the step
# says which transport the helper chose and which one `auto` would pick on this machine.
set -euo pipefail
: "${TESSARY_BUILD_DIR:?TESSARY_BUILD_DIR must name the build folder}"
: "${TESSARY_DEMO_DIR:?TESSARY_DEMO_DIR must name the demo folder}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

sim="$TESSARY_BUILD_DIR/bin/tessary-smc-sim"
helper="$TESSARY_BUILD_DIR/bin/com.orvane.Tessary.SMCHelper"
fanctl="$TESSARY_BUILD_DIR/bin/tessary-fanctl"
curve="$root/share/curves/demo-curve.json"
sim_socket="$TESSARY_DEMO_DIR/fan-sim.sock"
helper_socket="$TESSARY_DEMO_DIR/com.orvane.Tessary.SMCHelper.sock"
sim_log="$TESSARY_DEMO_DIR/fan-sim.log"
helper_log="$TESSARY_DEMO_DIR/helper.log"

pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT

# Waits (at most 10 s) for a socket to appear while its process $2 still runs.
wait_for_socket() {
  for _ in $(seq 100); do
    [ -S "$1" ] && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

"$sim" serve --profile apple-silicon --socket "$sim_socket" 2>"$sim_log" &
pids+=($!)
wait_for_socket "$sim_socket" "${pids[-1]}" || { echo "the simulator did not start" >&2; cat "$sim_log" >&2; exit 1; }

# The helper serves only a client file that nobody but root can change.
chmod go-w "$fanctl"
TESSARY_HELPER_SOCKET="$helper_socket" TESSARY_HELPER_STATE_DIR="$TESSARY_DEMO_DIR/helper-state" \
  TESSARY_SMC_TRANSPORT=sim TESSARY_SMC_SIM_SOCKET="$sim_socket" \
  TESSARY_HELPER_CLIENT="$fanctl" "$helper" 2>"$helper_log" &
pids+=($!)
wait_for_socket "$helper_socket" "${pids[-1]}" || { echo "the helper did not start" >&2; cat "$helper_log" >&2; exit 1; }

export TESSARY_HELPER_SOCKET="$helper_socket"
ctl() { "$sim" ctl --socket "$sim_socket" "$@"; }
show() { echo "--- $1"; ctl temp; ctl fans; }

# The same order as the helper's auto choice (docs/smc-sysfs.md).
sysfs="${TESSARY_SYSFS_ROOT:-/sys}"
# PWM channels with a tachometer (pwmN, pwmN_enable and fanN_input on one chip): a PC's fans.
pwm_fans=()
for chip in "$sysfs"/class/hwmon/hwmon*; do
  for pwm in "$chip"/pwm[0-9]*; do
    n="${pwm##*/pwm}"
    [[ $n =~ ^[0-9]+$ ]] || continue
    [ -e "$chip/pwm${n}_enable" ] && [ -e "$chip/fan${n}_input" ] &&
      pwm_fans+=("$(cat "$chip/name" 2>/dev/null || echo "${chip##*/}") pwm$n")
  done
done
calibration="${TESSARY_FAN_CALIBRATION:-/var/lib/tessary/fan-calibration.json}"
if [ -d "$sysfs/devices/platform/applesmc.768" ]; then
  auto_choice="applesmc ($sysfs/devices/platform/applesmc.768)"
elif grep -qsx macsmc_hwmon "$sysfs"/class/hwmon/*/name; then
  auto_choice="macsmc (the macsmc_hwmon chip under $sysfs/class/hwmon)"
elif [ "${#pwm_fans[@]}" -gt 0 ]; then
  if [ -s "$calibration" ]; then
    calibrated="the calibration table $calibration says which are driven"
  else
    calibrated="read-only until 'com.orvane.Tessary.SMCHelper --calibrate' measures them"
  fi
  listed="${pwm_fans[0]}"
  for fan in "${pwm_fans[@]:1}"; do listed+=", $fan"; done
  auto_choice="hwmon (${#pwm_fans[@]} PWM fans: $listed; $calibrated)"
else
  auto_choice="sim when TESSARY_SMC_SIM_SOCKET names a simulator (the installed service sets it), else none: no applesmc device, no macsmc_hwmon chip, no PWM fan with a tachometer"
fi
echo "--- SMC transport"
chosen="$(grep -o 'SMC transport: .*' "$helper_log" | head -n 1 || true)"
echo "helper: ${chosen:-SMC transport: sim (its start log went to the journal)}"
echo "auto would choose on this machine: $auto_choice"

echo "--- helper version"
"$fanctl" version
echo "--- fan 0 to 3000 RPM (range 1200-6000)"
"$fanctl" set 0 3000 --min 1200 --max 6000
show "fans"
echo "--- fan 0 back to automatic"
"$fanctl" reset 0
show "fans"

echo "--- the machine under 80 % load, curve $(basename "$curve") applied (a tick every 5 s)"
ctl load 80
"$fanctl" curve "$curve"
for tick in 1 2 3; do
  sleep 5
  show "after about $((tick * 5)) s"
done

echo "--- CPU pinned at 97 °C: the watchdog takes over at the next tick"
ctl set-temp 97
for _ in $(seq 80); do
  ctl fans --json | python3 -c 'import json,sys; sys.exit(0 if all(f["target"] == f["max"] for f in json.load(sys.stdin)) else 1)' && break
  sleep 0.1
done
show "fans at their maximum"

echo "--- reset-all: curve stopped, every fan back to automatic"
"$fanctl" reset-all
ctl fans
