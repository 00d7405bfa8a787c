#!/usr/bin/env node
// An example companion server in Node.js, standard library only.
//
// A line server on 127.0.0.1: each request line is one JSON object, and each is
// answered with one line, the same object plus "ok": true and "served": how many
// requests this connection has carried (or {"ok":false,"reason":"not-an-object"}).
// The host keeps one connection open across messages, so a connection serves
// many lines, one after another.
//
//   node companion.js [PORT]     PORT 0 picks a free port; default 8078.
//
// Prints "PORT n" on stdout once listening, then nothing more.
'use strict';
const net = require('node:net');

const port = process.argv.length > 2 ? Number(process.argv[2]) : 8078;

const server = net.createServer((socket) => {
  let served = 0;
  let pending = Buffer.alloc(0); // bytes of a line not yet ended
  socket.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    let end;
    while ((end = pending.indexOf(0x0a)) >= 0) {
      const raw = pending.subarray(0, end).toString('utf8');
      pending = pending.subarray(end + 1);
      let request;
      try {
        request = JSON.parse(raw);
      } catch {
        request = undefined;
      }
      let reply;
      if (request !== null && typeof request === 'object' && !Array.isArray(request)) {
        served += 1;
        reply = { ...request, ok: true, served };
      } else {
        reply = { ok: false, reason: 'not-an-object' };
      }
      // JSON.stringify is compact and escapes every line feed inside strings.
      socket.write(JSON.stringify(reply) + '\n');
    }
  });
  socket.on('error', () => {}); // the host went away
});

server.listen(port, '127.0.0.1', () => {
  console.log(`PORT ${server.address().port}`);
});
