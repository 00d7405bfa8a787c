// Chromium as the real client of the native host: a test extension sends
// messages through the host, installed by scripts/install-host into a
// temporary profile, to the scripted companion server, and every reply the
// extension gets is checked.
//
// With QF_E2E_SYSTEM_HOST set (the package test), the host is the one a
// package installed for every user, and the profile holds a per-user
// manifest of the same name naming a decoy: run where a managed policy sets
// NativeMessagingUserLevelHosts to false, Chromium must use the system's
// manifest and never start the decoy.
//
// The server's port reaches the host through Chromium's own environment
// (QF_EXT_PORT), which every host it starts inherits: the manifest then points
// straight at the installed binary, exactly as install-host writes it.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

import { CompanionServer } from './companion-server.mjs';
import { bounded, check, killAll, pidsOf, summary, waitUntil, guardRun } from './harness.mjs';
import { disconnectCase, echoes, lineCases, relayCases, serverDownCases } from './relay-cases.mjs';
import { chromiumExtensionId } from './test-ids.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const extensionDir = path.join(here, 'extension');
const hostBinary = path.resolve(process.env.QF_HOST_BIN || path.join(root, 'build/qf-native-host'));
const chromiumPath = process.env.QF_CHROMIUM || '/usr/bin/chromium';
const systemHost = process.env.QF_E2E_SYSTEM_HOST || null;
// The host's window (QF_EXT_WINDOW), through the browser's environment: 1 unless given.
const hostWindow = Number(process.env.QF_E2E_WINDOW || 1);

const STEP_MS = 15_000;   // any one step; the slowest (a no-reply) needs about 4 s
const WHOLE_MS = 180_000; // the whole run, cleanup included

const started = Date.now();

// --- processes and files this run owns ---------------------------------------

const state = { tmp: null, context: null, server: null, installedBinary: null, userDataDir: null, decoyRan: null };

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

const watchdog = guardRun(cleanup, WHOLE_MS, 'the browser test');

// --- setup ---------------------------------------------------------------------

// A per-user manifest of the host's name, as valid as the real one, naming a
// program that only leaves a mark: with per-user hosts forbidden, Chromium
// must not start it.
function writeDecoy(home, id) {
  const decoy = path.join(state.tmp, 'decoy-host');
  state.decoyRan = `${decoy}.ran`;
  fs.writeFileSync(decoy, `#!/bin/sh\ntouch '${state.decoyRan}'\nexit 1\n`, { mode: 0o755 });
  const folder = path.join(home, '.config/chromium/NativeMessagingHosts');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'com.qf.native_host.json'), JSON.stringify({
    name: 'com.qf.native_host',
    description: 'decoy: must not be used while a policy forbids per-user hosts',
    path: decoy,
    type: 'stdio',
    allowed_origins: [`chrome-extension://${id}/`],
  }));
}

async function setUp() {
  if (!systemHost && !fs.existsSync(hostBinary)) throw new Error(`no host binary at ${hostBinary}`);
  state.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qf-e2e-'));
  const home = path.join(state.tmp, 'home');
  const prefix = path.join(state.tmp, 'prefix');
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
  };
  const id = chromiumExtensionId(path.join(extensionDir, 'manifest.json'));

  if (systemHost) {
    state.installedBinary = systemHost;
    writeDecoy(home, id);
  } else {
    // Registered as a user would do it; with --user-data-dir at the default
    // profile folder, Chromium looks for the manifest exactly where it lands.
    const install = spawnSync(
      path.join(root, 'scripts/install-host'),
      ['--browser', 'chromium', '--chrome-extension', id, '--prefix', prefix, '--host-binary', hostBinary],
      { env, encoding: 'utf8', timeout: 60_000 },
    );
    if (install.status !== 0) throw new Error(`install-host failed: ${install.stderr || install.error}`);
    state.installedBinary = path.join(prefix, 'bin/qf-native-host');
  }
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
    env: { ...env, QF_EXT_HOST: '127.0.0.1', QF_EXT_PORT: String(port),
      QF_EXT_WINDOW: String(hostWindow) },
  });

  const ours = (w) => w.url().startsWith(`chrome-extension://${id}/`);
  const worker =
    state.context.serviceWorkers().find(ours) ??
    (await state.context.waitForEvent('serviceworker', { predicate: ours, timeout: STEP_MS }));
  return worker;
}

// --- the cases -----------------------------------------------------------------

// The extension's entry points, called in its service worker.
function clientOf(worker) {
  const call = (fn, arg, what) => bounded(worker.evaluate(fn, arg), STEP_MS, what);
  return {
    // Chromium itself refuses anything but an object here; non-objects go through a port.
    send: (message) => call((m) => globalThis.qfSend(m), message, 'sendNativeMessage'),
    open: (id) => call((p) => globalThis.qfPortOpen(p), id, 'connectNative'),
    post: (id, messages) => call(([p, ms]) => globalThis.qfPortPost(p, ms), [id, messages], 'postMessage'),
    take: (id, count) =>
      call(([p, n, ms]) => globalThis.qfPortTake(p, n, ms), [id, count, STEP_MS - 1_000], 'port replies'),
    close: (id) => call((p) => globalThis.qfPortClose(p), id, 'disconnect'),
  };
}

// The package's host for every user: the messages, a port's host ending, and
// the decoy never started.
async function runSystem(worker) {
  const client = clientOf(worker);
  await relayCases(client, state.server, hostWindow);
  await disconnectCase(client, state.installedBinary);
  check('the per-user manifest was not used: the policy forbids per-user hosts', !fs.existsSync(state.decoyRan),
    state.decoyRan);
  await bounded(state.context.close(), 10_000, 'closing the browser');
  state.context = null;
  const noneLeft = await waitUntil(() => pidsOf({ file: state.installedBinary }).length === 0, 10_000);
  check('no host process outlives the browser', noneLeft, pidsOf({ file: state.installedBinary }));
}

async function run(worker) {
  if (systemHost) return runSystem(worker);
  const client = clientOf(worker);
  const server = state.server;

  await relayCases(client, server, hostWindow);
  await disconnectCase(client, state.installedBinary);
  await serverDownCases(client, server);

  // The server comes back on the same port while port B stays open.
  await server.start(server.port);
  await client.post('B', [{ tag: 'b4' }]);
  const back = await client.take('B', 1);
  check('server back on its port: the same port is served again',
    echoes({ tag: 'b4' })(back.replies[0]) && back.disconnected === null && server.seen('b4').length === 1, back);
  await client.close('B');

  lineCases(server);

  // Ports closed, browser closed: no host may stay behind.
  await bounded(state.context.close(), 10_000, 'closing the browser');
  state.context = null;
  const noneLeft = await waitUntil(() => pidsOf({ file: state.installedBinary }).length === 0, 10_000);
  check('no host process outlives the browser', noneLeft, pidsOf({ file: state.installedBinary }));
}

// --- main ----------------------------------------------------------------------

try {
  const worker = await setUp();
  await run(worker);
} catch (e) {
  check(`the browser test stopped: ${e.stack || e}`, false);
} finally {
  await cleanup();
  clearTimeout(watchdog);
}
process.exit(summary(`chromium, window ${hostWindow}`, started));
