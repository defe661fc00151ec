'use strict';
// Local S3-compatible object store for the tests: s3rver on a loopback port,
// with two additions that make it behave like the production store where the
// client could otherwise get it wrong unnoticed:
//  - AWS Signature Version 4 is checked in full (s3rver itself only looks up
//    the access key): canonical URI rebuilt from the decoded path, signed
//    headers, and the x-amz-content-sha256 header against the body received.
//  - "x-minio-force-delete: true" on an object delete removes every object
//    whose key begins with the given key, as the production store does.
//  - A put is answered only once the object is on disk (s3rver answers before
//    its file write has finished, so a get right after it can read a part).
//
// Usage: node s3rver.js <data directory>
// Prints "ready <port>" on standard output once it listens on 127.0.0.1.

const crypto = require('crypto');
const fsp = require('fs/promises');
const path = require('path');
const { Readable } = require('stream');

const root = path.resolve(__dirname, '..', '..');
const S3rver = require(path.join(root, 'node_modules', 's3rver'));
const S3Error = require(path.join(root, 'node_modules', 's3rver', 'lib', 'models', 'error'));
const AWSAccount = require(path.join(root, 'node_modules', 's3rver', 'lib', 'models', 'account'));
const FilesystemStore = require(path.join(root, 'node_modules', 's3rver', 'lib', 'stores', 'filesystem'));

const sha256Hex = data => crypto.createHash('sha256').update(data).digest('hex');
const hmac = (key, data) => crypto.createHmac('sha256', key).update(data).digest();

// RFC 3986 unreserved characters stay, every other byte is %XX (upper case).
function uriEncode(text) {
  return encodeURIComponent(text).replace(
    /[!'()*]/g,
    c => '%' + c.charCodeAt(0).toString(16).toUpperCase(),
  );
}

function decodeOrThrow(text) {
  try {
    return decodeURIComponent(text);
  } catch (err) {
    throw new S3Error('InvalidURI', "Couldn't parse the specified URI.");
  }
}

function canonicalQuery(raw) {
  if (!raw) return '';
  return raw
    .split('&')
    .filter(Boolean)
    .map(pair => {
      const eq = pair.indexOf('=');
      const key = eq < 0 ? pair : pair.slice(0, eq);
      const value = eq < 0 ? '' : pair.slice(eq + 1);
      return [uriEncode(decodeOrThrow(key)), uriEncode(decodeOrThrow(value))];
    })
    .sort((a, b) => (a[0] === b[0] ? (a[1] < b[1] ? -1 : 1) : a[0] < b[0] ? -1 : 1))
    .map(([k, v]) => `${k}=${v}`)
    .join('&');
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', c => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

async function verifySigV4(ctx) {
  const auth = ctx.get('authorization');
  const match = /^AWS4-HMAC-SHA256 Credential=([^,]+), ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64})$/.exec(auth);
  if (!match) {
    throw new S3Error('AuthorizationHeaderMalformed', 'The authorization header is malformed.');
  }
  const [, credential, signedHeaderList, signature] = match;
  const [accessKey, date, region, service, terminator] = credential.split('/');
  const account = AWSAccount.registry.get(accessKey);
  if (!account) return; // s3rver answers InvalidAccessKeyId itself
  const secretKey = account.accessKeys.get(accessKey);

  const signedHeaders = signedHeaderList.split(';');
  const amzDate = ctx.get('x-amz-date');
  const payloadHash = ctx.get('x-amz-content-sha256');
  if (!payloadHash) {
    throw new S3Error('InvalidRequest', 'Missing required header for this request: x-amz-content-sha256');
  }
  for (const name of Object.keys(ctx.req.headers)) {
    if ((name === 'host' || name.startsWith('x-amz-')) && !signedHeaders.includes(name)) {
      throw new S3Error('AccessDenied', `There were headers present in the request which were not signed: ${name}`);
    }
  }
  if (terminator !== 'aws4_request' || service !== 's3' || !amzDate.startsWith(date)) {
    throw new S3Error('AuthorizationHeaderMalformed', 'The authorization header is malformed.');
  }

  const rawUrl = ctx.req.url;
  const q = rawUrl.indexOf('?');
  const rawPath = q < 0 ? rawUrl : rawUrl.slice(0, q);
  const rawQuery = q < 0 ? '' : rawUrl.slice(q + 1);
  const canonicalUri = rawPath
    .split('/')
    .map(segment => uriEncode(decodeOrThrow(segment)))
    .join('/');
  const canonicalHeaders = signedHeaders
    .map(name => `${name}:${String(ctx.req.headers[name] || '').trim().replace(/\s+/g, ' ')}\n`)
    .join('');
  const canonicalRequest = [
    ctx.method,
    canonicalUri,
    canonicalQuery(rawQuery),
    canonicalHeaders,
    signedHeaderList,
    payloadHash,
  ].join('\n');
  const scope = `${date}/${region}/${service}/aws4_request`;
  const stringToSign = ['AWS4-HMAC-SHA256', amzDate, scope, sha256Hex(canonicalRequest)].join('\n');
  const signingKey = hmac(hmac(hmac(hmac('AWS4' + secretKey, date), region), service), 'aws4_request');
  const expected = hmac(signingKey, stringToSign).toString('hex');
  if (expected !== signature) {
    throw new S3Error(
      'SignatureDoesNotMatch',
      'The request signature we calculated does not match the signature you provided. ' +
        'Check your key and signing method.',
    );
  }

  // The payload must be what the signature claims.
  const body = await readBody(ctx.req);
  if (payloadHash !== 'UNSIGNED-PAYLOAD' && sha256Hex(body) !== payloadHash) {
    throw new S3Error('BadDigest', "The provided 'x-amz-content-sha256' header does not match what was computed.");
  }
  // s3rver reads request bodies by piping the request; hand it the bytes read.
  ctx.req.receivedBody = body;
  ctx.req.pipe = (destination, options) => Readable.from([body]).pipe(destination, options);
}

// Writes the whole object before the put is answered.
FilesystemStore.prototype.putObject = async function putObject(object) {
  let content = object.content;
  if (!Buffer.isBuffer(content)) content = content.receivedBody || (await readBody(content));
  const objectPath = this.getResourcePath(object.bucket, object.key, 'object');
  await fsp.mkdir(path.dirname(objectPath), { recursive: true });
  await fsp.writeFile(objectPath, content);
  const md5 = crypto.createHash('md5').update(content).digest('hex');
  await this.putMetadata(object.bucket, object.key, object.metadata, md5);
  return { size: content.length, md5 };
};

async function forceDelete(ctx) {
  const segments = ctx.path.split('/').slice(1);
  const bucket = decodeOrThrow(segments[0]);
  const prefix = decodeOrThrow(segments.slice(1).join('/'));
  const store = ctx.app.store;
  const { objects } = await store.listObjects(bucket, { prefix });
  for (const object of objects) await store.deleteObject(bucket, object.key);
  ctx.status = 204;
}

async function main() {
  const directory = process.argv[2];
  if (!directory) {
    console.error('usage: node s3rver.js <data directory> [port]');
    process.exit(2);
  }
  const port0 = Number(process.argv[3] || 0);
  const server = new S3rver({ address: '127.0.0.1', port: port0, directory, silent: true, vhostBuckets: false });
  // Runs ahead of all of s3rver's own middleware (its XML error handler
  // still formats what is thrown here).
  server.middleware.unshift(async (ctx, next) => {
    if (ctx.get('authorization').startsWith('AWS4-HMAC-SHA256')) await verifySigV4(ctx);
    const segments = ctx.path.split('/').filter(Boolean);
    if (ctx.method === 'DELETE' && segments.length >= 2 && ctx.get('x-minio-force-delete') === 'true') {
      return forceDelete(ctx);
    }
    return next();
  });
  const { port } = await server.run();
  process.stdout.write(`ready ${port}\n`);
  const stop = () => server.close().finally(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch(err => {
  console.error(err);
  process.exit(1);
});
