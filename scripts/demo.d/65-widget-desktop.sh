#!/usr/bin/env bash
# Demo step: the widgets on a desktop. Starts Tessary so it writes its snapshot every 5 seconds,
# shows the widgets of that live snapshot with the desktop host on a private X server (Xvfb),
# waits until a new snapshot has been drawn, and saves a screenshot of the whole screen.
set -euo pipefail
: "${TESSARY_BUILD_DIR:?TESSARY_BUILD_DIR must name the build folder}"
: "${TESSARY_DEMO_DIR:?TESSARY_DEMO_DIR must name the demo folder}"

bundle="$TESSARY_BUILD_DIR/Tessary.app"
host="$TESSARY_BUILD_DIR/bin/tessary-widget-host"
demo="$TESSARY_DEMO_DIR/widget-desktop"
screenshot="$TESSARY_DEMO_DIR/widget-desktop.png"
# The application's folders for this step only; the host reads the same snapshot.
export XDG_STATE_HOME="$demo/state"
export XDG_DATA_HOME="$demo/data"
export XDG_CONFIG_HOME="$demo/config"
unset TESSARY_SOCKET_PATH TESSARY_BUNDLE_ID WAYLAND_DISPLAY
export GDK_BACKEND=x11 NO_AT_BRIDGE=1 TESSARY_LOG_LEVEL=debug
rm -rf "$demo"
mkdir -p "$XDG_STATE_HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME/Tessary"
snapshot="$XDG_DATA_HOME/widget_data.json"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

"$bundle/Contents/MacOS/Tessary" 2>"$demo/tessary.log" &
pids+=($!)

# A private X server on a free display; it writes the display's number once it is ready.
Xvfb -displayfd 3 -screen 0 1600x900x24 -nolisten tcp 3>"$demo/display" 2>"$demo/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$demo/display" ] && break
  sleep 0.1
done
[ -s "$demo/display" ] || { cat "$demo/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
DISPLAY=":$(head -n1 "$demo/display")"
export DISPLAY

for _ in $(seq 150); do
  [ -f "$snapshot" ] && break
  sleep 0.1
done
[ -f "$snapshot" ] || { cat "$demo/tessary.log" >&2; echo "Tessary wrote no snapshot" >&2; exit 1; }
echo "--- Tessary writes $snapshot every 5 seconds; X server $DISPLAY"

# A layout of every size: the overview large on the left, the battery medium and the network
# small beside it.
layout="$XDG_CONFIG_HOME/Tessary/desktop-widgets.json"
cat >"$layout" <<'JSON'
[
  {"kind": "SystemOverviewWidget", "family": "systemLarge", "x": 40, "y": 40},
  {"kind": "BatteryWidget", "family": "systemMedium", "x": 820, "y": 40},
  {"kind": "NetworkWidget", "family": "systemSmall", "x": 820, "y": 420}
]
JSON
"$host" desktop --scale 2 --appearance dark >"$demo/host.out" 2>"$demo/host.log" &
pids+=($!)
drawings() { grep -c "desktop: drew " "$demo/host.log" || true; }
for _ in $(seq 200); do
  [ "$(drawings)" -ge 3 ] && break
  sleep 0.1
done
[ "$(drawings)" -ge 3 ] || { cat "$demo/host.log" >&2; echo "the widgets were not drawn" >&2; exit 1; }
echo "--- $(grep -o 'showing [0-9]* widgets' "$demo/host.log")"
# The next snapshot Tessary writes is drawn again within a second.
for _ in $(seq 200); do
  grep -q "the snapshot changed" "$demo/host.log" && [ "$(drawings)" -ge 6 ] && break
  sleep 0.1
done
if grep -q "the snapshot changed" "$demo/host.log"; then
  echo "--- a new snapshot was drawn ($(drawings) window drawings so far)"
else
  echo "no new snapshot was drawn" >&2
  exit 1
fi
xwininfo -root -children | grep -E '"(System Overview|Battery|Network)"' | sed 's/^ */    /'

# The screen as a PNG, read back through Xlib.
python3 - "$screenshot" <<'PY'
import ctypes, ctypes.util, struct, sys, zlib
x = ctypes.CDLL(ctypes.util.find_library("X11"))
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XDisplayWidth.argtypes = x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XGetImage.restype = ctypes.c_void_p
x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                        ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
display = x.XOpenDisplay(None)
if not display:
    sys.exit("cannot open the display")
width, height = x.XDisplayWidth(display, 0), x.XDisplayHeight(display, 0)
image = x.XGetImage(display, x.XDefaultRootWindow(display), 0, 0, width, height, 0xFFFFFFFF, 2)
# XImage: width, height, xoffset, format, data pointer, ..., bytes_per_line, bits_per_pixel.
class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]
info = ctypes.cast(image, ctypes.POINTER(XImage)).contents
if info.bits_per_pixel != 32:
    sys.exit("unexpected %d bits per pixel" % info.bits_per_pixel)
raw = ctypes.string_at(info.data, info.bytes_per_line * height)
rows = bytearray()
for y in range(height):
    line = raw[y * info.bytes_per_line: y * info.bytes_per_line + width * 4]
    rows.append(0)
    rgb = bytearray(width * 3)
    rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
    rows += rgb
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
with open(sys.argv[1], "wb") as out:
    out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
              + chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))
PY
echo "screenshot: $screenshot"
