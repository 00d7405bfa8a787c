// The ids of the test extension (Chromium) and the test add-ons (Firefox),
// which the manifests must allow. Run on its own, it prints them as the
// options install-host and scripts/package take, one a line.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// Both forms of id Firefox takes besides name@domain: "@name" and a GUID.
export const FIREFOX_ADDONS = [
  { who: 'mv2', id: '@qf-e2e', manifestVersion: 2 },
  { who: 'mv3', id: '{5f0c3e52-1d7a-4b8e-9c36-2a4f7e81b0d9}', manifestVersion: 3 },
];

// Chromium's id for an unpacked extension with a "key": the first 32 hex
// digits of the SHA-256 of the public key, written with the letters a-p.
export function chromiumExtensionId(manifestFile = path.join(here, 'extension', 'manifest.json')) {
  const { key } = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
  const digest = crypto.createHash('sha256').update(Buffer.from(key, 'base64')).digest('hex');
  return [...digest.slice(0, 32)].map((c) => String.fromCharCode(97 + parseInt(c, 16))).join('');
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const lines = ['--chrome-extension', chromiumExtensionId()];
  for (const a of FIREFOX_ADDONS) lines.push('--firefox-extension', a.id);
  console.log(lines.join('\n'));
}
