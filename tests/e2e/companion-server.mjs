// A scripted companion server for the browser test: reads JSON lines on
// 127.0.0.1 and answers each according to its "mode" field.
//   (none)   {"ok":true,"echo":<the message>,"conn":<connection number>}
//   delay    the same, after "ms" milliseconds
//   big      {"ok":true,"pad":"xxx..."} with "size" characters of padding
//   close    closes the connection without a reply
//   silent   never replies, keeps the connection open
// Every line received is recorded, so the test can tell how often a message
// reached the server (a retry shows up as a second line), with when it came
// and when its reply went out, as steps of one count over the whole server
// (`at`, `repliedAt`): which came first of two events is all the tests ask.
import net from 'node:net';

export class CompanionServer {
  constructor() {
    this.lines = [];  // { conn, line, message, at, repliedAt }
    this.connections = 0;
    this.steps = 0;
    this.sockets = new Set();
    this.timers = new Set();
    this.server = null;
    this.port = 0;
  }

  // Listens on `port` (0: any free one); resolves with the port.
  start(port = 0) {
    this.server = net.createServer((socket) => this.#serve(socket));
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, '127.0.0.1', () => {
        this.port = this.server.address().port;
        resolve(this.port);
      });
    });
  }

  // Stops listening and drops every connection, as a server that has gone away.
  stop() {
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    for (const s of this.sockets) s.destroy();
    this.sockets.clear();
    if (!this.server) return Promise.resolve();
    const server = this.server;
    this.server = null;
    return new Promise((resolve) => server.close(() => resolve()));
  }

  // Lines received whose message carries this tag.
  seen(tag) {
    return this.lines.filter((l) => l.message && l.message.tag === tag);
  }

  #serve(socket) {
    const conn = ++this.connections;
    this.sockets.add(socket);
    socket.on('close', () => this.sockets.delete(socket));
    socket.on('error', () => {});
    socket.setEncoding('utf8');
    let buffered = '';
    socket.on('data', (data) => {
      buffered += data;
      let lf;
      while ((lf = buffered.indexOf('\n')) >= 0) {
        const line = buffered.slice(0, lf);
        buffered = buffered.slice(lf + 1);
        this.#answer(socket, conn, line);
      }
    });
  }

  #answer(socket, conn, line) {
    let message = null;
    try {
      message = JSON.parse(line);
    } catch {
      // recorded as is; the test looks at it
    }
    const record = { conn, line, message, at: ++this.steps, repliedAt: null };
    this.lines.push(record);
    const mode = message && message.mode;
    const send = (reply) => {
      if (socket.destroyed) return;
      record.repliedAt = ++this.steps;
      socket.write(JSON.stringify(reply) + '\n');
    };
    switch (mode) {
      case 'close':
        socket.destroy();
        return;
      case 'silent':
        return;
      case 'big':
        send({ ok: true, pad: 'x'.repeat(message.size) });
        return;
      case 'delay': {
        const t = setTimeout(() => {
          this.timers.delete(t);
          send({ ok: true, echo: message, conn });
        }, message.ms);
        this.timers.add(t);
        return;
      }
      default:
        send({ ok: true, echo: message, conn });
    }
  }
}
