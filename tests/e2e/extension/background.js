// Entry points the browser test calls through the service worker. Every
// result is plain data, and errors come back as text rather than thrown, so
// the test sees exactly what the extension saw.
const HOST = 'com.qf.native_host';

globalThis.qfSend = async (message) => {
  try {
    return { reply: await chrome.runtime.sendNativeMessage(HOST, message) };
  } catch (e) {
    return { error: String(e && e.message ? e.message : e) };
  }
};

const ports = new Map();

globalThis.qfPortOpen = (id) => {
  const state = { port: chrome.runtime.connectNative(HOST), replies: [], disconnected: null, waiters: [] };
  const wake = () => state.waiters.splice(0).forEach((w) => w());
  state.port.onMessage.addListener((m) => { state.replies.push(m); wake(); });
  state.port.onDisconnect.addListener(() => {
    state.disconnected = chrome.runtime.lastError ? chrome.runtime.lastError.message : 'disconnected';
    wake();
  });
  ports.set(id, state);
  return true;
};

globalThis.qfPortPost = (id, messages) => {
  const state = ports.get(id);
  try {
    for (const m of messages) state.port.postMessage(m);
    return { posted: messages.length };
  } catch (e) {
    return { error: String(e && e.message ? e.message : e) };
  }
};

// Waits until `count` replies have come since the last take, the port is
// gone, or `ms` has passed; returns what came and takes it off the port.
globalThis.qfPortTake = async (id, count, ms) => {
  const state = ports.get(id);
  const deadline = Date.now() + ms;
  while (state.replies.length < count && state.disconnected === null && Date.now() < deadline) {
    await new Promise((resolve) => {
      const timer = setTimeout(resolve, deadline - Date.now());
      state.waiters.push(() => { clearTimeout(timer); resolve(); });
    });
  }
  return { replies: state.replies.splice(0, count), disconnected: state.disconnected };
};

globalThis.qfPortClose = (id) => {
  const state = ports.get(id);
  if (state) state.port.disconnect();
  ports.delete(id);
  return true;
};
