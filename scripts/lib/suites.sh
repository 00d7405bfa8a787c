# shellcheck shell=bash
# What the test command does with a suite that cannot run here (a browser that
# cannot be installed, a script that is missing). Sourced by the scripts.
#
# In CI (CI set, as CI services set it) that is a failure: a green run must
# mean every suite ran. Elsewhere it is a skip, said at once and recorded in
# QF_SKIPS_FILE when the test command set one, so that it is said again, loudly,
# at the end of the run.

qf_in_ci() {
  case ${CI:-} in
    '' | 0 | false | no) return 1 ;;
    *) return 0 ;;
  esac
}

# qf_cannot_run SUITE REASON: non-zero in CI, so callers write `|| exit 1`.
qf_cannot_run() {
  local suite=$1 reason=$2
  if qf_in_ci; then
    echo "FAILED: $suite cannot run: $reason (in CI every suite must run)" >&2
    return 1
  fi
  echo "SKIPPED: $suite: $reason"
  if [ -n "${QF_SKIPS_FILE:-}" ]; then echo "$suite: $reason" >>"$QF_SKIPS_FILE"; fi
  return 0
}
