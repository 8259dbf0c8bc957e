#!/usr/bin/env bash
# The package test stage: builds the Debian package from a preset's build folder, compares its
# contents with packaging/layout.txt, runs lintian, installs it with apt-get, runs the installed
# programs from their installed paths (the application answering through the installed bridge,
# the helper started from its installed units serving the installed application and refusing a
# copy, the widget host drawing from the installed extension, the fans handed back when the
# helper is killed (by the unit's ExecStopPost line) and when it stops), then removes and purges
# it and checks that only the user's data is left.
#
#   bash scripts/package-test.sh [PRESET]      as root; PRESET defaults to "default"
#
# Every check prints "ok" or "FAIL" with what was expected; the status is 1 when any failed.
# The package is purged again on every way out, so a failed run leaves the machine as it was
# (apart from the system group "tessary", which stays like every Debian system group).
set -uo pipefail

preset=${1:-default}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/$preset
layout=$root/packaging/layout.txt
work=$(mktemp -d /tmp/tessary-package-test.XXXXXX)
chmod 0755 "$work"
failures=0
pids=()
installed=no
made=()        # sockets and folders this run made outside $work, removed again at the end
made_trees=()  # folders this run made outside $work, removed with everything in them

say() { printf '\n== %s\n' "$*"; }
pass() { printf 'ok   %s\n' "$*"; }
fail() {
    printf 'FAIL %s\n' "$*"
    failures=$((failures + 1))
}
# Stops the stage at a failure the later steps cannot run without.
fatal() {
    fail "$*"
    exit 1
}
show() { sed 's/^/     | /' "$@"; }

stop_pids() {
    local pid
    for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}

cleanup() {
    stop_pids "${pids[@]}"
    local i
    for ((i = ${#made_trees[@]} - 1; i >= 0; i--)); do rm -rf "${made_trees[i]}"; done
    for ((i = ${#made[@]} - 1; i >= 0; i--)); do
        if [[ -d ${made[i]} ]]; then rmdir "${made[i]}" 2>/dev/null; else rm -f "${made[i]}"; fi
    done
    if [[ $installed == yes ]]; then
        apt-get purge -y -q tessary >"$work/cleanup-purge.log" 2>&1 || show "$work/cleanup-purge.log"
    fi
    rm -rf "$work"
    if ((failures > 0)); then
        printf '\npackage test: %d check(s) failed\n' "$failures"
        exit 1
    fi
    printf '\npackage test: all checks passed\n'
}
trap cleanup EXIT

# Waits (up to 15 s) until PATH is a socket; the programs create theirs at start.
wait_for_socket() {
    local path=$1 pid=$2 i
    for ((i = 0; i < 150; i++)); do
        [[ -S $path ]] && return 0
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

# Fails when something answers on socket PATH already (another instance would be tested).
require_free_socket() {
    local path=$1
    [[ -e $path ]] || return 0
    if python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])' "$path" 2>/dev/null; then
        fatal "something already listens on $path; stop it before the package test"
    fi
    rm -f "$path"
}

# A setting of an installed unit file: every value of KEY=, one per line.
unit_values() { sed -n "s/^$2=//p" "$1"; }

[[ $(id -u) == 0 ]] || fatal "the package test installs a package and starts the helper: run it as root"
for tool in cmake cpack dpkg-deb dpkg-shlibdeps lintian apt-get systemd-socket-activate systemd-analyze deb-systemd-helper python3 man; do
    command -v "$tool" >/dev/null || fatal "$tool is missing (scripts/packages.txt lists the packages the tests need)"
done
if dpkg-query -W -f='${Status}' tessary 2>/dev/null | grep -q 'installed'; then
    fatal "a tessary package is installed already; purge it first (apt-get purge tessary)"
fi

# ---------------------------------------------------------------------------------------------
say "build the package ($build)"
if [[ ! -f $build/CMakeCache.txt ]]; then
    (cd "$root" && cmake --preset "$preset") >"$work/configure.log" 2>&1 || {
        show "$work/configure.log"
        fatal "cmake --preset $preset"
    }
fi
targets=(tessary TessaryApp com.orvane.Tessary.SMCHelper tessary-mcp tessary-open tessary-fanctl
    tessary-widget-host tessary-smc-sim TessaryWidgets tessary_package_files)
cmake --build "$build" --target "${targets[@]}" >"$work/build.log" 2>&1 || {
    tail -n 40 "$work/build.log" | show
    fatal "building the installed programs"
}
rm -f "$build"/tessary_*.deb
(cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1 || {
    show "$work/cpack.log"
    fatal "cpack -G DEB"
}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$(ls "$build"/tessary_*.deb)
arch=$(dpkg --print-architecture)
if [[ $deb == "$build/tessary_${version}-1_${arch}.deb" ]]; then
    pass "built $(basename "$deb") (project version $version)"
else
    fail "package file $deb, expected tessary_${version}-1_${arch}.deb"
fi
control=$work/control
dpkg-deb -f "$deb" >"$control"
for field in "Package: tessary" "Version: ${version}-1" "Section: utils" "Architecture: $arch"; do
    if grep -qx "$field" "$control"; then
        pass "control: $field"
    else
        fail "control lacks \"$field\""
    fi
done
if grep -q '^Depends:.*libc6' "$control" && grep -q '^Depends:.*adduser' "$control"; then
    pass "Depends has the libraries from dpkg-shlibdeps and adduser"
else
    fail "Depends lacks libc6 (shlibdeps) or adduser:"
    grep '^Depends' "$control" | show
fi

# ---------------------------------------------------------------------------------------------
say "contents against $layout"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { path = $6; for (i = 7; i <= NF; i++) path = path " " $i;
    sub(/^\./, "", path); print $1, $2, path }' | sort >"$work/contents"
grep -v -e '^#' -e '^[[:space:]]*$' "$layout" | sort >"$work/layout"
if diff -q "$work/layout" "$work/contents" >/dev/null; then
    pass "$(wc -l <"$work/contents") files and links, each as documented"
else
    fail "the package differs from the documented layout"
    comm -23 "$work/layout" "$work/contents" | sed 's/^/     | missing from the package: /'
    comm -13 "$work/layout" "$work/contents" | sed 's/^/     | not in the documented layout: /'
fi
for script in postinst prerm postrm; do
    mode=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - "./$script" 2>/dev/null | awk '{print $1}')
    if [[ $mode == -rwxr-xr-x ]]; then
        pass "maintainer script $script (0755)"
    else
        fail "maintainer script $script: mode '$mode'"
    fi
done

# ---------------------------------------------------------------------------------------------
say "lintian"
lintian --fail-on error --display-level '>=warning' --allow-root "$deb" >"$work/lintian.log" 2>&1
status=$?
[[ -s $work/lintian.log ]] && show "$work/lintian.log"
if ((status == 0)); then
    pass "lintian: no errors"
else
    fail "lintian reports errors (status $status)"
fi

# ---------------------------------------------------------------------------------------------
say "install with apt-get"
installed=yes
apt-get install -y -q -o DPkg::Lock::Timeout=300 "$deb" >"$work/install.log" 2>&1 || {
    tail -n 30 "$work/install.log" | show
    fatal "apt-get install $deb"
}
pass "apt-get install ./$(basename "$deb")"
bundle=/opt/Tessary/Tessary.app
socket_unit=/lib/systemd/system/com.orvane.Tessary.SMCHelper.socket
service_unit=/lib/systemd/system/com.orvane.Tessary.SMCHelper.service
user_unit=/usr/lib/systemd/user/tessary.service
if getent group tessary >/dev/null; then
    pass "system group tessary exists"
else
    fail "postinst did not make the group tessary"
fi
if [[ -L /etc/systemd/system/sockets.target.wants/com.orvane.Tessary.SMCHelper.socket ]]; then
    pass "helper socket enabled (sockets.target.wants)"
else
    fail "helper socket not enabled"
fi
if [[ -L /etc/systemd/user/default.target.wants/tessary.service ]]; then
    pass "user unit enabled (default.target.wants)"
else
    fail "user unit tessary.service not enabled"
fi
for command in tessary tessary-mcp tessary-fanctl tessary-widget-host tessary-smc-sim tessary-open; do
    found=$(PATH=/usr/local/bin:/usr/bin:/bin command -v "$command")
    if [[ $found == /usr/bin/$command && -x $found ]]; then
        pass "$command on the PATH"
    else
        fail "$command not on the PATH ($found)"
    fi
    page=/usr/share/man/man1/$command.1.gz
    if [[ -f $page ]] && MANWIDTH=80 man --warnings -l "$page" 2>"$work/man.err" | grep -q .; then
        if [[ -s $work/man.err ]]; then
            fail "man page of $command has warnings"
            show "$work/man.err"
        else
            pass "man $command"
        fi
    else
        fail "man page $page missing or empty"
    fi
done
if /usr/bin/tessary --version | grep -qx "Tessary $version"; then pass "tessary --version"; else fail "tessary --version is not 'Tessary $version'"; fi
changelog_top=$(zcat /usr/share/doc/tessary/changelog.Debian.gz | head -n 1)
if [[ $changelog_top == "tessary (${version}-1) "* ]]; then
    pass "changelog.Debian.gz names ${version}-1"
else
    fail "changelog.Debian.gz starts with '$changelog_top', not the package's version"
fi
exec_line=$(grep '^Exec=' /usr/share/applications/com.orvane.Tessary.desktop)
if [[ $exec_line == "Exec=$bundle/Contents/MacOS/Tessary" ]]; then
    pass "desktop entry starts the bundle's Tessary"
else
    fail "desktop entry: $exec_line"
fi

if systemd-analyze verify "$socket_unit" "$service_unit" >"$work/verify.log" 2>&1 && [[ ! -s $work/verify.log ]]; then
    pass "systemd-analyze verify accepts the helper's units"
else
    fail "systemd-analyze verify on the helper's units:"
    show "$work/verify.log"
fi

# ---------------------------------------------------------------------------------------------
say "the helper from its installed units, the simulated SMC, the application"
listen=$(unit_values "$socket_unit" ListenStream)
socket_mode=$(unit_values "$socket_unit" SocketMode)
socket_group=$(unit_values "$socket_unit" SocketGroup)
helper_exec=$(unit_values "$service_unit" ExecStart)
helper_stop_post=$(unit_values "$service_unit" ExecStopPost)
# The command lines split into words as systemd splits them (the units quote nothing).
read -ra helper_command <<<"$helper_exec"
read -ra stop_post_command <<<"$helper_stop_post"
runtime_directory=/run/$(unit_values "$service_unit" RuntimeDirectory)
mapfile -t helper_env < <(unit_values "$service_unit" Environment)
# What systemd sets for every command of the unit, from RuntimeDirectory=.
helper_env+=("RUNTIME_DIRECTORY=$runtime_directory")
sim_socket=
for assignment in "${helper_env[@]}"; do
    [[ $assignment == TESSARY_SMC_SIM_SOCKET=* ]] && sim_socket=${assignment#*=}
done
[[ -n $listen && -n $helper_exec && -n $helper_stop_post && -n $sim_socket && $runtime_directory != /run/ ]] ||
    fatal "the helper's units lack ListenStream, ExecStart, ExecStopPost, RuntimeDirectory or TESSARY_SMC_SIM_SOCKET"
require_free_socket "$listen"
require_free_socket "$sim_socket"
for folder in "$(dirname "$listen")" "$(dirname "$sim_socket")"; do
    [[ -d $folder ]] || { mkdir -m 0755 "$folder" && made+=("$folder"); }
done
# The runtime folder systemd would make (RuntimeDirectoryMode=0700), with the record and the
# helper's locks in it; removed again with all it holds. One left by an earlier run (systemd
# keeps it, RuntimeDirectoryPreserve=yes) is used when no helper holds its serving lock.
if [[ -e $runtime_directory ]]; then
    if [[ -e $runtime_directory/serving.lock ]] && ! flock -n "$runtime_directory/serving.lock" true; then
        fatal "a helper holds $runtime_directory/serving.lock; stop it before the package test"
    fi
    [[ -e $runtime_directory/manual-fans.json ]] &&
        fatal "$runtime_directory/manual-fans.json names fans a helper took; hand them back first"
    pass "$runtime_directory left by an earlier run, and no helper holds it"
else
    mkdir -m 0700 "$runtime_directory" && made_trees+=("$runtime_directory")
fi
made+=("$listen" "$sim_socket")

/usr/bin/tessary-smc-sim serve --profile apple-silicon --socket "$sim_socket" >"$work/sim.log" 2>&1 &
pids+=($!)
wait_for_socket "$sim_socket" $! || { show "$work/sim.log"; fatal "tessary-smc-sim did not start"; }

# systemd-socket-activate hands the program only what -E names, as systemd hands a service only
# its unit's Environment= lines.
activate_env=(-E TESSARY_LOG_LEVEL=debug)
for assignment in "${helper_env[@]}"; do activate_env+=(-E "$assignment"); done
# Starts the helper as its units would; sets helper_pid.
start_helper() {
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        systemd-socket-activate -l "$listen" "${activate_env[@]}" "${helper_command[@]}" >>"$work/helper.log" 2>&1 &
    helper_pid=$!
    pids+=("$helper_pid")
    wait_for_socket "$listen" $helper_pid || { show "$work/helper.log"; fatal "systemd-socket-activate did not listen on $listen"; }
    # What systemd would do with the socket unit's settings.
    chgrp "$socket_group" "$listen" && chmod "$socket_mode" "$listen"
}
start_helper
pass "helper listening on $listen ($(stat -c '%A %U:%G' "$listen"))"

# One user's session, with a home of its own.
home=$work/home
mkdir -m 0700 "$home" "$work/runtime"
session_env=(HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
    XDG_STATE_HOME="$home/.local/state" XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$work/runtime"
    PATH=/usr/local/bin:/usr/bin:/bin)
mapfile -t app_env < <(unit_values "$user_unit" Environment)
app_exec=$(unit_values "$user_unit" ExecStart)
read -ra app_command <<<"$app_exec"
env -i "${session_env[@]}" "${app_env[@]}" "${app_command[@]}" >"$work/app.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")
agent_socket=$home/.local/share/Tessary/mcp.sock
wait_for_socket "$agent_socket" $app_pid || { show "$work/app.log"; fatal "the installed Tessary did not open $agent_socket"; }
pass "Tessary started from the user unit's ExecStart ($app_exec)"

# ---------------------------------------------------------------------------------------------
say "an agent through the installed bridge"
mcp_session() {
    local request
    printf '%s\n' '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"package-test","version":"1"}}}'
    printf '%s\n' '{"jsonrpc":"2.0","method":"notifications/initialized"}'
    for request in "$@"; do printf '%s\n' "$request"; done
}
# Prints "ok" or the reason the reply with ID is not a successful tool result.
tool_result() {
    python3 - "$1" "$2" <<'EOF'
import json, sys
replies = {}
for line in open(sys.argv[1]):
    if line.strip():
        message = json.loads(line)
        replies[message.get("id")] = message
reply = replies.get(int(sys.argv[2]))
if reply is None:
    print("no reply")
elif "error" in reply:
    print("error " + json.dumps(reply["error"]))
elif reply["result"].get("isError"):
    print("tool error: " + reply["result"]["content"][0]["text"])
else:
    print("ok")
EOF
}
mcp_session \
    '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_system_summary","arguments":{}}}' \
    '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"set_fan_speed","arguments":{"rpm":3000,"fan_id":0}}}' |
    env -i "${session_env[@]}" /usr/bin/tessary-mcp >"$work/mcp.out" 2>"$work/mcp.err"
served_version=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["result"]["serverInfo"]["version"])' "$work/mcp.out" 2>/dev/null)
if [[ $served_version == "$version" ]]; then
    pass "bridge initialize: version $version from the bundle"
else
    fail "bridge initialize: version '$served_version', expected $version"
fi
result=$(tool_result "$work/mcp.out" 1)
if [[ $result == ok ]]; then
    pass "get_system_summary answered by the installed Tessary"
else
    fail "get_system_summary: $result"
    show "$work/mcp.err"
fi
result=$(tool_result "$work/mcp.out" 2)
if [[ $result == ok ]]; then
    pass "set_fan_speed: agent -> tessary-mcp -> Tessary -> helper"
else
    fail "set_fan_speed through the installed chain: $result"
    show "$work/helper.log"
fi
fans=$(/usr/bin/tessary-smc-sim ctl --socket "$sim_socket" fans --json)
if python3 -c 'import json,sys; f=json.loads(sys.argv[1])[0]; sys.exit(0 if f["mode"]=="manual" and abs(f["target"]-3000)<1 else 1)' "$fans"; then
    pass "the simulated SMC holds fan 0 at 3000 rpm in manual mode"
else
    fail "fan 0 not at 3000 rpm manual: $fans"
fi

# ---------------------------------------------------------------------------------------------
say "the helper refuses a copy of the application"
/usr/bin/tessary-smc-sim ctl --socket "$sim_socket" journal --clear >/dev/null
copy=$work/copy/Tessary.app
mkdir -p "$work/copy" && cp -a "$bundle" "$copy"
copy_home=$work/copy-home
mkdir -m 0700 "$copy_home"
copy_env=(HOME="$copy_home" XDG_DATA_HOME="$copy_home/.local/share" XDG_CONFIG_HOME="$copy_home/.config"
    XDG_STATE_HOME="$copy_home/.local/state" PATH=/usr/bin:/bin "${app_env[@]}")
env -i "${copy_env[@]}" "$copy/Contents/MacOS/Tessary" >"$work/copy.log" 2>&1 &
copy_pid=$!
pids+=("$copy_pid")
if wait_for_socket "$copy_home/.local/share/Tessary/mcp.sock" $copy_pid; then
    call_status=0
    env -i "${copy_env[@]}" "$copy/Contents/MacOS/Tessary" call set_fan_speed '{"rpm":5000,"fan_id":1}' \
        >"$work/copy-call.out" 2>"$work/copy-call.err" || call_status=$?
    if ((call_status != 0)) && grep -q 'refused this application' "$work/copy-call.err"; then
        pass "set_fan_speed from $copy/Contents/MacOS/Tessary refused"
    else
        fail "the copy's set_fan_speed was not refused:"
        show "$work/copy-call.out" "$work/copy-call.err"
    fi
else
    fail "the copied Tessary did not start"
    show "$work/copy.log"
fi
stop_pids $copy_pid
/usr/bin/tessary-fanctl --socket "$listen" version >"$work/fanctl.out" 2>&1
if [[ $? == 3 ]]; then
    pass "tessary-fanctl (not the authorised client) refused, status 3"
else
    fail "tessary-fanctl was not refused: $(cat "$work/fanctl.out")"
fi
journal=$(/usr/bin/tessary-smc-sim ctl --socket "$sim_socket" journal --json)
if python3 -c 'import json,sys; sys.exit(any(e["command"]=="write" for e in json.loads(sys.argv[1])))' "$journal"; then
    pass "no SMC write reached the simulator from a refused client"
else
    fail "the SMC was written while only refused clients asked"
fi
if grep -q 'Refus\|refus' "$work/helper.log"; then
    pass "the helper logged the refusals"
else
    fail "no refusal in the helper's log"
fi

# ---------------------------------------------------------------------------------------------
say "the widgets from the installed extension"
snapshot=$home/.local/share/widget_data.json
for ((i = 0; i < 100; i++)); do
    [[ -s $snapshot ]] && break
    sleep 0.1
done
if [[ -s $snapshot ]]; then
    pass "Tessary wrote the widget snapshot"
else
    fail "no widget snapshot at $snapshot"
fi
env -i "${session_env[@]}" LD_DEBUG=files /usr/bin/tessary-widget-host render --kind all --family systemSmall \
    --appearance light --out "$work/widgets" >"$work/widgets.out" 2>"$work/widgets.err"
status=$?
pictures=$(find "$work/widgets" -name '*.png' -size +1k 2>/dev/null | wc -l)
if ((status == 0 && pictures >= 3)) && [[ -s $work/widgets/index.html ]]; then
    pass "tessary-widget-host render: $pictures pictures and index.html"
else
    fail "tessary-widget-host render: status $status, $pictures pictures"
    grep -v '^ *[0-9]*:' "$work/widgets.err" | show
fi
if grep -q "file=$bundle/Contents/PlugIns/libTessaryWidgets.so" "$work/widgets.err"; then
    pass "the extension was loaded from $bundle/Contents/PlugIns"
else
    fail "the widget host did not load $bundle/Contents/PlugIns/libTessaryWidgets.so"
fi

# ---------------------------------------------------------------------------------------------
say "killed: the unit's ExecStopPost hands the fans back"
# Prints the mode of fan INDEX in the simulated SMC.
fan_mode() {
    /usr/bin/tessary-smc-sim ctl --socket "$sim_socket" fans --json |
        python3 -c 'import json,sys; print(json.load(sys.stdin)[int(sys.argv[1])]["mode"])' "$1"
}
record=$runtime_directory/manual-fans.json
if python3 -c 'import json,sys; sys.exit(0 if [f["fan"] for f in json.load(open(sys.argv[1]))["fans"]] == [0] else 1)' "$record" 2>/dev/null; then
    pass "the helper recorded fan 0 in $record before taking it"
else
    fail "no record naming fan 0 at $record"
fi
kill -KILL $helper_pid
wait $helper_pid 2>/dev/null
if [[ $(fan_mode 0) == manual ]]; then
    pass "SIGKILL left fan 0 manual"
else
    fail "fan 0 was not manual after SIGKILL"
fi
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${helper_env[@]}" "${stop_post_command[@]}" >"$work/stop-post.out" 2>"$work/stop-post.err"
status=$?
if ((status == 0)) && [[ $(fan_mode 0) == auto && ! -e $record ]] && grep -qx 'fan 0: automatic' "$work/stop-post.out"; then
    pass "ExecStopPost ($helper_stop_post) handed fan 0 back and removed the record"
else
    fail "ExecStopPost: status $status, fan 0 $(fan_mode 0), record $( [[ -e $record ]] && echo kept || echo gone)"
    show "$work/stop-post.out" "$work/stop-post.err"
fi
rm -f "$listen"
start_helper
env -i "${session_env[@]}" "${app_env[@]}" "$bundle/Contents/MacOS/Tessary" call set_fan_speed '{"rpm":3000,"fan_id":1}' \
    >"$work/set-again.out" 2>&1
if [[ $(fan_mode 1) == manual ]]; then
    pass "a new helper drives fan 1"
else
    fail "fan 1 not manual through the new helper"
    show "$work/set-again.out"
fi

# ---------------------------------------------------------------------------------------------
say "stopping: the helper hands the fans back"
stop_pids $app_pid
kill -TERM $helper_pid 2>/dev/null
for ((i = 0; i < 150; i++)); do kill -0 $helper_pid 2>/dev/null || break; sleep 0.1; done
if kill -0 $helper_pid 2>/dev/null; then
    fail "the helper did not stop within 15 s of SIGTERM"
else
    fans=$(/usr/bin/tessary-smc-sim ctl --socket "$sim_socket" fans --json)
    if python3 -c 'import json,sys; sys.exit(0 if all(f["mode"]=="auto" for f in json.loads(sys.argv[1])) else 1)' "$fans"; then
        pass "after SIGTERM every fan is automatic again"
    else
        fail "fans left manual after the helper stopped: $fans"
    fi
fi
stop_pids "${pids[@]}"
pids=()

# ---------------------------------------------------------------------------------------------
say "remove and purge"
user_data=$(cd "$home" && find . -type f | sort)
apt-get remove -y -q tessary >"$work/remove.log" 2>&1 || { show "$work/remove.log"; fail "apt-get remove tessary"; }
left=$(while read -r _ _ path _; do [[ -e $path || -L $path ]] && echo "$path"; done <"$work/layout")
if [[ -z $left ]]; then
    pass "remove: every packaged file is gone"
else
    fail "remove left: $left"
fi
apt-get purge -y -q tessary >"$work/purge.log" 2>&1 || { show "$work/purge.log"; fail "apt-get purge tessary"; }
installed=no
leftovers=$(find /opt/Tessary /usr/share/doc/tessary /usr/share/tessary /etc/systemd /var/lib/tessary \
    /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked \
    /var/lib/systemd/deb-systemd-user-helper-enabled /var/lib/systemd/deb-systemd-user-helper-masked \
    \( -iname '*tessary*' -o -path /opt/Tessary -o -path /var/lib/tessary \) 2>/dev/null)
if [[ -z $leftovers ]]; then
    pass "purge: no file, unit link or state of the package is left"
else
    fail "purge left: $leftovers"
fi
if [[ $(cd "$home" && find . -type f | sort) == "$user_data" && -n $user_data ]]; then
    pass "the user's data is untouched ($(echo "$user_data" | wc -l) files in the home)"
else
    fail "the user's data changed on removal"
fi
