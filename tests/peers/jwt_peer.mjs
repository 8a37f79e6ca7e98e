// Independent JWT and ECDSA peer for the tests: node's crypto, jose and jsonwebtoken.
// Reads a JSON array of commands on stdin and prints a JSON array of results, one per command.
import crypto from 'node:crypto';
import { readFileSync } from 'node:fs';
import * as jose from 'jose';
import jsonwebtoken from 'jsonwebtoken';

const hashOf = (alg) => ({ '256': 'sha256', '384': 'sha384', '512': 'sha512' })[alg.slice(2)];

function keyFor(alg, text, isPrivate) {
  if (alg.startsWith('HS')) return new TextEncoder().encode(text);
  return isPrivate ? crypto.createPrivateKey(text) : crypto.createPublicKey(text);
}

async function run(c) {
  switch (c.op) {
    case 'es-verify':
      return crypto.verify(hashOf(c.alg), Buffer.from(c.input), { key: c.key, dsaEncoding: 'ieee-p1363' },
                           Buffer.from(c.sig, 'base64url'));
    case 'es-sign':
      return crypto.sign(hashOf(c.alg), Buffer.from(c.input), { key: c.key, dsaEncoding: 'ieee-p1363' })
        .toString('base64url');
    case 'jose-verify': {
      const opts = { algorithms: [c.alg] };
      if (c.now !== undefined) opts.currentDate = new Date(c.now * 1000);
      const { payload } = await jose.jwtVerify(c.token, keyFor(c.alg, c.key, false), opts);
      return payload;
    }
    case 'jsonwebtoken-verify': {
      const key = c.alg.startsWith('HS') ? c.key : crypto.createPublicKey(c.key);
      return jsonwebtoken.verify(c.token, key, { algorithms: [c.alg] });
    }
    case 'jose-sign':
      return await new jose.SignJWT(c.payload).setProtectedHeader({ alg: c.alg, typ: 'JWT' })
        .sign(keyFor(c.alg, c.key, true));
    default:
      throw new Error('unknown op ' + c.op);
  }
}

const commands = JSON.parse(readFileSync(0, 'utf8'));
const results = [];
for (const c of commands) {
  try {
    results.push({ ok: true, value: await run(c) });
  } catch (e) {
    results.push({ ok: false, error: String(e.code || e.message) });
  }
}
process.stdout.write(JSON.stringify(results));
