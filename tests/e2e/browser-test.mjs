// Chromium as the real client of the native host: a test extension sends
// messages through the host, installed by scripts/install-host into a
// temporary profile, to the scripted companion server, and every reply the
// extension gets is checked.
//
// The server's port reaches the host through Chromium's own environment
// (QF_EXT_PORT), which every host it starts inherits: the manifest then points
// straight at the installed binary, exactly as install-host writes it.
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual } from 'node:util';

import { chromium } from 'playwright-core';

import { CompanionServer } from './companion-server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const extensionDir = path.join(here, 'extension');
const hostBinary = path.resolve(process.env.QF_HOST_BIN || path.join(root, 'build/qf-native-host'));
const chromiumPath = process.env.QF_CHROMIUM || '/usr/bin/chromium';

const STEP_MS = 15_000;   // any one step; the slowest (a no-reply) needs about 4 s
const WHOLE_MS = 180_000; // the whole run, cleanup included
const MiB = 1024 * 1024;

// --- results ------------------------------------------------------------------

const started = Date.now();
let passed = 0;
let failed = 0;
function check(name, ok, detail) {
  if (ok) {
    passed += 1;
    console.log(`ok - ${name}`);
  } else {
    failed += 1;
    const text = JSON.stringify(detail);
    console.log(`not ok - ${name}\n    got: ${text && text.length > 400 ? text.slice(0, 400) + '...' : text}`);
  }
}

function bounded(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// --- processes and files this run owns ---------------------------------------

const state = { tmp: null, context: null, server: null, installedBinary: null, userDataDir: null };

// Pids whose executable is `file`, or whose command line names `needle`.
function pidsOf({ file, needle }) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      if (file && fs.readlinkSync(`/proc/${entry}/exe`) === file) found.push(Number(entry));
      if (needle && fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').includes(needle)) found.push(Number(entry));
    } catch {
      // gone, or not ours to read
    }
  }
  return found;
}

async function waitUntil(test, ms) {
  const deadline = Date.now() + ms;
  while (!test() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  return test();
}

function killAll(pids) {
  for (const pid of pids) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}

let cleaning = null;
function cleanup() {
  cleaning ??= (async () => {
    if (state.context) {
      await bounded(state.context.close(), 10_000, 'closing the browser').catch((e) => console.log(`# ${e.message}`));
    }
    if (state.userDataDir) killAll(pidsOf({ needle: `--user-data-dir=${state.userDataDir}` }));
    if (state.installedBinary) killAll(pidsOf({ file: state.installedBinary }));
    if (state.server) await bounded(state.server.stop(), 5_000, 'stopping the server').catch(() => {});
    if (state.tmp) fs.rmSync(state.tmp, { recursive: true, force: true });
  })();
  return cleaning;
}

for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    console.log(`# ${signal}: cleaning up`);
    cleanup().finally(() => process.exit(1));
  });
}
const watchdog = setTimeout(() => {
  console.log(`# the browser test did not finish within ${WHOLE_MS / 1000} s`);
  cleanup().finally(() => process.exit(1));
}, WHOLE_MS);

// --- setup ---------------------------------------------------------------------

// Chromium's id for an unpacked extension with a "key": the first 32 hex
// digits of the SHA-256 of the public key, written with the letters a-p.
function extensionId(manifestFile) {
  const { key } = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
  const digest = crypto.createHash('sha256').update(Buffer.from(key, 'base64')).digest('hex');
  return [...digest.slice(0, 32)].map((c) => String.fromCharCode(97 + parseInt(c, 16))).join('');
}

async function setUp() {
  if (!fs.existsSync(hostBinary)) throw new Error(`no host binary at ${hostBinary}`);
  state.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qf-e2e-'));
  const home = path.join(state.tmp, 'home');
  const prefix = path.join(state.tmp, 'prefix');
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
  };
  const id = extensionId(path.join(extensionDir, 'manifest.json'));

  // Registered as a user would do it; with --user-data-dir at the default
  // profile folder, Chromium looks for the manifest exactly where it lands.
  const install = spawnSync(
    path.join(root, 'scripts/install-host'),
    ['--browser', 'chromium', '--chrome-extension', id, '--prefix', prefix, '--host-binary', hostBinary],
    { env, encoding: 'utf8', timeout: 60_000 },
  );
  if (install.status !== 0) throw new Error(`install-host failed: ${install.stderr || install.error}`);
  state.installedBinary = path.join(prefix, 'bin/qf-native-host');
  state.userDataDir = path.join(home, '.config/chromium');

  state.server = new CompanionServer();
  const port = await state.server.start();

  state.context = await chromium.launchPersistentContext(state.userDataDir, {
    executablePath: chromiumPath,
    headless: true,
    timeout: 30_000,
    handleSIGINT: false, // this script cleans up itself, temporary folders included
    handleSIGTERM: false,
    handleSIGHUP: false,
    ignoreDefaultArgs: ['--disable-extensions'], // the test extension must load
    args: [
      '--headless=new',
      `--disable-extensions-except=${extensionDir}`,
      `--load-extension=${extensionDir}`,
      '--no-sandbox', // runs as root in CI
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost',
    ],
    env: { ...env, QF_EXT_HOST: '127.0.0.1', QF_EXT_PORT: String(port) },
  });

  const ours = (w) => w.url().startsWith(`chrome-extension://${id}/`);
  const worker =
    state.context.serviceWorkers().find(ours) ??
    (await state.context.waitForEvent('serviceworker', { predicate: ours, timeout: STEP_MS }));
  return worker;
}

// True when no whitespace stands outside a JSON string.
function isCompact(line) {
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

// --- the cases -----------------------------------------------------------------

const echoes = (message) => (reply) => reply?.ok === true && isDeepStrictEqual(reply.echo, message);
const fails = (reason) => (reply) => isDeepStrictEqual(reply, { ok: false, reason });

// Every character class JSON treats specially, numbers of each kind, nesting.
const rich = {
  tag: 'rich',
  text: 'héllo ✓ 😀 "quoted" back\\slash /slash\nnew line\ttab \u0001 \u007f',
  numbers: [0, -1, 2.5, -0.125, 1e21, 123456789012],
  flags: [true, false, null],
  deep: { a: { b: { c: [[], {}] } } },
};
// {"ok":true,"pad":"…"} is 20 bytes around the padding.
const atLimit = MiB - 20;

// sendNativeMessage: one host process per message. Chromium itself refuses
// anything but an object here, so non-objects go through a port below.
const oneShots = [
  { name: 'an object goes to the server and its reply comes back unchanged', message: rich, expect: echoes(rich), seen: 1 },
  { name: 'an empty object is relayed', message: {}, expect: echoes({}) },
  { name: 'a poll is relayed', message: { t: 'poll', tag: 'poll' }, expect: echoes({ t: 'poll', tag: 'poll' }), seen: 1 },
  {
    name: 'a reply of exactly 1 MiB arrives whole',
    message: { tag: 'at-limit', mode: 'big', size: atLimit },
    expect: (r) => r?.ok === true && r.pad?.length === atLimit,
    seen: 1,
  },
  {
    name: 'a reply one byte over 1 MiB is replaced by a failure reply',
    message: { tag: 'over-limit', mode: 'big', size: atLimit + 1 },
    expect: fails('reply-too-large'),
    seen: 1,
  },
  {
    name: 'the server closes without a reply: sent once more, then "closed"',
    message: { tag: 'close', mode: 'close' },
    expect: fails('closed'),
    seen: 2,
  },
  {
    name: 'a poll whose connection closes is not retried',
    message: { t: 'poll', tag: 'close-poll', mode: 'close' },
    expect: fails('closed'),
    seen: 1,
  },
];

async function run(worker) {
  const call = (fn, arg, what) => bounded(worker.evaluate(fn, arg), STEP_MS, what);
  const send = (message) => call((m) => globalThis.qfSend(m), message, 'sendNativeMessage');
  const open = (id) => call((p) => globalThis.qfPortOpen(p), id, 'connectNative');
  const post = (id, messages) => call(([p, ms]) => globalThis.qfPortPost(p, ms), [id, messages], 'postMessage');
  const take = (id, count) =>
    call(([p, n, ms]) => globalThis.qfPortTake(p, n, ms), [id, count, STEP_MS - 1_000], 'port replies');
  const close = (id) => call((p) => globalThis.qfPortClose(p), id, 'disconnect');
  const server = state.server;

  // The 4 s wait for a reply runs alongside the rest (its own host process).
  const silentPoll = { t: 'poll', tag: 'silent', mode: 'silent' };
  const silent = send(silentPoll);
  silent.catch(() => {}); // awaited below; a failure before then must not end the process uncleaned

  for (const c of oneShots) {
    const result = await send(c.message);
    const seen = server.seen(c.message.tag).length;
    check(c.name, c.expect(result.reply) && (c.seen === undefined || seen === c.seen), { ...result, seen });
  }

  // One port, one host: replies in the order the messages were posted, the
  // first one slow, failures in between, and the connection kept between them.
  const ordered = [
    [{ tag: 'p1', mode: 'delay', ms: 300 }, echoes({ tag: 'p1', mode: 'delay', ms: 300 })],
    ['a string', fails('bad-message')],
    [{ tag: 'p2' }, echoes({ tag: 'p2' })],
    [[1, 2, 3], fails('bad-message')],
    [42, fails('bad-message')],
    [null, fails('bad-message')],
    [{ t: 'poll', tag: 'p3' }, echoes({ t: 'poll', tag: 'p3' })],
    [{ tag: 'p4', mode: 'close' }, fails('closed')],
    [{ tag: 'p5' }, echoes({ tag: 'p5' })],
  ];
  await open('A');
  const posted = await post('A', ordered.map(([m]) => m));
  const got = await take('A', ordered.length);
  ordered.forEach(([message, expect], i) => {
    check(`port, message ${i + 1} of ${ordered.length} (${JSON.stringify(message)}): its own reply, in order`,
      expect(got.replies[i]), { posted, reply: got.replies[i], disconnected: got.disconnected });
  });
  const conns = ['p1', 'p2', 'p3'].map((t) => server.seen(t)[0]?.conn);
  check('port: one server connection serves consecutive messages', conns[0] !== undefined && conns.every((c) => c === conns[0]), conns);
  check('port: still open after failures', got.disconnected === null, got.disconnected);
  await close('A');

  const silentResult = await silent;
  check('a poll without a reply gets "no-reply"', fails('no-reply')(silentResult.reply) && server.seen('silent').length === 1,
    { ...silentResult, seen: server.seen('silent').length });

  // The server goes away and comes back on the same port while a port stays open.
  await open('B');
  await post('B', [{ tag: 'b1' }]);
  const before = await take('B', 1);
  check('port kept open: served before the server stops', echoes({ tag: 'b1' })(before.replies[0]), before);
  const port = server.port;
  await server.stop();
  const gone = await send({ tag: 'gone' });
  check('server stopped: sendNativeMessage gets "connect-failed"', fails('connect-failed')(gone.reply), gone);
  await post('B', [{ tag: 'b2' }, { t: 'poll', tag: 'b3' }]);
  const down = await take('B', 2);
  check('server stopped: a port whose connection was dropped gets "connect-failed" for a message and a poll',
    down.replies.length === 2 && down.replies.every(fails('connect-failed')), down);
  await server.start(port);
  await post('B', [{ tag: 'b4' }]);
  const back = await take('B', 1);
  check('server back on its port: the same port is served again',
    echoes({ tag: 'b4' })(back.replies[0]) && back.disconnected === null && server.seen('b4').length === 1, back);
  await close('B');

  check('non-objects never reach the server',
    server.lines.every((l) => l.message !== null && typeof l.message === 'object' && !Array.isArray(l.message)),
    server.lines.filter((l) => !(l.message && typeof l.message === 'object' && !Array.isArray(l.message))));
  const loose = server.lines.filter((l) => !isCompact(l.line)).map((l) => l.line.slice(0, 120));
  check('every line the server got is compact JSON (no whitespace outside strings)', loose.length === 0, loose);

  // Ports closed, browser closed: no host may stay behind.
  await bounded(state.context.close(), 10_000, 'closing the browser');
  state.context = null;
  const noneLeft = await waitUntil(() => pidsOf({ file: state.installedBinary }).length === 0, 10_000);
  check('no host process outlives the browser', noneLeft, pidsOf({ file: state.installedBinary }));
}

// --- main ----------------------------------------------------------------------

let status = 0;
try {
  const worker = await setUp();
  await run(worker);
} catch (e) {
  console.log(`not ok - the browser test stopped: ${e.stack || e}`);
  failed += 1;
} finally {
  await cleanup();
  clearTimeout(watchdog);
}
console.log(`# ${((Date.now() - started) / 1000).toFixed(1)} s, browser start included`);
console.log(`e2e: ${passed} passed, ${failed} failed`);
if (failed > 0) status = 1;
process.exit(status);
