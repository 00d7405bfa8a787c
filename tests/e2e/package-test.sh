#!/usr/bin/env bash
# The Debian package end to end, on this machine: scripts/package builds it
# for the test extension and add-ons, lintian judges it, dpkg installs it,
# headless Chromium drives the installed host under a managed policy that
# forbids per-user hosts (with a per-user manifest of the same name as a
# decoy), Firefox ESR drives it through /usr/lib/mozilla, and then the
# package is removed and purged: nothing of it may be left, and a folder that
# was there before stays. Then once more over an administrator's own link and
# file of the manifest's name in /etc/opt, which the package must not touch.
#
# Needs root, Chromium, Firefox ESR and the Chromium driver (tests/e2e/run.sh
# sees to the last three). The policy is applied in a mount namespace of the
# Chromium test's own, over a copy of /etc/chromium: other browsers on this
# machine never see it. Whatever happens, the package is purged on the way out.
set -uo pipefail
QF_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
E2E=$QF_ROOT/tests/e2e
. "$QF_ROOT/scripts/lib/build_setup.sh"
. "$QF_ROOT/scripts/lib/suites.sh"

PACKAGE=qf-native-host
HOST=/usr/lib/$PACKAGE/$PACKAGE
NAME=com.qf.native_host

passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok - $1"; }
not_ok() { failed=$((failed + 1)); echo "not ok - $1"; [ -z "${2:-}" ] || printf '    %s\n' "${2//$'\n'/$'\n    '}"; }
finish() {
  echo "package: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit $?
}

# Every place the package puts something, and the folders above them.
OURS=(/etc/chromium /etc/opt /usr/lib/mozilla "/usr/lib/$PACKAGE" "/etc/$PACKAGE" "/usr/bin/$PACKAGE"
  "/usr/share/doc/$PACKAGE" "/usr/share/man/man1/$PACKAGE.1.gz" "/var/lib/$PACKAGE")
snapshot() { find "${OURS[@]}" 2>/dev/null | sort; }

if [ "$(id -u)" -ne 0 ]; then
  qf_cannot_run "package test" "installing a package needs root"
  exit $?
fi
if dpkg-query -W -f='${Status}' "$PACKAGE" 2>/dev/null | grep -qv "not-installed"; then
  qf_cannot_run "package test" "a $PACKAGE package is installed here; the test would replace and purge it"
  exit $?
fi
for f in /etc/chromium/native-messaging-hosts/$NAME.json /etc/opt/chrome/native-messaging-hosts/$NAME.json \
  /etc/opt/edge/native-messaging-hosts/$NAME.json /usr/lib/mozilla/native-messaging-hosts/$NAME.json "$HOST" \
  /etc/$PACKAGE; do
  if [ -e "$f" ] || [ -L "$f" ]; then
    qf_cannot_run "package test" "$f is here already (a system-wide install?); the package would replace it"
    exit $?
  fi
done
# shellcheck disable=SC2016 # expanded by the inner shell
if ! timeout -k 10 900 bash -c '. "$1/scripts/lib/build_setup.sh" && qf_ensure_packages dpkg-dev debhelper lintian' _ "$QF_ROOT"; then
  qf_cannot_run "package test" "dpkg-dev, debhelper and lintian could not be installed"
  exit $?
fi

T=$(mktemp -d "${TMPDIR:-/tmp}/qf-package-test.XXXXXX")
# A folder of Chrome's that was there before the package (made here when it
# is not), which the package must leave there when it goes; and what the test
# made, taken away on the way out.
made_here=()
if [ ! -e /etc/opt/chrome ]; then
  [ -e /etc/opt ] || made_here+=(/etc/opt)
  mkdir -p /etc/opt/chrome
  made_here=(/etc/opt/chrome "${made_here[@]}")
fi
before=$(snapshot)
# shellcheck disable=SC2317 # run by the EXIT trap
purge() {
  if dpkg-query -W -f='${Status}' "$PACKAGE" 2>/dev/null | grep -qv "not-installed"; then
    dpkg --purge "$PACKAGE" >/dev/null 2>&1 || echo "package test: could not purge $PACKAGE" >&2
  fi
}
# shellcheck disable=SC2317 # run by the EXIT trap
clean_up() {
  purge
  for path in "${admin_made[@]}"; do rm -rf -- "$path"; done
  for path in "${made_here[@]}"; do rmdir -- "$path" 2>/dev/null; done
  rm -rf -- "$T"
}
admin_made=()
trap clean_up EXIT
trap 'exit 1' INT TERM HUP

# --- build and judge ------------------------------------------------------------
mapfile -t ids < <(node "$E2E/test-ids.mjs")
if ! deb=$("$QF_ROOT/scripts/package" "${ids[@]}" --out "$T/dist" 2>"$T/build.log" | tail -n 1) || [ ! -f "$deb" ]; then
  not_ok "scripts/package builds the package" "$(tail -n 30 "$T/build.log")"
  finish
fi
ok "scripts/package builds $(basename "$deb")"
dbgsym=$(dirname "$deb")/${PACKAGE}-dbgsym_$(basename "$deb" | cut -d_ -f2-)
if [ -f "$dbgsym" ] && grep -q '/usr/lib/debug/\.build-id/.*\.debug$' <<<"$(dpkg-deb -c "$dbgsym")"; then
  ok "and $(basename "$dbgsym"), the host's debugging symbols"
else
  not_ok "and its -dbgsym package, the host's debugging symbols" "$(ls "$(dirname "$deb")")"
fi
if out=$("$QF_ROOT/scripts/package" 2>&1); then
  not_ok "scripts/package without an extension id refuses" "$out"
elif grep -q "name the extensions" <<<"$out"; then
  ok "scripts/package without an extension id refuses, saying why"
else
  not_ok "scripts/package without an extension id refuses, saying why" "$out"
fi
# Both packages and the build's .changes; the experimental executable-in-usr-lib
# is all it may say beyond information (README: Packages).
changes=${deb%.deb}.changes
if lint=$(lintian --fail-on error,warning --display-level ">=pedantic" "$changes" 2>&1) && ! grep -qE '^[EW]: ' <<<"$lint"; then
  ok "lintian: no error, no warning"
else
  not_ok "lintian: no error, no warning" "$lint"
fi

# --- install ----------------------------------------------------------------------
if out=$(dpkg -i "$deb" 2>&1); then ok "dpkg -i installs it"; else not_ok "dpkg -i installs it" "$out"; finish; fi

# Every system folder holds a manifest for the installed host, as the host's own check sees it.
H=$T/home
mkdir -p "$H"
check=$(env -i PATH=/usr/bin:/bin HOME="$H" QF_EXT_HOST=127.0.0.1 QF_EXT_PORT=0 "$PACKAGE" --check 2>&1)
for row in "^chromium +system +/etc/chromium/native-messaging-hosts/$NAME.json +ok: runs $HOST for " \
  "^chrome,chrome-beta,chrome-unstable +system +/etc/opt/chrome/native-messaging-hosts/$NAME.json +ok: runs $HOST for " \
  "^edge +system +/etc/opt/edge/native-messaging-hosts/$NAME.json +ok: runs $HOST for " \
  "^firefox +system +/usr/lib/mozilla/native-messaging-hosts/$NAME.json +ok: runs $HOST for @qf-e2e, "; do
  if grep -qE "$row" <<<"$check"; then ok "installed: ${row%% +ok*}"; else not_ok "installed: ${row%% +ok*}" "$check"; fi
done
# The ids the package was built for: in its description, and in --check.
description=$(dpkg-query -W -f='${Description}' "$PACKAGE")
check_ids=()
missing=()
for ((i = 1; i < ${#ids[@]}; i += 2)); do
  case ${ids[i - 1]} in
    --chrome-extension) id="chrome-extension://${ids[i]}/" ;;
    *) id=${ids[i]} ;;
  esac
  check_ids+=("$id")
  grep -qF " $id (" <<<"$description" || missing+=("$id")
done
if [ ${#missing[@]} -eq 0 ]; then
  ok "dpkg -s: the description names every extension the package was built for"
else
  not_ok "dpkg -s: the description names every extension the package was built for" "$description"
fi
built_for=$(printf '%s, ' "${check_ids[@]}")
if grep -E "^package +system +$HOST +built for " <<<"$check" | grep -qF " built for ${built_for%, }"; then
  ok "--check: a package row with the extensions it was built for"
else
  not_ok "--check: a package row with the extensions it was built for" "$check"
fi
# Every path the README's table of what goes where names is there (a row's
# "..." stands for more than a path; {a,b} for two).
# shellcheck disable=SC2016 # backquotes in the README, not an expansion
readme_paths() {
  awk '/^What goes where:/ { on = 1; next } on && /^\|/ { table = 1; print; next } table { exit }' "$QF_ROOT/README.md" |
    sed -n 's/^| \([^|]*\) |.*/\1/p' |
    grep -o '`/[^`]*`' | tr -d '`' | grep -v '\.\.\.' | while IFS= read -r path; do
    if [[ $path =~ ^(.*)\{([^}]*)\}(.*)$ ]]; then
      IFS=, read -ra alternatives <<<"${BASH_REMATCH[2]}"
      for a in "${alternatives[@]}"; do echo "${BASH_REMATCH[1]}$a${BASH_REMATCH[3]}"; done
    else
      echo "$path"
    fi
  done
}
absent=$(readme_paths | while IFS= read -r path; do [ -e "$path" ] || [ -L "$path" ] || echo "$path"; done)
if [ "$(readme_paths | wc -l)" -ge 5 ] && [ -z "$absent" ]; then
  ok "installed: every path of the README's table"
else
  not_ok "installed: every path of the README's table" "${absent:-the table was not found in README.md}"
fi
if [ "$(stat -c %a /etc/$PACKAGE/config)" = 644 ] && ! grep -qvE '^(#.*)?$' /etc/$PACKAGE/config &&
  dpkg-query -W -f='${Conffiles}' "$PACKAGE" | grep -q "/etc/$PACKAGE/config"; then
  ok "/etc/$PACKAGE/config: a conffile of comments alone"
else
  not_ok "/etc/$PACKAGE/config: a conffile of comments alone" "$(cat /etc/$PACKAGE/config)"
fi

# --- Chromium: per-user hosts forbidden by a managed policy -------------------------
# The policy goes into a copy of /etc/chromium that only this Chromium sees;
# the package's own native-messaging-hosts folder is bound into the copy.
policy_etc=$T/etc-chromium
mkdir -p "$policy_etc/policies/managed" "$policy_etc/native-messaging-hosts"
cp -a /etc/chromium/. "$policy_etc/" 2>/dev/null
rm -rf -- "$policy_etc/native-messaging-hosts"/*
printf '{"NativeMessagingUserLevelHosts": false}\n' >"$policy_etc/policies/managed/qf-package-test.json"
# shellcheck disable=SC2016 # expanded by the inner shell
if QF_E2E_SYSTEM_HOST=$HOST timeout -k 15 300 unshare --mount --propagation private bash -c '
  mount --bind /etc/chromium/native-messaging-hosts "$1/native-messaging-hosts" &&
    mount --rbind "$1" /etc/chromium || exit 1
  shift
  exec "$@"' _ "$policy_etc" node "$E2E/chromium-test.mjs"; then
  ok "Chromium, per-user hosts forbidden by policy, a decoy per-user manifest: served by the package's host"
else
  not_ok "Chromium, per-user hosts forbidden by policy, a decoy per-user manifest: served by the package's host"
fi
if [ ! -e /etc/chromium/policies ]; then ok "the policy never reached the real /etc/chromium"; else not_ok "the policy never reached the real /etc/chromium" "$(ls -R /etc/chromium)"; fi

# --- Firefox ESR through /usr/lib/mozilla ------------------------------------------
if QF_E2E_SYSTEM_HOST=$HOST timeout -k 15 300 node "$E2E/firefox-test.mjs"; then
  ok "Firefox ESR, through /usr/lib/mozilla: served by the package's host"
else
  not_ok "Firefox ESR, through /usr/lib/mozilla: served by the package's host"
fi

# --- remove, then purge --------------------------------------------------------------
if out=$(dpkg --remove "$PACKAGE" 2>&1); then ok "dpkg --remove"; else not_ok "dpkg --remove" "$out"; fi
left=$(comm -13 <(echo "$before") <(snapshot))
if [ "$left" = "/etc/$PACKAGE
/etc/$PACKAGE/config" ]; then
  ok "removed: every manifest and the binary gone, the configuration kept"
else
  not_ok "removed: every manifest and the binary gone, the configuration kept" "$left"
fi
if out=$(dpkg --purge "$PACKAGE" 2>&1); then ok "dpkg --purge"; else not_ok "dpkg --purge" "$out"; fi
after=$(snapshot)
if [ "$after" = "$before" ]; then
  ok "purged: the machine is as it was, /etc/opt/chrome that was there before included"
else
  not_ok "purged: the machine is as it was, /etc/opt/chrome that was there before included" \
    "$(diff <(echo "$before") <(echo "$after"))"
fi

# --- an administrator's own manifests of that name in /etc/opt ---------------------
# A link of theirs in Chrome's folder and a file in Edge's: neither is touched
# by install, remove or purge, nor are the folders that hold them.
admin_link=/etc/opt/chrome/native-messaging-hosts/$NAME.json
admin_file=/etc/opt/edge/native-messaging-hosts/$NAME.json
for folder in /etc/opt/chrome/native-messaging-hosts /etc/opt/edge /etc/opt/edge/native-messaging-hosts; do
  if [ ! -e "$folder" ]; then
    mkdir -p "$folder"
    admin_made=("$folder" "${admin_made[@]}")
  fi
done
ln -s /opt/admin/$NAME.json "$admin_link"
printf '{"name":"%s","by":"the administrator"}\n' "$NAME" >"$admin_file"
admin_made=("$admin_link" "$admin_file" "${admin_made[@]}")
admin_state() { printf '%s\n' "$(readlink "$admin_link")" "$(cat "$admin_file")"; ls -d /etc/opt/*/native-messaging-hosts; }
admin_before=$(admin_state)
for step in "dpkg -i $deb" "dpkg --remove $PACKAGE" "dpkg --purge $PACKAGE"; do
  if ! out=$($step 2>&1); then
    not_ok "an administrator's own link and file: $step" "$out"
  elif [ "$(admin_state)" = "$admin_before" ]; then
    ok "an administrator's own link and file: $step leaves them and their folders as they were"
  else
    not_ok "an administrator's own link and file: $step leaves them and their folders as they were" \
      "$(diff <(echo "$admin_before") <(admin_state))"
  fi
done
finish
