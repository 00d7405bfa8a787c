#!/usr/bin/env bash
# The example companions (examples/companion.py, examples/companion.js), each
# started as a user would start it, with messages sent through the real host
# by the framing client: every reply is the companion's, in order, on one kept
# connection (its "served" count goes up), and the host's own failure reply
# answers what is no message.
#
#   companions-test.sh python|node HOST_BINARY CLIENT_BINARY EXAMPLES_DIR
set -euo pipefail
kind=$1 host=$2 client=$3 examples=$4

case $kind in
  python) command=(python3 "$examples/companion.py" 0) ;;
  node) command=(node "$examples/companion.js" 0) ;;
  *) echo "unknown companion '$kind'" >&2; exit 2 ;;
esac
command -v "${command[0]}" >/dev/null || { echo "FAILED: ${command[0]} is not installed" >&2; exit 1; }

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"${command[@]}" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
port=""
for _ in $(seq 200); do  # up to 20 s on a busy machine
  port=$(awk '/^PORT /{print $2}' "$work/server.out" 2>/dev/null)
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { echo "FAILED: the $kind companion did not start" >&2; cat "$work/server.err" >&2; exit 1; }

cat >"$work/messages.jsonl" <<'MSG'
{"type":"lookup","url":"https://example.com/","note":"two\nlines"}
{"t":"poll","text":"café 日本 😀"}
["not","a","dictionary"]
{"n":3}
MSG
cat >"$work/expected.jsonl" <<'MSG'
{"type":"lookup","url":"https://example.com/","note":"two\nlines","ok":true,"served":1}
{"t":"poll","text":"café 日本 😀","ok":true,"served":2}
{"ok":false,"reason":"bad-message"}
{"n":3,"ok":true,"served":3}
MSG

QF_EXT_HOST=127.0.0.1 QF_EXT_PORT=$port timeout 60 "$client" "$host" <"$work/messages.jsonl" >"$work/replies.jsonl"
if ! diff -u "$work/expected.jsonl" "$work/replies.jsonl"; then
  echo "FAILED: the replies through the host from the $kind companion differ (above)" >&2
  exit 1
fi
echo "the $kind companion answered through the host"
