// The cases every browser runs through the installed host, against the
// scripted companion server, with the host's window (QF_EXT_WINDOW, 1 when
// not given) as the browser's environment sets it. A browser's test supplies
// `client`, its extension's entry points:
//   send(message)          sendNativeMessage: { reply } or { error }
//   open(id)               connectNative, the port known as `id`
//   post(id, messages)     postMessage of each, in order
//   take(id, count)        { replies, disconnected }: the next `count` replies,
//                          or fewer when the port ends or a step's time runs out
//   close(id)              disconnect
import { isDeepStrictEqual } from 'node:util';

import { check, isCompact, pidsOf, waitUntil } from './harness.mjs';

const MiB = 1024 * 1024;

export const echoes = (message) => (reply) => reply?.ok === true && isDeepStrictEqual(reply.echo, message);
export const fails = (reason) => (reply) => isDeepStrictEqual(reply, { ok: false, reason });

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

// sendNativeMessage: one host process per message. `seen`: how many lines
// with the message's tag reach the server.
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

// One-shot messages, a port answering messages in order (on one connection
// with no window; with one, the messages behind a slow one go on nested in it),
// and a poll the server never answers.
export async function relayCases(client, server, window = 1) {
  // The 4 s wait for a reply runs alongside the rest (its own host process).
  const silent = client.send({ t: 'poll', tag: 'silent', mode: 'silent' });
  silent.catch(() => {}); // awaited below; a failure before then must not end the process uncleaned

  for (const c of oneShots) {
    const result = await client.send(c.message);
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
  await client.open('A');
  const posted = await client.post('A', ordered.map(([m]) => m));
  const got = await client.take('A', ordered.length);
  ordered.forEach(([message, expect], i) => {
    check(`port, message ${i + 1} of ${ordered.length} (${JSON.stringify(message)}): its own reply, in order`,
      expect(got.replies[i]), { posted, reply: got.replies[i], disconnected: got.disconnected });
  });
  const [p1, p2, p3] = ['p1', 'p2', 'p3'].map((t) => server.seen(t)[0]);
  const conns = [p1, p2, p3].map((l) => l?.conn);
  if (window === 1) {
    check('port: one server connection serves consecutive messages',
      conns[0] !== undefined && conns.every((c) => c === conns[0]), conns);
  } else {
    check(`port, window ${window}: the messages behind a slow one reach the server before its reply, nested in it`,
      p1 && p2 && p3 && p2.at < p1.repliedAt && p3.at < p1.repliedAt && p2.conn !== p1.conn,
      { p1, p2, p3 });
  }
  check('port: still open after failures', got.disconnected === null, got.disconnected);
  await client.close('A');

  // The companion would answer the later messages first: the extension still
  // gets the replies in the order of its messages. With no window each message
  // reaches the server once the one before it is answered; with one, they are
  // all there at once, and the last is answered first.
  const reversed = [
    { tag: 'r1', mode: 'delay', ms: 600 },
    { tag: 'r2', mode: 'delay', ms: 300 },
    { tag: 'r3' },
  ];
  await client.open('R');
  const postedR = await client.post('R', reversed);
  const gotR = await client.take('R', reversed.length);
  reversed.forEach((message, i) => {
    check(`port, window ${window}: reply ${i + 1} of ${reversed.length} in the order of the messages, `
      + 'whatever order the companion answers in', echoes(message)(gotR.replies[i]),
    { posted: postedR, reply: gotR.replies[i], disconnected: gotR.disconnected });
  });
  const [r1, r2, r3] = ['r1', 'r2', 'r3'].map((t) => server.seen(t)[0]);
  if (window === 1) {
    check('port: each message reaches the server only once the one before it is answered',
      r1 && r2 && r3 && r2.at > r1.repliedAt && r3.at > r2.repliedAt, { r1, r2, r3 });
  } else {
    check(`port, window ${window}: all three reach the server at once, and the last is answered first`,
      r1 && r2 && r3 && r3.at < r1.repliedAt && r3.repliedAt < r2.repliedAt && r2.repliedAt < r1.repliedAt,
      { r1, r2, r3 });
  }
  await client.close('R');

  const silentResult = await silent;
  check('a poll without a reply gets "no-reply"', fails('no-reply')(silentResult.reply) && server.seen('silent').length === 1,
    { ...silentResult, seen: server.seen('silent').length });
}

// A port's host ends once the extension disconnects it, with the browser
// still running. `hostBinary` is the installed binary the browser starts.
export async function disconnectCase(client, hostBinary, label = 'port') {
  const hosts = () => pidsOf({ file: hostBinary });
  // Hosts of earlier cases (one-shot messages) are given time to go first.
  await waitUntil(() => hosts().length === 0, 10_000);
  await client.open('D');
  await client.post('D', [{ tag: `${label}-d1` }]);
  const got = await client.take('D', 1);
  const running = hosts();
  await client.close('D');
  const closedAt = Date.now();
  const gone = await waitUntil(() => hosts().length === 0, 10_000);
  // How long it took is for the reader: the browser may end a lingering host itself.
  if (gone) console.log(`# ${label}: no host ${Date.now() - closedAt} ms after the disconnect was asked for`);
  check(`${label}: its host runs while the port is open, and is gone once the extension disconnects`,
    echoes({ tag: `${label}-d1` })(got.replies[0]) && running.length === 1 && gone,
    { got, running, left: hosts() });
}

// The server stops while port B stays open: every message gets
// "connect-failed". Leaves port B open and the server stopped.
export async function serverDownCases(client, server) {
  await client.open('B');
  await client.post('B', [{ tag: 'b1' }]);
  const before = await client.take('B', 1);
  check('port kept open: served before the server stops', echoes({ tag: 'b1' })(before.replies[0]), before);
  await server.stop();
  const gone = await client.send({ tag: 'gone' });
  check('server stopped: sendNativeMessage gets "connect-failed"', fails('connect-failed')(gone.reply), gone);
  // One after another: with a message window the two would be served at
  // once, and the poll, were it first to reach the dropped connection, would
  // rightly get "closed", since a poll is never sent again.
  await client.post('B', [{ tag: 'b2' }]);
  const message = await client.take('B', 1);
  await client.post('B', [{ t: 'poll', tag: 'b3' }]);
  const poll = await client.take('B', 1);
  const down = { replies: [...message.replies, ...poll.replies], disconnected: poll.disconnected };
  check('server stopped: a port whose connection was dropped gets "connect-failed" for a message and a poll',
    down.replies.length === 2 && down.replies.every(fails('connect-failed')), down);
}

// What the server got over the whole run: objects only, each as one compact
// line, each message once (twice for one the server closed on, which is sent
// once more unless it is a poll).
export function lineCases(server) {
  const isObject = (m) => m !== null && typeof m === 'object' && !Array.isArray(m);
  check('non-objects never reach the server', server.lines.every((l) => isObject(l.message)),
    server.lines.filter((l) => !isObject(l.message)));
  const loose = server.lines.filter((l) => !isCompact(l.line)).map((l) => l.line.slice(0, 120));
  check('every line the server got is compact JSON (no whitespace outside strings)', loose.length === 0, loose);
  const counts = new Map();
  for (const l of server.lines) {
    if (typeof l.message?.tag === 'string') counts.set(l.message.tag, (counts.get(l.message.tag) ?? 0) + 1);
  }
  const wrong = [...counts].filter(([tag, n]) => {
    const first = server.seen(tag)[0].message;
    return n !== (first.mode === 'close' && first.t !== 'poll' ? 2 : 1);
  });
  check('each message reached the server once (a retried one twice)', wrong.length === 0 && counts.size > 0, wrong);
}
