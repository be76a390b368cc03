// The job kestrel-relay does, written the way a user would without it: the
// official SDK lists every page of the bucket or container, downloads each
// object whole, gunzips it when it starts with the gzip magic, picks out the
// CEF records and writes them as lines over one TCP connection. It is the
// yardstick next to which the end-to-end benchmark reports the daemon.
//
//   node bench/sdk_forward.mjs s3|azure BUCKET_OR_CONTAINER PORT [IN_FLIGHT]
//
// S3 goes to $KR_S3_ENDPOINT (credentials S3RVER/S3RVER), Azure to the
// storage emulator's development account. Prints one JSON line: records,
// seconds (start to the receiver having the last byte) and peak RSS in KiB.
import net from 'node:net';
import zlib from 'node:zlib';
import { S3Client, ListObjectsV2Command, GetObjectCommand } from '@aws-sdk/client-s3';
import { BlobServiceClient } from '@azure/storage-blob';

const [store, name, port, inFlightText] = process.argv.slice(2);
const inFlight = Number(inFlightText || 1);
if (!['s3', 'azure'].includes(store) || !name || !port) {
  console.error('usage: sdk_forward.mjs s3|azure NAME PORT [IN_FLIGHT]');
  process.exit(2);
}

function makeStore() {
  if (store === 's3') {
    const s3 = new S3Client({
      endpoint: process.env.KR_S3_ENDPOINT || 'http://127.0.0.1:4568',
      region: 'us-east-1',
      forcePathStyle: true,
      credentials: { accessKeyId: 'S3RVER', secretAccessKey: 'S3RVER' },
      requestChecksumCalculation: 'WHEN_REQUIRED',
      responseChecksumValidation: 'WHEN_REQUIRED',
    });
    return {
      async list() {
        const keys = [];
        let token;
        do {
          const page = await s3.send(
            new ListObjectsV2Command({ Bucket: name, ContinuationToken: token }));
          for (const o of page.Contents || []) keys.push(o.Key);
          token = page.IsTruncated ? page.NextContinuationToken : undefined;
        } while (token);
        return keys;
      },
      async get(key) {
        const answer = await s3.send(new GetObjectCommand({ Bucket: name, Key: key }));
        return Buffer.from(await answer.Body.transformToByteArray());
      },
    };
  }
  const container = BlobServiceClient.fromConnectionString('UseDevelopmentStorage=true')
    .getContainerClient(name);
  return {
    async list() {
      const keys = [];
      for await (const blob of container.listBlobsFlat()) keys.push(blob.name);
      return keys;
    },
    async get(key) {
      return container.getBlobClient(key).downloadToBuffer();
    },
  };
}

function records(body) {
  const text = (body[0] === 0x1f && body[1] === 0x8b ? zlib.gunzipSync(body) : body).toString();
  const out = [];
  for (const line of text.split('\n')) {
    const at = line.indexOf('CEF:1|');
    if (at >= 0) out.push(line.slice(at).replace(/\r$/, ''));
  }
  return out;
}

const started = process.hrtime.bigint();
const source = makeStore();
const socket = net.connect(Number(port), '127.0.0.1');
await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
const send = (text) => new Promise((resolve) => (socket.write(text) ? resolve() : socket.once('drain', resolve)));

const keys = await source.list();
let sent = 0;
let next = 0;
async function worker() {
  while (next < keys.length) {
    const lines = records(await source.get(keys[next++]));
    sent += lines.length;
    if (lines.length) await send(lines.join('\n') + '\n');
  }
}
await Promise.all(Array.from({ length: Math.max(1, inFlight) }, worker));
const closed = new Promise((resolve) => socket.once('close', resolve));
socket.end();
await closed;
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
console.log(JSON.stringify({ records: sent, seconds, peak_kib: process.resourceUsage().maxRSS }));
