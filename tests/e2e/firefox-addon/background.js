// The Firefox test add-on. Firefox offers no way to run code in an add-on's
// background page from outside, so the page asks the test's control server
// for work instead: config.js, written by the test into each add-on it
// builds, names that server (QF_CONTROL) and this add-on (QF_WHO). Jobs run
// concurrently, as calls from outside would, and every result is plain data,
// errors included, so the test sees exactly what the add-on saw.
/* global QF_CONTROL, QF_WHO */
const HOST = 'com.qf.native_host';
const errorText = (e) => String(e && e.message ? e.message : e);

const ports = new Map();

const entryPoints = {
  async send(message) {
    try {
      return { reply: await browser.runtime.sendNativeMessage(HOST, message) };
    } catch (e) {
      return { error: errorText(e) };
    }
  },

  open(id) {
    const state = { port: browser.runtime.connectNative(HOST), replies: [], disconnected: null, waiters: [] };
    const wake = () => state.waiters.splice(0).forEach((w) => w());
    state.port.onMessage.addListener((m) => { state.replies.push(m); wake(); });
    state.port.onDisconnect.addListener((p) => {
      state.disconnected = p.error ? p.error.message : 'disconnected';
      wake();
    });
    ports.set(id, state);
    return true;
  },

  post([id, messages]) {
    const state = ports.get(id);
    try {
      for (const m of messages) state.port.postMessage(m);
      return { posted: messages.length };
    } catch (e) {
      return { error: errorText(e) };
    }
  },

  // Waits until `count` replies have come since the last take, the port is
  // gone, or `ms` has passed; returns what came and takes it off the port.
  async take([id, count, ms]) {
    const state = ports.get(id);
    const deadline = Date.now() + ms;
    while (state.replies.length < count && state.disconnected === null && Date.now() < deadline) {
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, deadline - Date.now());
        state.waiters.push(() => { clearTimeout(timer); resolve(); });
      });
    }
    return { replies: state.replies.splice(0, count), disconnected: state.disconnected };
  },

  close(id) {
    const state = ports.get(id);
    if (state) state.port.disconnect();
    ports.delete(id);
    return true;
  },
};

async function runJob(job) {
  let result;
  try {
    result = await entryPoints[job.fn](job.arg);
  } catch (e) {
    result = { error: errorText(e) };
  }
  // text/plain keeps the request simple: no CORS preflight.
  await fetch(`${QF_CONTROL}/done?id=${job.id}`, { method: 'POST', body: JSON.stringify(result ?? null) }).catch(() => {});
}

async function serve() {
  for (;;) {
    let job;
    try {
      job = await (await fetch(`${QF_CONTROL}/next?who=${encodeURIComponent(QF_WHO)}`)).json();
    } catch {
      await new Promise((r) => setTimeout(r, 250)); // the control server is not up, or has gone
      continue;
    }
    if (job.stop) return;
    if (job.fn) runJob(job);
  }
}

serve();
