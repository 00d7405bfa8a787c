#!/usr/bin/env bash
# scripts/package --windows from this checkout: the zip holds the .exe (a
# statically linked one: no C++ runtime DLLs beside it), README-Windows.txt
# and LICENSE.txt; the .msi, run by wine's msiexec in the Windows tree's
# prefix, installs the host and registers it in every browser's key, the
# host's check offers its repair for a manifest gone, and its removal leaves
# no key and no file.
#   tests/windows/package-test.sh WINDOWS_TREE
set -euo pipefail
QF_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
tree=$(cd "$1" && pwd)
wine_run=$tree/wine-run
out=$(mktemp -d "${TMPDIR:-/tmp}/qf-windows-package.XXXXXX")
trap 'rm -rf -- "$out"' EXIT
fail() {
  echo "package-test: $*" >&2
  exit 1
}

"$QF_ROOT/scripts/package" --windows --chrome-extension abcdefghijklmnopabcdefghijklmnop \
  --firefox-extension addon@example.org --out "$out" >"$out/package.log" 2>&1 || {
  cat "$out/package.log" >&2
  fail "scripts/package --windows failed"
}
version=$(sed -n 's/^project(qf_native_host VERSION \([0-9][0-9.]*\).*/\1/p' "$QF_ROOT/CMakeLists.txt")
name=qf-native-host-$version-windows-x64
zip=$out/$name.zip
msi=$out/$name.msi
[ -f "$zip" ] || fail "no $zip"
[ -f "$msi" ] || fail "no $msi"

listing=$(unzip -Z1 "$zip" | sort)
expected=$(printf '%s\n' "$name/" "$name/LICENSE.txt" "$name/README-Windows.txt" "$name/qf-native-host.exe" | sort)
[ "$listing" = "$expected" ] || fail "the zip holds: $listing"
unzip -q -d "$out/unzipped" "$zip"
exe=$out/unzipped/$name/qf-native-host.exe
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr '[:upper:]' '[:lower:]' | sort -u)
for dll in $dlls; do
  case $dll in
    libstdc++* | libgcc* | libwinpthread*) fail "the .exe needs $dll beside it" ;;
  esac
done
"$wine_run" "$exe" --version | tr -d '\r' | grep -qx "qf-native-host $version" || fail "the zip's .exe gives no version"

keys=(
  'HKCU\Software\Google\Chrome\NativeMessagingHosts\com.qf.native_host'
  'HKCU\Software\Chromium\NativeMessagingHosts\com.qf.native_host'
  'HKCU\Software\Microsoft\Edge\NativeMessagingHosts\com.qf.native_host'
  'HKCU\Software\Mozilla\NativeMessagingHosts\com.qf.native_host'
)
local_app_data=$("$wine_run" cmd /c 'echo %LOCALAPPDATA%' | tr -d '\r\n')
folder=$tree/wine-prefix/drive_c/${local_app_data#C:\\}
folder=${folder//\\//}/qf-native-host
[ ! -e "$folder" ] || fail "$folder is there before the installer ran"

msi_path="Z:${msi//\//\\}"  # as wine names a Linux path
"$wine_run" msiexec /i "$msi_path" /qn >/dev/null || fail "msiexec /i failed"
for key in "${keys[@]}"; do
  value=$("$wine_run" reg query "$key" /ve | tr -d '\r' | sed -n 's/^ *(Default) *REG_SZ *//p')
  case $value in
    "$local_app_data\\qf-native-host\\com.qf.native_host."*.json) ;;
    *) fail "after install, $key holds '$value'" ;;
  esac
done
for f in qf-native-host.exe com.qf.native_host.chromium.json com.qf.native_host.firefox.json; do
  [ -f "$folder/$f" ] || fail "after install, no $folder/$f"
done

# The .msi records its product code, by which the host's check offers its
# repair for what it installed (wine's msiexec cannot repair: only the fix's
# text is checked here).
product=$("$wine_run" reg query 'HKCU\Software\qf-native-host' /v ProductCode | tr -d '\r' |
  sed -n 's/^ *ProductCode *REG_SZ *//p')
[[ $product =~ ^\{[0-9A-F-]{36}\}$ ]] || fail "the installer recorded no product code: '$product'"
rm -- "$folder/com.qf.native_host.firefox.json"
check=$("$wine_run" "$folder/qf-native-host.exe" --check | tr -d '\r' || true)
grep -qF "names this manifest, which cannot be read; fix: msiexec /fa $product" <<<"$check" ||
  fail "the check of a manifest the installer put there offers no repair: $check"

"$wine_run" msiexec /x "$msi_path" /qn >/dev/null || fail "msiexec /x failed"
for key in "${keys[@]}" 'HKCU\Software\qf-native-host'; do
  if "$wine_run" reg query "$key" >/dev/null 2>&1; then fail "after uninstall, $key is still there"; fi
done
[ ! -e "$folder" ] || fail "after uninstall, $folder is still there: $(ls -A "$folder")"
echo "windows package: the zip as it should be; the msi installed, registered and removed without a trace"
