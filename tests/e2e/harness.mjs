// What the browser tests share: results in TAP-like lines, bounded waits, and
// finding the processes a run started.
import fs from 'node:fs';

// --- results ------------------------------------------------------------------

const tally = { passed: 0, failed: 0 };

export function check(name, ok, detail) {
  if (ok) {
    tally.passed += 1;
    console.log(`ok - ${name}`);
  } else {
    tally.failed += 1;
    const text = JSON.stringify(detail);
    console.log(`not ok - ${name}\n    got: ${text && text.length > 400 ? text.slice(0, 400) + '...' : text}`);
  }
}

// Prints the closing line and returns the exit status.
export function summary(label, startedAt) {
  console.log(`# ${((Date.now() - startedAt) / 1000).toFixed(1)} s, browser start included`);
  console.log(`${label}: ${tally.passed} passed, ${tally.failed} failed`);
  return tally.failed > 0 ? 1 : 0;
}

// --- waits --------------------------------------------------------------------

export function bounded(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

export async function waitUntil(test, ms) {
  const deadline = Date.now() + ms;
  while (!test() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  return test();
}

// --- processes ----------------------------------------------------------------

// Pids whose executable is `file`, whose command line holds `needle`, or
// whose process group is `group`. Never this process.
export function pidsOf({ file, needle, group }) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      if (file && fs.readlinkSync(`/proc/${entry}/exe`) === file) found.push(Number(entry));
      if (needle && fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').includes(needle)) found.push(Number(entry));
      if (group) {
        // The fields after the command's closing parenthesis: state, ppid, pgrp, ...
        const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
        const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        if (Number(fields[2]) === group && fields[0] !== 'Z') found.push(Number(entry));
      }
    } catch {
      // gone, or not ours to read
    }
  }
  return found;
}

export function killAll(pids) {
  for (const pid of pids) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}

// --- the wire -----------------------------------------------------------------

// True when no whitespace stands outside a JSON string.
export function isCompact(line) {
  let inString = false;
  for (let i = 0; i < line.length; i += 1) {
    const c = line[i];
    if (inString) {
      if (c === '\\') i += 1;
      else if (c === '"') inString = false;
    } else if (c === '"') {
      inString = true;
    } else if (' \t\r\n'.includes(c)) {
      return false;
    }
  }
  return true;
}

// Cleans up on a signal or when the whole run outlives `wholeMs`, and exits 1
// then. Returns the watchdog's timer, for clearTimeout once the run is done.
export function guardRun(cleanup, wholeMs, what) {
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.on(signal, () => {
      console.log(`# ${signal}: cleaning up`);
      cleanup().finally(() => process.exit(1));
    });
  }
  return setTimeout(() => {
    console.log(`# ${what} did not finish within ${wholeMs / 1000} s`);
    cleanup().finally(() => process.exit(1));
  }, wholeMs);
}
