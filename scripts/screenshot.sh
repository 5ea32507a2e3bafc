#!/usr/bin/env bash
# Makes docs/postchange.png, the README's picture of the update client, from
# a real X display: Postchange on a virtual X server (Xvfb, Qt's xcb
# platform) against the sample database server, connected and showing the
# orders, driven by X input events (xdotool) as a user would, and the
# window taken from the X server (ImageMagick's import).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh qt6-base-dev qt6-base-private-dev xvfb xauth xdotool imagemagick \
  fonts-dejavu-core fonts-noto-cjk
cmake --preset asan >/dev/null
cmake --build --preset asan --target tabulon postchange
bin="$(pwd)/build/asan/samples"
mkdir -p docs
out="$(pwd)/docs/postchange.png"

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# (The X keyboard library reads its server's replies with strndup past
# their end; the sanitizer's strict string checks would stop there.)
export ASAN_OPTIONS="detect_leaks=0:strict_string_checks=0"

# Waits up to a minute for a command to succeed.
until_ok() {
  for _ in $(seq 600); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  echo "screenshot.sh: gave up waiting for: $*" >&2
  import -window root "$work/screen.png" 2>/dev/null && cp "$work/screen.png" /tmp/screenshot-failed.png &&
    echo "the screen as it was: /tmp/screenshot-failed.png" >&2
  return 1
}

# Xvfb picks a free display itself and writes its number once it serves.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.err" &
pids+=($!)
until_ok test -s "$work/display"
export DISPLAY=":$(head -n1 "$work/display")" QT_QPA_PLATFORM=xcb

# The database server, headless, on a free port, taking any login.
(cd "$work" && exec "$bin/tabulon" --port 0 --open-login >"$work/tabulon.log" 2>&1) &
pids+=($!)
until_ok grep -q "listening on port " "$work/tabulon.log"
port="$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$work/tabulon.log" | head -n1)"

(cd "$work" && exec "$bin/postchange" --host 127.0.0.1 --port "$port" --user admin 2>"$work/postchange.err") &
postchange=$!
pids+=("$postchange")
until_ok xdotool search --onlyvisible --pid "$postchange" --name '^Form1$' >"$work/form"
form="$(head -n1 "$work/form")"

# Colours in a part of the form (WxH+X+Y), as the X server shows it.
colours() { import -window "$form" -crop "$1" +repage png:- 2>/dev/null | identify -format '%k' -; }
click() { xdotool mousemove --window "$form" --sync "$1" "$2" click 1; }

until_ok test "$(colours 100x30+240+247)" -gt 4  # painted
xdotool windowfocus --sync "$form"
click 63 286  # Connect: the password dialog
# The dialog: the program's other visible window of that name (its main
# window may carry the program's name as well).
dialog_shown() {
  xdotool search --onlyvisible --pid "$postchange" --name '^postchange$' | grep -vx "$form" >"$work/dialog"
}
until_ok dialog_shown
dialog="$(tail -n1 "$work/dialog")"
# Keys sent before the dialog took the focus in go nowhere: the password and
# Return again until it closes (the server takes any password).
answer() {
  dialog_shown || return 0
  # (A click into its field: with no window manager the click gives the focus.)
  xdotool mousemove --window "$dialog" 90 42 click 1 || return 1
  xdotool type --delay 20 secret
  xdotool key Return
  return 1
}
until_ok answer
click 324 259  # Open Query
until_ok test "$(colours 553x233+24+8)" -gt 40  # the orders are in the grid
grid() { import -window "$form" -crop 553x233+24+8 +repage rgb:- 2>/dev/null | md5sum; }
before="$(grid)"
click 330 77   # a cell of the third row becomes current
until_ok test "$(grid)" != "$before"
import -window "$form" "$out"
test -s "$out"
echo "wrote $out"
