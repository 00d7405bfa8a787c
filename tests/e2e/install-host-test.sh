#!/usr/bin/env bash
# scripts/install-host against a temporary HOME and prefix, with the real host
# doing the work (QF_HOST_BIN, default build/qf-native-host): the manifests it
# writes are read back with a real JSON parser, refusals write nothing,
# --uninstall takes back exactly what was installed (the folders it made too)
# and names what it leaves, Flatpak apps get a wrapper that works through a
# stand-in flatpak-spawn, and --check reports every browser of the table,
# snaps and Flatpak apps included, and a manifest of another program. Last,
# the script builds the host itself, as a user's first install does: a
# release build of the host alone, installed stripped with its manual page.
set -uo pipefail
QF_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
INSTALL=$QF_ROOT/scripts/install-host
NAME=com.qf.native_host

T=$(mktemp -d "${TMPDIR:-/tmp}/qf-install-test.XXXXXX")
trap 'rm -rf -- "$T"' EXIT

passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok - $1"; }
not_ok() { failed=$((failed + 1)); echo "not ok - $1"; [ -z "${2:-}" ] || printf '    %s\n' "${2//$'\n'/$'\n    '}"; }

# The host installs itself: the real one is what every case installs.
HOST=${QF_HOST_BIN:-$QF_ROOT/build/qf-native-host}
if [ ! -x "$HOST" ]; then
  echo "install-host test: no host binary at $HOST (build it, or set QF_HOST_BIN)" >&2
  exit 1
fi

CR=abcdefghijklmnopabcdefghijklmnop # Chromium ids: 32 letters a-p
CR2=ponmlkjihgfedcbaponmlkjihgfedcba
FF='qf-test@example.org'
FF2='{0a1b2c3d-4e5f-6789-abcd-ef0123456789}'

# A fresh, empty HOME for each case; prints its path.
new_home() {
  local h
  h=$(mktemp -d "$T/home.XXXXXX")
  echo "$h"
}

# Only HOME tells where the user's folders are, unless a case says otherwise.
clean_env() { env -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME -u XDG_DATA_HOME "$@"; }

# runs install-host with HOME=$1; output in $out
run_in() {
  local home=$1
  shift
  out=$(clean_env HOME="$home" "$INSTALL" "$@" 2>&1)
}

# check_manifest FILE KEY PATH ID... : the file holds exactly the manifest
# with name, a description, that path, type stdio and KEY listing those ids.
# Node parses it (tests/e2e/run.sh installs Node for the browser drivers).
if ! command -v node >/dev/null 2>&1; then
  echo "install-host test: node is not here to parse the manifests (tests/e2e/run.sh installs it)" >&2
  exit 1
fi
check_manifest() {
  node -e '
    const [file, key, path, ...ids] = process.argv.slice(1);
    const m = JSON.parse(require("fs").readFileSync(file, "utf8"));
    const want = ["description", key, "name", "path", "type"].sort();
    const errors = [];
    if (JSON.stringify(Object.keys(m).sort()) !== JSON.stringify(want)) errors.push("keys " + Object.keys(m));
    if (m.name !== "com.qf.native_host" || !/^[a-z0-9_]+(\.[a-z0-9_]+)*$/.test(m.name)) errors.push("name " + m.name);
    if (typeof m.description !== "string" || m.description === "") errors.push("description");
    if (m.path !== path) errors.push("path " + m.path);
    if (m.type !== "stdio") errors.push("type " + m.type);
    if (JSON.stringify(m[key]) !== JSON.stringify(ids)) errors.push(key + " " + JSON.stringify(m[key]));
    if (errors.length) { console.log(errors.join("\n")); process.exit(1); }
  ' "$@"
}

expect_manifest() { # LABEL FILE KEY PATH ID...
  local label=$1
  shift
  local why
  if [ ! -f "$1" ]; then
    not_ok "$label" "missing: $1"
  elif why=$(check_manifest "$@" 2>&1); then
    ok "$label"
  else
    not_ok "$label" "$why"
  fi
}

# Where each browser reads its user's manifest, as its makers document it
# (README, "Where each browser looks").
ALL_BROWSERS=(chromium chrome chrome-beta chrome-unstable brave edge vivaldi firefox librewolf)
CHROMIUM_FAMILY=" chromium chrome chrome-beta chrome-unstable brave edge vivaldi "
user_dir() { # HOME BROWSER
  case $2 in
    chromium) echo "$1/.config/chromium/NativeMessagingHosts" ;;
    chrome) echo "$1/.config/google-chrome/NativeMessagingHosts" ;;
    chrome-beta) echo "$1/.config/google-chrome-beta/NativeMessagingHosts" ;;
    chrome-unstable) echo "$1/.config/google-chrome-unstable/NativeMessagingHosts" ;;
    brave) echo "$1/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts" ;;
    edge) echo "$1/.config/microsoft-edge/NativeMessagingHosts" ;;
    vivaldi) echo "$1/.config/vivaldi/NativeMessagingHosts" ;;
    firefox) echo "$1/.mozilla/native-messaging-hosts" ;;
    librewolf) echo "$1/.librewolf/native-messaging-hosts" ;;
  esac
}

# --- every browser, several ids, a prefix that needs escaping in JSON --------
H=$(new_home)
P="$H/pre fix \"quoted\" back\\slash é"
BIN=$P/bin/qf-native-host
every=()
for b in "${ALL_BROWSERS[@]}"; do every+=(--browser "$b"); done
if run_in "$H" "${every[@]}" \
  --chrome-extension "$CR" --chrome-extension "$CR2" --firefox-extension "$FF" --firefox-extension "$FF2" \
  --prefix "$P" --host-binary "$HOST"; then
  ok "install for all ${#ALL_BROWSERS[@]} browsers"
else
  not_ok "install for all ${#ALL_BROWSERS[@]} browsers" "$out"
fi
for b in "${ALL_BROWSERS[@]}"; do
  if [[ $CHROMIUM_FAMILY == *" $b "* ]]; then
    expect_manifest "$b manifest: allowed_origins with trailing slash, escaped path" "$(user_dir "$H" "$b")/$NAME.json" \
      allowed_origins "$BIN" "chrome-extension://$CR/" "chrome-extension://$CR2/"
  else
    expect_manifest "$b manifest: allowed_extensions" "$(user_dir "$H" "$b")/$NAME.json" allowed_extensions "$BIN" "$FF" "$FF2"
  fi
done
if [ -x "$BIN" ] && cmp -s "$HOST" "$BIN"; then ok "binary copied into PREFIX/bin, executable"; else not_ok "binary copied into PREFIX/bin, executable"; fi

# Again over the top: same result, nothing half-written left beside it.
before=$(cd "$H" && find . -type f | sort)
run_in "$H" "${every[@]}" \
  --chrome-extension "$CR" --chrome-extension "$CR2" --firefox-extension "$FF" --firefox-extension "$FF2" \
  --prefix "$P" --host-binary "$HOST"
after=$(cd "$H" && find . -type f | sort)
if [ "$before" = "$after" ]; then ok "installing twice leaves the same files"; else not_ok "installing twice leaves the same files" "$(diff <(echo "$before") <(echo "$after"))"; fi

# A manifest of the same name that names another binary is not ours to remove.
foreign=$(user_dir "$H" brave)/$NAME.json
printf '{"name":"%s","path":"/opt/other/host","type":"stdio","allowed_origins":[]}\n' "$NAME" >"$foreign"

run_in "$H" --uninstall --browser firefox --prefix "$P"
if [ ! -e "$(user_dir "$H" firefox)/$NAME.json" ] && [ -f "$(user_dir "$H" chromium)/$NAME.json" ] && [ -x "$BIN" ]; then
  ok "uninstall for one browser removes only its manifest, and keeps the binary others use"
else
  not_ok "uninstall for one browser removes only its manifest, and keeps the binary others use" "$out"
fi
run_in "$H" --uninstall --prefix "$P"
left=$(cd "$H" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')
kept=./.config/BraveSoftware/Brave-Browser/NativeMessagingHosts
if [ "$left" = "./.config ./.config/BraveSoftware ./.config/BraveSoftware/Brave-Browser $kept $kept/$NAME.json " ]; then
  ok "uninstall removes every manifest, the binary and the folders it made, and keeps a manifest naming another binary"
else
  not_ok "uninstall removes every manifest, the binary and the folders it made, and keeps a manifest naming another binary" "$left"
fi

# --- browsers found: a profile folder, with no browser command on PATH -------
# PATH holds only the tools the script uses, so browsers installed here do not count.
TOOLS=$T/tools
mkdir -p "$TOOLS"
ln -s "$(command -v dirname)" "$TOOLS/dirname"
found() { # HOME args...: the browsers given a manifest
  local h=$1
  shift
  clean_env HOME="$h" PATH="$TOOLS" "$BASH" "$INSTALL" --host-binary "$HOST" "$@" >/dev/null 2>&1 || echo "refused"
  for b in "${ALL_BROWSERS[@]}"; do [ -f "$(user_dir "$h" "$b")/$NAME.json" ] && echo "$b"; done
}
while IFS='|' read -r label dirs args want; do
  H=$(new_home)
  for d in $dirs; do mkdir -p "$H/$d"; done
  # shellcheck disable=SC2086 # args are words on purpose
  got=$(found "$H" $args | tr '\n' ' ' | sed 's/ $//')
  if [ "$got" = "$want" ]; then ok "found: $label"; else not_ok "found: $label" "got '$got', want '$want'"; fi
done <<EOF
profile folders of chrome and firefox|.config/google-chrome .mozilla|--chrome-extension $CR --firefox-extension $FF|chrome firefox
a browser found but no id of its kind is skipped|.config/google-chrome .mozilla|--firefox-extension $FF|firefox
brave and edge profiles|.config/BraveSoftware/Brave-Browser .config/microsoft-edge|--chrome-extension $CR|brave edge
chrome's beta and unstable channels, vivaldi|.config/google-chrome-beta .config/google-chrome-unstable .config/vivaldi|--chrome-extension $CR|chrome-beta chrome-unstable vivaldi
librewolf, beside firefox|.librewolf .mozilla|--firefox-extension $FF|firefox librewolf
no browser found|.config/unrelated|--chrome-extension $CR|refused
EOF

# XDG_CONFIG_HOME moves the Chromium family's profiles, and so their manifests;
# CHROME_CONFIG_HOME moves them before it does.
H=$(new_home)
clean_env HOME="$H" XDG_CONFIG_HOME="$H/xdg" "$INSTALL" --browser chromium --browser vivaldi --chrome-extension "$CR" \
  --prefix "$H/p" --host-binary "$HOST" >/dev/null 2>&1
for f in chromium vivaldi; do
  expect_manifest "XDG_CONFIG_HOME is honoured: $f" "$H/xdg/$f/NativeMessagingHosts/$NAME.json" allowed_origins \
    "$H/p/bin/qf-native-host" "chrome-extension://$CR/"
done
H=$(new_home)
clean_env HOME="$H" XDG_CONFIG_HOME="$H/xdg" CHROME_CONFIG_HOME="$H/cch" "$INSTALL" --browser chrome-beta \
  --chrome-extension "$CR" --prefix "$H/p" --host-binary "$HOST" >/dev/null 2>&1
expect_manifest "CHROME_CONFIG_HOME comes before XDG_CONFIG_HOME" "$H/cch/google-chrome-beta/NativeMessagingHosts/$NAME.json" \
  allowed_origins "$H/p/bin/qf-native-host" "chrome-extension://$CR/"

# --- system-wide, staged under a destdir --------------------------------------
# What a package holds: every browser's system folder, the binary in a folder of its own.
D=$T/destdir
if "$INSTALL" --system --destdir "$D" --browser all --bindir /usr/lib/qf-native-host \
  --chrome-extension "$CR" --firefox-extension "$FF" --host-binary "$HOST" >/dev/null 2>&1; then
  for f in etc/chromium/native-messaging-hosts etc/opt/chrome/native-messaging-hosts etc/opt/edge/native-messaging-hosts; do
    expect_manifest "system: /$f" "$D/$f/$NAME.json" allowed_origins /usr/lib/qf-native-host/qf-native-host "chrome-extension://$CR/"
  done
  expect_manifest "system: /usr/lib/mozilla/native-messaging-hosts" "$D/usr/lib/mozilla/native-messaging-hosts/$NAME.json" \
    allowed_extensions /usr/lib/qf-native-host/qf-native-host "$FF"
  files=$(cd "$D" && find . -type f | sort | tr '\n' ' ')
  want="./etc/chromium/native-messaging-hosts/$NAME.json ./etc/opt/chrome/native-messaging-hosts/$NAME.json ./etc/opt/edge/native-messaging-hosts/$NAME.json ./usr/lib/mozilla/native-messaging-hosts/$NAME.json ./usr/lib/qf-native-host/qf-native-host "
  if [ "$files" = "$want" ]; then ok "system: exactly the documented system folders and the binary"; else not_ok "system: exactly the documented system folders and the binary" "$files"; fi
  "$INSTALL" --system --destdir "$D" --bindir /usr/lib/qf-native-host --uninstall --host-binary "$HOST" >/dev/null 2>&1
  left=$(find "$D" -type f)
  if [ -z "$left" ]; then ok "system: uninstall removes it all"; else not_ok "system: uninstall removes it all" "$left"; fi
else
  not_ok "system install under a destdir"
fi

# --- refusals: exit non-zero, write nothing -----------------------------------
NL=$'\n'
while IFS='|' read -r label a1 a2 a3 a4; do
  H=$(new_home)
  args=()
  for a in "$a1" "$a2" "$a3" "$a4"; do [ -z "$a" ] || args+=("${a//\\n/$NL}"); done
  if clean_env HOME="$H" "$INSTALL" --host-binary "$HOST" --prefix "$H/p" "${args[@]}" >/dev/null 2>&1; then
    not_ok "refused: $label" "accepted"
  elif [ -n "$(find "$H" -mindepth 1)" ]; then
    not_ok "refused: $label" "wrote $(find "$H" -mindepth 1)"
  else
    ok "refused: $label"
  fi
done <<EOF
Chromium id in capitals|--browser|chromium|--chrome-extension|ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP
Chromium id of 31 letters|--browser|chromium|--chrome-extension|abcdefghijklmnopabcdefghijklmno
Chromium id of 33 letters|--browser|chromium|--chrome-extension|abcdefghijklmnopabcdefghijklmnopa
Chromium id with letters past p|--browser|chromium|--chrome-extension|qrstuvwxyzqrstuvwxyzqrstuvwxyzqr
Chromium id given as an origin|--browser|chromium|--chrome-extension|chrome-extension://$CR/
Chromium id with a quote|--browser|chromium|--chrome-extension|abcdefghijklmnop"bcdefghijklmnop
Chromium id with a line break|--browser|chromium|--chrome-extension|$CR\n
Firefox id without @|--browser|firefox|--firefox-extension|qf-test.example.org
Firefox id with a quote|--browser|firefox|--firefox-extension|qf"@example.org
Firefox id breaking out of its string|--browser|firefox|--firefox-extension|a@b.org","evil@x.org
Firefox id with a space|--browser|firefox|--firefox-extension|qf test@example.org
Firefox id, GUID without braces|--browser|firefox|--firefox-extension|0a1b2c3d-4e5f-6789-abcd-ef0123456789
Firefox id, GUID with a bad digit|--browser|firefox|--firefox-extension|{0a1b2c3d-4e5f-6789-abcd-ef012345678g}
Firefox id with a line break|--browser|firefox|--firefox-extension|$FF\n
Chromium without a Chromium id|--browser|chromium|--firefox-extension|$FF
Firefox without a Firefox id|--browser|firefox|--chrome-extension|$CR
no id at all|--browser|chromium||
unknown browser|--browser|safari|--chrome-extension|$CR
unknown option|--chrome-extension|$CR|--force|
unknown Flatpak app|--flatpak|org.example.Browser|--chrome-extension|$CR
Flatpak app without an id of its kind|--flatpak|org.mozilla.firefox|--chrome-extension|$CR
EOF
# --- Firefox add-on ids: exactly those Firefox itself accepts --------------------
# Its rule, letter case ignored: a GUID in braces, or [a-z0-9-._]*@[a-z0-9-._]+.
LONG=$(printf 'a%.0s' {1..300})
while IFS='|' read -r want label id; do
  H=$(new_home)
  if clean_env HOME="$H" "$INSTALL" --host-binary "$HOST" --prefix "$H/p" \
    --browser firefox --firefox-extension "$id" >/dev/null 2>&1; then
    got=accepted
  else
    got=refused
  fi
  if [ "$got" != "$want" ]; then
    not_ok "firefox id $want: $label" "$got: '$id'"
  elif [ "$got" = accepted ]; then
    expect_manifest "firefox id accepted: $label" "$(user_dir "$H" firefox)/$NAME.json" allowed_extensions "$H/p/bin/qf-native-host" "$id"
  elif [ -n "$(find "$H" -mindepth 1)" ]; then
    not_ok "firefox id refused: $label" "wrote $(find "$H" -mindepth 1)"
  else
    ok "firefox id refused: $label"
  fi
done <<EOF
accepted|@name, the form many add-ons use|@qf-e2e
accepted|the shortest @name|@a
accepted|name@domain|qf@example.org
accepted|any letter case|QF-Test@Example.ORG
accepted|every punctuation allowed, on both sides|a.b_c-d@e_f-g.h
accepted|dots and dashes alone|..@-
accepted|digits alone|1@2
accepted|no length limit|$LONG@example.org
accepted|GUID in lower case|{0a1b2c3d-4e5f-6789-abcd-ef0123456789}
accepted|GUID in upper case|{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}
refused|empty||
refused|@ alone|@
refused|nothing after @|qf@
refused|two @|a@b@c
refused|a plus sign|qf+tag@example.org
refused|a slash|qf@example.org/x
refused|a letter outside ASCII|é@example.org
refused|GUID without its closing brace|{0a1b2c3d-4e5f-6789-abcd-ef0123456789
refused|GUID without dashes|{0a1b2c3d4e5f6789abcdef0123456789}
refused|GUID of too few digits|{0a1b2c3d-4e5f-6789-abcd-ef012345678}
refused|GUID with more after the brace|{0a1b2c3d-4e5f-6789-abcd-ef0123456789}x
EOF

# Prefixes the table cannot hold.
H=$(new_home)
if clean_env HOME="$H" "$INSTALL" --host-binary "$HOST" --browser chromium --chrome-extension "$CR" \
  --prefix "$H/a${NL}b" >/dev/null 2>&1 || [ -n "$(find "$H" -mindepth 1)" ]; then
  not_ok "refused: prefix with a line break (and wrote nothing)"
else
  ok "refused: prefix with a line break (and wrote nothing)"
fi
H=$(new_home)
if clean_env HOME="$H" "$INSTALL" --host-binary "$HOST" --browser chromium --chrome-extension "$CR" \
  --prefix "$H/a"$'\xff' >/dev/null 2>&1 || [ -n "$(find "$H" -mindepth 1)" ]; then
  not_ok "refused: prefix that is not UTF-8 (and wrote nothing)"
else
  ok "refused: prefix that is not UTF-8 (and wrote nothing)"
fi
if "$INSTALL" --system --destdir "$T/d2" --browser brave --chrome-extension "$CR" --host-binary "$HOST" >/dev/null 2>&1 ||
  [ -e "$T/d2" ]; then
  not_ok "refused: --system for a browser with no known system location"
else
  ok "refused: --system for a browser with no known system location"
fi

# --- --check: the host's own check of what is installed -----------------------
H=$(new_home)
P=$H/p
run_in "$H" --browser firefox --firefox-extension @qf --prefix "$P" --host-binary "$HOST"
manifest=$(user_dir "$H" firefox)/$NAME.json
# Port 0 never connects: the server cannot answer.
check_out() { out=$(clean_env HOME="$H" QF_EXT_HOST=127.0.0.1 QF_EXT_PORT=0 "$INSTALL" --check "$@" 2>&1); }
if check_out --prefix "$P"; then
  not_ok "--check: a server that does not answer is a failure" "$out"
elif grep -qF "$manifest" <<<"$out" && grep -qF "ok: runs $P/bin/qf-native-host for @qf" <<<"$out" &&
  grep -qF "NOT ANSWERING" <<<"$out"; then
  ok "--check: runs the installed host's check on this HOME, and fails while the server does not answer"
else
  not_ok "--check: runs the installed host's check on this HOME, and fails while the server does not answer" "$out"
fi
missing=()
for b in "${ALL_BROWSERS[@]}"; do grep -qE "^$b +(user|-) " <<<"$out" || missing+=("$b"); done
if [ ${#missing[@]} -eq 0 ]; then ok "--check: a row for every browser"; else not_ok "--check: a row for every browser" "missing ${missing[*]}"$'\n'"$out"; fi
rm -f -- "$P/bin/qf-native-host"
if ! check_out --prefix "$P" --host-binary "$HOST" &&
  grep -qF "the binary $P/bin/qf-native-host does not exist" <<<"$out"; then
  ok "--check: with the installed binary gone, another binary finds its manifest broken"
else
  not_ok "--check: with the installed binary gone, another binary finds its manifest broken" "$out"
fi

# --- snaps and Flatpak apps: told by their installation, not by a folder -------
# A user's ~/snap/NAME or ~/.var/app/ID outlives the snap or the app (and a
# run of ours makes the latter): alone it is no browser. (A snap's /snap/NAME
# and an app's installation are the machine's; the host's tests make those
# in scratch trees.)
H=$(new_home)
run_in "$H" --browser firefox --firefox-extension @qf --prefix "$H/p" --host-binary "$HOST"
mkdir -p "$H/snap/firefox/common" "$H/snap/chromium/common" "$H/.var/app/org.mozilla.firefox/cache"
check_out --prefix "$H/p"
if [ -d /snap/chromium ] || [ -d /snap/firefox ]; then
  echo "ok - skipped: this machine has snaps of its own # SKIP"
elif grep -qE "^(firefox|chromium) +snap " <<<"$out" || grep -qE "^firefox +flatpak +no manifest" <<<"$out"; then
  not_ok "--check: an empty ~/snap/NAME or ~/.var/app/ID alone is no browser" "$out"
else
  ok "--check: an empty ~/snap/NAME or ~/.var/app/ID alone is no browser"
fi

# --- --check: a manifest that starts another program is broken ------------------
H=$(new_home)
mkdir -p "$(user_dir "$H" firefox)"
printf '{"name":"%s","description":"x","path":"/bin/cat","type":"stdio","allowed_extensions":["@qf"]}\n' "$NAME" \
  >"$(user_dir "$H" firefox)/$NAME.json"
check_out --host-binary "$HOST"
if grep -qE "^firefox +user +.*BROKEN" <<<"$out" &&
  grep -qF -- "- /bin/cat: it is no qf-native-host: asked --version, it said 'cat (GNU coreutils)" <<<"$out" &&
  grep -qF -- "; fix: $(realpath "$HOST") --install --browser firefox --firefox-extension @qf" <<<"$out"; then
  ok "--check: a manifest naming /bin/cat is broken, with the command that fixes it"
else
  not_ok "--check: a manifest naming /bin/cat is broken, with the command that fixes it" "$out"
fi

# --- Flatpak: the manifest inside the app's folder, a wrapper, the permission -----
H=$(new_home)
APP=org.chromium.Chromium
fmanifest=$H/.var/app/$APP/config/chromium/NativeMessagingHosts/$NAME.json
wrapper=$H/.var/app/$APP/data/qf-native-host/qf-native-host-flatpak
if run_in "$H" --flatpak "$APP" --chrome-extension "$CR" --prefix "$H/p" --host-binary "$HOST" &&
  grep -qF -- "flatpak override --user --talk-name=org.freedesktop.Flatpak $APP" <<<"$out" &&
  grep -qF "outside its sandbox" <<<"$out"; then
  ok "--flatpak: installed, with the permission it needs and what it grants"
else
  not_ok "--flatpak: installed, with the permission it needs and what it grants" "$out"
fi
expect_manifest "--flatpak: the manifest in the app's folder names the wrapper" "$fmanifest" allowed_origins "$wrapper" "chrome-extension://$CR/"
if [ -x "$wrapper" ] && [ ! -e "$(user_dir "$H" chromium)/$NAME.json" ]; then
  ok "--flatpak: the wrapper is executable, and no manifest outside the app's folder"
else
  not_ok "--flatpak: the wrapper is executable, and no manifest outside the app's folder" "$(find "$H" -type f)"
fi
firefox_wrapper=$H/.var/app/org.mozilla.firefox/data/qf-native-host/qf-native-host-flatpak
run_in "$H" --flatpak org.mozilla.firefox --firefox-extension "$FF" --prefix "$H/p" --host-binary "$HOST"
expect_manifest "--flatpak: Firefox's app keeps ~/.mozilla in its own folder" \
  "$H/.var/app/org.mozilla.firefox/.mozilla/native-messaging-hosts/$NAME.json" allowed_extensions "$firefox_wrapper" "$FF"

# The wrapper as the browser starts it, with a stand-in flatpak-spawn on PATH
# that runs the command here: a message goes through to the host and back.
SPAWN=$T/spawn
mkdir -p "$SPAWN"
cat >"$SPAWN/flatpak-spawn" <<'SH'
#!/bin/sh
# Stands in for Flatpak's flatpak-spawn: records its arguments, then runs the
# command as --host would, outside (here: beside) the sandbox.
printf '%s\n' "$@" >"$SPAWN_LOG"
[ "$1" = --host ] && [ "$2" = --watch-bus ] || exit 97
shift 2
exec "$@"
SH
chmod 0755 "$SPAWN/flatpak-spawn"
# One native-messaging frame holding {}: a 4-byte length in this machine's
# byte order, then the JSON.
if [ "$(printf '\001\000' | od -An -tu2 | tr -d ' ')" = 1 ]; then
  printf '\002\000\000\000{}' >"$T/frame"
else
  printf '\000\000\000\002{}' >"$T/frame"
fi
reply=$(env PATH="$SPAWN:$PATH" SPAWN_LOG="$T/spawn.log" QF_EXT_HOST=127.0.0.1 QF_EXT_PORT=0 \
  timeout 30 "$wrapper" "chrome-extension://$CR/" <"$T/frame" | tail -c +5)
logged=$(tr '\n' ' ' <"$T/spawn.log" 2>/dev/null)
if [ "$reply" = '{"ok":false,"reason":"connect-failed"}' ] &&
  [ "$logged" = "--host --watch-bus $H/p/bin/qf-native-host chrome-extension://$CR/ " ]; then
  ok "--flatpak: the wrapper starts the host through flatpak-spawn --host, with the browser's arguments and pipes"
else
  not_ok "--flatpak: the wrapper starts the host through flatpak-spawn --host, with the browser's arguments and pipes" \
    "reply '$reply', flatpak-spawn got '$logged'"
fi

check_out --prefix "$H/p"
if grep -qE "^chromium +flatpak +$fmanifest +BROKEN" <<<"$out" &&
  grep -qF -- "--talk-name=org.freedesktop.Flatpak $APP" <<<"$out"; then
  ok "--check: a Flatpak app without the permission is broken, and told how to get it"
else
  not_ok "--check: a Flatpak app without the permission is broken, and told how to get it" "$out"
fi
mkdir -p "$H/.local/share/flatpak/overrides"
printf '[Session Bus Policy]\norg.freedesktop.Flatpak=talk\n' >"$H/.local/share/flatpak/overrides/$APP"
check_out --prefix "$H/p"
if grep -qE "^chromium +flatpak +$fmanifest +ok through flatpak-spawn: runs $H/p/bin/qf-native-host outside the sandbox for $CR" <<<"$out"; then
  ok "--check: with the permission given (flatpak override --user), the Flatpak app is served"
else
  not_ok "--check: with the permission given (flatpak override --user), the Flatpak app is served" "$out"
fi

run_in "$H" --uninstall --flatpak "$APP" --prefix "$H/p"
if [ ! -e "$fmanifest" ] && [ ! -e "$wrapper" ] && [ -x "$H/p/bin/qf-native-host" ] && [ -e "$firefox_wrapper" ]; then
  ok "--uninstall --flatpak: that app's manifest and wrapper go, the binary stays for the other app"
else
  not_ok "--uninstall --flatpak: that app's manifest and wrapper go, the binary stays for the other app" "$out"
fi
mkdir -p "$H/.config/qf-native-host"
echo "QF_EXT_PORT=9000" >"$H/.config/qf-native-host/config"
run_in "$H" --uninstall --prefix "$H/p"
left=$(cd "$H" && find . -mindepth 1 -not -path './.local/share/flatpak*' -not -path './.config/qf-native-host*' |
  LC_ALL=C sort | tr '\n' ' ')
if [ "$left" = "./.config ./.local ./.local/share " ] &&
  grep -qF "kept $H/.config/qf-native-host/config: the settings" <<<"$out"; then
  ok "--uninstall: every Flatpak app's manifest and wrapper go with the rest, the binary and the folders made, and the settings are named and kept"
else
  not_ok "--uninstall: every Flatpak app's manifest and wrapper go with the rest, the binary and the folders made, and the settings are named and kept" "$left"$'\n'"$out"
fi

out=$("$INSTALL" --help --host-binary "$HOST")
if grep -q -- '--chrome-extension' <<<"$out" && grep -q -- '--flatpak APP-ID' <<<"$out"; then ok "--help"; else not_ok "--help" "$out"; fi

# --- the script's own build, as a first install from a clean clone -------------
# A release build of the host alone in build-install/ (built here unless it is
# up to date), installed stripped with its manual page, and taken back whole.
H=$(new_home)
if run_in "$H" --browser firefox --firefox-extension @qf; then
  ok "install-host builds the host itself and installs it"
else
  not_ok "install-host builds the host itself and installs it" "$out"
fi
BUILT=$QF_ROOT/build-install
BIN=$H/.local/bin/qf-native-host
cache=$BUILT/CMakeCache.txt
if [ -f "$cache" ] && grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$cache" && grep -qx 'QF_BUILD_TESTS:BOOL=OFF' "$cache" &&
  grep -qx 'QF_BUILD_BENCH:BOOL=OFF' "$cache" && [ -z "$(find "$BUILT" -maxdepth 1 -type f -name '*_tests')" ]; then
  ok "install-host's build: release, in a tree of its own, no tests or benchmarks"
else
  not_ok "install-host's build: release, in a tree of its own, no tests or benchmarks" "$(grep -E 'BUILD_TYPE|QF_BUILD' "$cache" 2>&1)"
fi
if [ -x "$BIN" ] && ! readelf -S --wide "$BIN" | grep -qE '\.symtab|\.debug_' &&
  [ "$("$BIN" --version)" = "$("$HOST" --version)" ]; then
  ok "the installed host is stripped, and answers --version"
else
  not_ok "the installed host is stripped, and answers --version" "$(readelf -S --wide "$BIN" 2>&1 | grep -E 'symtab|debug')"
fi
if cmp -s "$QF_ROOT/debian/qf-native-host.1" "$H/.local/share/man/man1/qf-native-host.1"; then
  ok "the manual page is installed for the user"
else
  not_ok "the manual page is installed for the user" "$(find "$H" -name '*.1')"
fi
run_in "$H" --uninstall
if [ -z "$(find "$H" -mindepth 1)" ]; then
  ok "uninstall leaves the home as it was: no file, no folder"
else
  not_ok "uninstall leaves the home as it was: no file, no folder" "$(find "$H" -mindepth 1)"
fi

echo "install-host: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
