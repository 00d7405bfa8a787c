// Firefox ESR as the real client of the native host, headless, in a throwaway
// profile. Two test add-ons (a Manifest V2 background page, and Manifest V3)
// are installed into the profile as unsigned packages, the host manifest is
// written by scripts/install-host into a temporary HOME, and the add-ons send
// messages through the host to the scripted companion server.
//
// Nothing outside Firefox can run code in an add-on's background page, so
// each add-on fetches its work from a small control server here (see
// firefox-addon/background.js). The companion server's port reaches the host
// through Firefox's environment, which every host it starts inherits.
//
// With QF_E2E_SYSTEM_HOST set (the package test), the host is the one a
// package installed for every user: Firefox finds it through
// /usr/lib/mozilla/native-messaging-hosts, and the HOME holds no manifest.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { CompanionServer } from './companion-server.mjs';
import { bounded, check, killAll, pidsOf, summary, waitUntil, guardRun } from './harness.mjs';
import { disconnectCase, echoes, fails, lineCases, relayCases, serverDownCases } from './relay-cases.mjs';
import { FIREFOX_ADDONS as ADDONS } from './test-ids.mjs';
import { writeXpi } from './xpi.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const addonDir = path.join(here, 'firefox-addon');
const hostBinary = path.resolve(process.env.QF_HOST_BIN || path.join(root, 'build/qf-native-host'));
const firefoxPath = process.env.QF_FIREFOX || '/usr/bin/firefox-esr';
const systemHost = process.env.QF_E2E_SYSTEM_HOST || null;
// The host's window (QF_EXT_WINDOW), through the browser's environment: 1 unless given.
const hostWindow = Number(process.env.QF_E2E_WINDOW || 1);

const STEP_MS = 15_000;    // any one step; the slowest (a no-reply) needs about 4 s
const START_MS = 90_000;   // Firefox up and both add-ons asking for work, on a busy machine
const WHOLE_MS = 240_000;  // the whole run, cleanup included

const started = Date.now();

// --- the control server the add-ons take their work from ----------------------

class AddonControl {
  #server = null;
  #queued = new Map();   // who -> jobs not yet fetched
  #waiting = new Map();  // who -> the response of its pending /next
  #results = new Map();  // job id -> resolve
  #arrived = new Map();  // who -> { promise, resolve }
  #nextId = 1;
  #stopped = false;

  start() {
    this.#server = http.createServer((req, res) => this.#handle(req, res));
    return new Promise((resolve, reject) => {
      this.#server.once('error', reject);
      this.#server.listen(0, '127.0.0.1', () => resolve(this.#server.address().port));
    });
  }

  // Resolves when the add-on `who` first asks for work: it is loaded and running.
  arrived(who) {
    return this.#arrival(who).promise;
  }

  // Runs one of the add-on's entry points; resolves with what it returned.
  call(who, fn, arg) {
    const job = { id: this.#nextId++, fn, arg };
    const result = new Promise((resolve) => this.#results.set(job.id, resolve));
    const queue = this.#queued.get(who) ?? [];
    queue.push(job);
    this.#queued.set(who, queue);
    this.#dispatch(who);
    return result;
  }

  stop() {
    this.#stopped = true;
    for (const res of this.#waiting.values()) this.#reply(res, { stop: true });
    this.#waiting.clear();
    if (!this.#server) return Promise.resolve();
    const server = this.#server;
    this.#server = null;
    server.closeAllConnections?.();
    return new Promise((resolve) => server.close(() => resolve()));
  }

  #arrival(who) {
    if (!this.#arrived.has(who)) {
      let resolve;
      const promise = new Promise((r) => { resolve = r; });
      this.#arrived.set(who, { promise, resolve });
    }
    return this.#arrived.get(who);
  }

  #reply(res, body) {
    if (res.writableEnded) return;
    res.writeHead(200, { 'content-type': 'application/json', 'access-control-allow-origin': '*' });
    res.end(JSON.stringify(body));
  }

  #dispatch(who) {
    const res = this.#waiting.get(who);
    const queue = this.#queued.get(who);
    if (!res || !queue?.length) return;
    this.#waiting.delete(who);
    this.#reply(res, queue.shift());
  }

  #handle(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      if (url.pathname === '/next') {
        const who = url.searchParams.get('who');
        this.#arrival(who).resolve();
        if (this.#stopped) return this.#reply(res, { stop: true });
        const earlier = this.#waiting.get(who);
        if (earlier) this.#reply(earlier, { idle: true });
        this.#waiting.set(who, res);
        // A long poll: answered with a job, or with nothing after a while.
        const timer = setTimeout(() => {
          if (this.#waiting.get(who) === res) this.#waiting.delete(who);
          this.#reply(res, { idle: true });
        }, 20_000);
        res.on('close', () => {
          clearTimeout(timer);
          if (this.#waiting.get(who) === res) this.#waiting.delete(who);
        });
        this.#dispatch(who);
      } else if (url.pathname === '/done') {
        const resolve = this.#results.get(Number(url.searchParams.get('id')));
        this.#results.delete(Number(url.searchParams.get('id')));
        let result;
        try {
          result = JSON.parse(body);
        } catch {
          result = { error: `not JSON from the add-on: ${body.slice(0, 200)}` };
        }
        resolve?.(result);
        res.writeHead(204, { 'access-control-allow-origin': '*' });
        res.end();
      } else {
        res.writeHead(404);
        res.end();
      }
    });
  }
}

// --- processes and files this run owns ---------------------------------------

const state = { tmp: null, firefox: null, exited: null, control: null, server: null, installedBinary: null };

function firefoxLog() {
  try {
    return fs.readFileSync(path.join(state.tmp, 'firefox.log'), 'utf8').split('\n').slice(-30).join('\n    ');
  } catch {
    return '(no log)';
  }
}

let cleaning = null;
function cleanup() {
  cleaning ??= (async () => {
    if (state.control) await bounded(state.control.stop(), 5_000, 'stopping the control server').catch(() => {});
    if (state.firefox) {
      // The whole process group: Firefox's own processes and the hosts it started.
      if (state.firefox.pid) {
        try {
          process.kill(-state.firefox.pid, 'SIGKILL');
        } catch {
          // already gone
        }
        await bounded(state.exited, 10_000, 'Firefox ending').catch((e) => console.log(`# ${e.message}`));
        killAll(pidsOf({ group: state.firefox.pid }));
      }
    }
    if (state.installedBinary) killAll(pidsOf({ file: state.installedBinary }));
    if (state.server) await bounded(state.server.stop(), 5_000, 'stopping the server').catch(() => {});
    if (state.tmp) fs.rmSync(state.tmp, { recursive: true, force: true });
  })();
  return cleaning;
}

const watchdog = guardRun(cleanup, WHOLE_MS, 'the Firefox test');

// --- setup ---------------------------------------------------------------------

// A profile that loads unsigned add-ons from its extensions folder, enabled at
// once, and keeps Firefox from reaching out to the network on its own.
const PREFS = {
  'xpinstall.signatures.required': false,
  'extensions.autoDisableScopes': 0,
  'extensions.update.enabled': false,
  'extensions.getAddons.cache.enabled': false,
  'extensions.background.idle.timeout': 3_600_000, // the MV3 add-on's page stays up between jobs
  'app.update.disabledForTesting': true,
  'browser.shell.checkDefaultBrowser': false,
  'browser.startup.homepage_override.mstone': 'ignore',
  'browser.aboutwelcome.enabled': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'toolkit.telemetry.reportingpolicy.firstRun': false,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'network.proxy.type': 0,
  'browser.safebrowsing.malware.enabled': false,
  'browser.safebrowsing.phishing.enabled': false,
  'browser.safebrowsing.downloads.enabled': false,
  'services.settings.server': 'data:,',
};

function addonManifest({ id, manifestVersion }) {
  const manifest = {
    manifest_version: manifestVersion,
    name: `qf native host test (MV${manifestVersion})`,
    version: '1.0',
    description: 'Sends messages through the native host for the Firefox test',
    browser_specific_settings: { gecko: { id } },
    permissions: ['nativeMessaging'],
    background: { scripts: ['config.js', 'background.js'] },
  };
  // MV3's default policy upgrades http:// requests, the control server's among them.
  if (manifestVersion === 3) manifest.content_security_policy = { extension_pages: "script-src 'self'" };
  return JSON.stringify(manifest, null, 2);
}

async function setUp() {
  if (!systemHost && !fs.existsSync(hostBinary)) throw new Error(`no host binary at ${hostBinary}`);
  state.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qf-e2e-firefox-'));
  const home = path.join(state.tmp, 'home');
  const prefix = path.join(state.tmp, 'prefix');
  const profile = path.join(state.tmp, 'profile');
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
  };

  if (systemHost) {
    state.installedBinary = systemHost;
  } else {
    // Registered as a user would do it: Firefox reads ~/.mozilla/native-messaging-hosts.
    const install = spawnSync(
      path.join(root, 'scripts/install-host'),
      ['--browser', 'firefox', ...ADDONS.flatMap((a) => ['--firefox-extension', a.id]), '--prefix', prefix,
        '--host-binary', hostBinary],
      { env, encoding: 'utf8', timeout: 60_000 },
    );
    if (install.status !== 0) throw new Error(`install-host failed: ${install.stderr || install.error}`);
    state.installedBinary = path.join(prefix, 'bin/qf-native-host');
  }

  state.server = new CompanionServer();
  const port = await state.server.start();
  state.control = new AddonControl();
  const controlPort = await state.control.start();

  fs.mkdirSync(path.join(profile, 'extensions'), { recursive: true });
  const background = fs.readFileSync(path.join(addonDir, 'background.js'));
  for (const addon of ADDONS) {
    writeXpi(path.join(profile, 'extensions', `${addon.id}.xpi`), {
      'manifest.json': addonManifest(addon),
      'config.js': `const QF_CONTROL = 'http://127.0.0.1:${controlPort}';\nconst QF_WHO = '${addon.who}';\n`,
      'background.js': background,
    });
  }
  fs.writeFileSync(path.join(profile, 'user.js'),
    Object.entries(PREFS).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join(''));

  // A process group of its own, so that everything it starts can be ended at once.
  const log = fs.openSync(path.join(state.tmp, 'firefox.log'), 'w');
  state.firefox = spawn(firefoxPath, ['--headless', '--no-remote', '--profile', profile, 'about:blank'], {
    detached: true,
    stdio: ['ignore', log, log],
    env: { ...env, MOZ_CRASHREPORTER_DISABLE: '1', QF_EXT_HOST: '127.0.0.1', QF_EXT_PORT: String(port),
      QF_EXT_WINDOW: String(hostWindow) },
  });
  fs.closeSync(log);
  state.exited = new Promise((resolve) => {
    state.firefox.once('exit', (code, signal) => resolve({ code, signal }));
    state.firefox.once('error', (e) => resolve({ error: e.message })); // it never started
  });

  const up = Promise.all(ADDONS.map((a) => state.control.arrived(a.who)));
  const outcome = await bounded(Promise.race([up, state.exited.then((e) => ({ exited: e }))]), START_MS,
    'both add-ons asking for work').catch((e) => ({ timeout: e.message }));
  if (!Array.isArray(outcome)) {
    throw new Error(`Firefox did not start the add-ons: ${JSON.stringify(outcome)}\n    ${firefoxLog()}`);
  }
}

// --- the cases -----------------------------------------------------------------

function clientOf(who) {
  const call = (fn, arg, what) => bounded(state.control.call(who, fn, arg), STEP_MS, `${who}: ${what}`);
  return {
    send: (message) => call('send', message, 'sendNativeMessage'),
    open: (id) => call('open', id, 'connectNative'),
    post: (id, messages) => call('post', [id, messages], 'postMessage'),
    take: (id, count) => call('take', [id, count, STEP_MS - 1_000], 'port replies'),
    close: (id) => call('close', id, 'disconnect'),
  };
}

// Firefox asked to quit, as a desktop session does: nothing of it, and no
// host, may stay behind.
async function quitFirefox() {
  process.kill(state.firefox.pid, 'SIGTERM');
  const ended = await bounded(state.exited, 30_000, 'Firefox quitting').catch((e) => ({ error: e.message }));
  const left = await waitUntil(() => pidsOf({ group: state.firefox.pid }).length === 0, 10_000);
  check('Firefox quits on SIGTERM, leaving no process of its group', !ended.error && left,
    { ended, group: pidsOf({ group: state.firefox.pid }) });
  check('no host process outlives the browser', pidsOf({ file: state.installedBinary }).length === 0,
    pidsOf({ file: state.installedBinary }));
}

// The package's host for every user: the messages, both add-ons, a port's host ending.
async function runSystem() {
  const mv2 = clientOf('mv2');
  const mv3 = clientOf('mv3');
  await relayCases(mv2, state.server, hostWindow);
  const one = await mv3.send({ tag: 'mv3-system' });
  check('MV3: sendNativeMessage is relayed', echoes({ tag: 'mv3-system' })(one.reply), one);
  await disconnectCase(mv2, state.installedBinary, 'MV2 port');
  await quitFirefox();
}

async function run() {
  if (systemHost) return runSystem();
  const mv2 = clientOf('mv2');
  const mv3 = clientOf('mv3');
  const server = state.server;

  await relayCases(mv2, server, hostWindow);

  // Firefox, unlike Chromium, lets sendNativeMessage send any JSON value.
  for (const message of ['a string', [1, 2], 42, null]) {
    const result = await mv2.send(message);
    check(`sendNativeMessage of ${JSON.stringify(message)}: "bad-message"`, fails('bad-message')(result.reply), result);
  }

  await disconnectCase(mv2, state.installedBinary, 'MV2 port');

  // The Manifest V3 add-on: a message, a port in order, and its host ending.
  const one = await mv3.send({ tag: 'mv3-one' });
  check('MV3: sendNativeMessage is relayed', echoes({ tag: 'mv3-one' })(one.reply), one);
  await mv3.open('M');
  await mv3.post('M', [{ tag: 'mv3-p1', mode: 'delay', ms: 200 }, { tag: 'mv3-p2' }]);
  const got = await mv3.take('M', 2);
  check('MV3: a port answers in order',
    echoes({ tag: 'mv3-p1', mode: 'delay', ms: 200 })(got.replies[0]) && echoes({ tag: 'mv3-p2' })(got.replies[1]), got);
  await mv3.close('M');
  await disconnectCase(mv3, state.installedBinary, 'MV3 port');

  await serverDownCases(mv2, server);
  await mv2.close('B');

  lineCases(server);
  await quitFirefox();
}

// --- main ----------------------------------------------------------------------

try {
  await setUp();
  await run();
} catch (e) {
  check(`the Firefox test stopped: ${e.stack || e}`, false);
} finally {
  await cleanup();
  clearTimeout(watchdog);
}
process.exit(summary(`firefox, window ${hostWindow}`, started));
