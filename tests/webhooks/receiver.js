// A webhook receiver on loopback for the tests: every request is verified
// with the standardwebhooks package against the secrets it is given, and
// noted. Usage: node receiver.js PORT_FILE SECRET
//
//   POST /hook            a delivery: 204 once verified (or the answer set
//                         by /mode), 401 when the signature does not verify
//   POST /mode            {"status": 503, "retry_after": "1", "delay_ms": 100}
//                         answers every delivery so (after delay_ms) until
//                         set back to {"status": 204}
//   GET  /log             every attempt so far, in arrival order:
//                         {id, timestamp, at_ms, verified, answered, body}
//
// It writes its port to PORT_FILE once it listens.
"use strict";
const http = require("http");
const fs = require("fs");
const { Webhook } = require("standardwebhooks");

const [portFile, secret] = process.argv.slice(2);
const verifier = new Webhook(secret);
const attempts = [];
let mode = { status: 204 };

function read(request) {
  return new Promise((resolve) => {
    const chunks = [];
    request.on("data", (c) => chunks.push(c));
    request.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
  });
}

const server = http.createServer(async (request, response) => {
  const body = await read(request);
  if (request.method === "GET" && request.url === "/log") {
    response.writeHead(200, { "content-type": "application/json" });
    response.end(JSON.stringify(attempts));
    return;
  }
  if (request.method === "POST" && request.url === "/mode") {
    mode = JSON.parse(body);
    response.writeHead(204);
    response.end();
    return;
  }
  let verified = false;
  let parsed = null;
  try {
    parsed = verifier.verify(body, request.headers);
    verified = true;
  } catch (e) {
    verified = false;
  }
  const answered = verified ? mode.status : 401;
  attempts.push({
    id: request.headers["webhook-id"] || "",
    timestamp: request.headers["webhook-timestamp"] || "",
    signature: request.headers["webhook-signature"] || "",
    at_ms: Date.now(),
    peer: request.socket.remotePort,
    verified,
    answered,
    body: parsed,
  });
  if (mode.delay_ms) await new Promise((resolve) => setTimeout(resolve, mode.delay_ms));
  const headers = {};
  if (mode.retry_after !== undefined && answered !== 204) headers["retry-after"] = mode.retry_after;
  response.writeHead(answered, headers);
  response.end();
});

server.listen(0, "127.0.0.1", () => {
  fs.writeFileSync(portFile + ".tmp", String(server.address().port));
  fs.renameSync(portFile + ".tmp", portFile);
});
