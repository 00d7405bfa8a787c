#!/usr/bin/env node
// A plain native-messaging host, as one would write it in Node.
//
// Reads frames from stdin (a 4-byte length in native byte order, then that
// many bytes of JSON), writes each message as one compact JSON line to the
// companion server over one connection kept open, and writes each reply line
// back as a frame. Event-driven, so it forwards every frame as soon as it has
// it: several messages can be on the wire at once (replies still come back in
// order). The benchmark's reference for a host in a scripting language: no
// timeouts, retry or failure replies.
'use strict';
const net = require('net');
const os = require('os');

const le = os.endianness() === 'LE';
const port = Number(process.env.QF_EXT_PORT) || 8078;
const host = process.env.QF_EXT_HOST || '127.0.0.1';

let server = null;
let pending = 0;         // messages sent, reply not yet written
let inputEnded = false;
let input = Buffer.alloc(0);
let replies = Buffer.alloc(0);

function finishIfDone() {
  if (inputEnded && pending === 0 && server) server.end();
}

function frame(message) {
  const body = Buffer.from(JSON.stringify(message), 'utf8');
  const header = Buffer.alloc(4);
  if (le) header.writeUInt32LE(body.length); else header.writeUInt32BE(body.length);
  return [header, body];
}

function connect() {
  server = net.connect({ host, port, noDelay: true });
  server.on('data', (chunk) => {
    replies = Buffer.concat([replies, chunk]);
    const out = [];  // one write for all the replies this chunk completes
    for (let lf; (lf = replies.indexOf(10)) >= 0;) {
      const line = replies.subarray(0, lf).toString('utf8');
      replies = replies.subarray(lf + 1);
      out.push(...frame(JSON.parse(line)));
      pending--;
    }
    if (out.length > 0) process.stdout.write(Buffer.concat(out));
    finishIfDone();
  });
  server.on('close', () => process.exit(0));
}

process.stdin.on('data', (chunk) => {
  input = Buffer.concat([input, chunk]);
  let lines = '';  // one write for all the messages this chunk completes
  while (input.length >= 4) {
    const length = le ? input.readUInt32LE(0) : input.readUInt32BE(0);
    if (input.length < 4 + length) break;
    const message = JSON.parse(input.subarray(4, 4 + length).toString('utf8'));
    input = input.subarray(4 + length);
    lines += JSON.stringify(message) + '\n';
    pending++;
  }
  if (lines.length === 0) return;
  if (!server) connect();
  server.write(lines);
});
process.stdin.on('end', () => {
  inputEnded = true;  // a truncated last frame gets no reply
  if (!server) process.exit(0);
  finishIfDone();
});
