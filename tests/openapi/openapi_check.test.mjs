// The checks must catch real drift: each case breaks one thing in an answer or in the
// document and expects the checker to name it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";
import {
  OpenApiDocument, answerProblems, documentProblems, readJson, undescribedRoutes,
} from "./openapi_check.mjs";

const DOC = readJson(fileURLToPath(new URL("../../docs/openapi.json", import.meta.url)));
// Answers are checked as check_answers.mjs checks tgate's: against closed shapes.
const document = new OpenApiDocument(DOC, { closed: true });
const DATE = "Mon, 15 Dec 2025 10:00:00 GMT";
const BASE_HEADERS = { date: DATE, "x-content-type-options": "nosniff", "x-request-id": "0123abcd" };

function answer(method, target, status, headers, body) {
  return { test: "t", method, target, status, headers: { ...BASE_HEADERS, ...headers }, body };
}
const json = (value) => JSON.stringify(value);
const JSON_TYPE = { "content-type": "application/json; charset=utf-8" };
const PROBLEM_TYPE = { "content-type": "application/problem+json" };
const STATUS = { state: "signed_in", qr_link: null, telegram_connection: "ready", telegram_unreachable_since: null, version: "0.2.0" };
const STATUS_HEADERS = { ...JSON_TYPE, "cache-control": "no-store" };
const problemBody = (status, extra = {}) => json({ type: "about:blank", title: "T", status, detail: "d", ...extra });
const VIDEO_HEADERS = {
  "content-type": "video/mp4", "content-length": "900", "accept-ranges": "bytes",
  "content-disposition": 'inline; filename="clip.mp4"', etag: '"AgADx"', "last-modified": DATE,
  "cache-control": "private", "content-security-policy": "sandbox",
};
const FILE_HEADERS = { ...VIDEO_HEADERS, "content-disposition": "attachment; filename=\"a.pdf\"; filename*=UTF-8''%C3%A4.pdf" };

// [name, answer, what the report must say ("" for none)]
const answerCases = [
  ["a status answer as documented", answer("GET", "/api/v1/status", 200, STATUS_HEADERS, json(STATUS)), ""],
  ["a path the document lacks", answer("GET", "/api/v1/nothing", 200, JSON_TYPE, "{}"), "not in the document"],
  ["a method the document lacks", answer("POST", "/api/v1/status", 200, STATUS_HEADERS, json(STATUS)), "POST is not documented"],
  ["an undocumented status", answer("GET", "/api/v1/status", 418, JSON_TYPE, "{}"), "status 418 is not documented"],
  ["an undocumented media type", answer("GET", "/api/v1/status", 200, { ...STATUS_HEADERS, "content-type": "text/html" }, "<p>"),
    "Content-Type text/html is not documented"],
  ["a required header missing", answer("GET", "/api/v1/status", 200, JSON_TYPE, json(STATUS)), "required header Cache-Control is missing"],
  ["a header that breaks its schema", answer("GET", "/api/v1/status", 200, { ...STATUS_HEADERS, date: "15 Dec 2025" }, json(STATUS)),
    "header Date"],
  ["a member the closed shape lacks", answer("GET", "/api/v1/status", 200, STATUS_HEADERS, json({ ...STATUS, extra: 1 })),
    "must NOT have unevaluated properties"],
  ["a value outside its enum", answer("GET", "/api/v1/status", 200, STATUS_HEADERS, json({ ...STATUS, state: "asleep" })),
    "must be equal to one of the allowed values"],
  ["a JSON body that is not JSON", answer("GET", "/api/v1/status", 200, STATUS_HEADERS, "{"), "the body is not JSON"],
  ["a search problem with a code", answer("GET", "/api/v1/search?channel=a", 400, PROBLEM_TYPE, problemBody(400, { code: "bad_request" })), ""],
  ["a search problem without one", answer("GET", "/api/v1/search?channel=a", 400, PROBLEM_TYPE, problemBody(400)),
    "must have required property 'code'"],
  ["a problem code the API does not have",
    answer("GET", "/api/v1/search?channel=a", 400, PROBLEM_TYPE, problemBody(400, { code: "oops" })), "must be equal to one of"],
  ["a problem naming its request", answer("GET", "/api/v1/search?channel=a", 400, PROBLEM_TYPE,
                                          problemBody(400, { code: "bad_request", instance: "0123abcd" })), ""],
  ["an answer without its request id", answer("GET", "/api/v1/status", 200, { ...STATUS_HEADERS, "x-request-id": undefined }, json(STATUS)),
    "required header X-Request-Id is missing"],
  ["a problem whose status is another", answer("GET", "/api/v1/search?channel=a", 400, PROBLEM_TYPE, problemBody(500)),
    "must be equal to constant"],
  ["a problem member that is not one", answer("GET", "/api/v1/search?channel=a", 400, PROBLEM_TYPE, problemBody(400, { why: "x" })),
    "must NOT have unevaluated properties"],
  ["a 503 without Retry-After", answer("GET", "/api/v1/search?keyword=k&channel=a", 503, PROBLEM_TYPE, problemBody(503)),
    "required header Retry-After is missing"],
  ["a search answer with a failed channel",
    answer("GET", "/api/v1/search?keyword=k&channel=a", 200, JSON_TYPE,
           json({ keyword: "k", channels: [{ channel: "a", ok: false, source: "telegram", error: { code: "flood_wait", message: "m", retry_after: 70 } }] })), ""],
  ["a failure code the API does not have",
    answer("GET", "/api/v1/search?keyword=k&channel=a", 200, JSON_TYPE,
           json({ keyword: "k", channels: [{ channel: "a", ok: false, source: "telegram", error: { code: "oops", message: "m", retry_after: null } }] })),
    "the body does not match"],
  ["a file problem with its code", answer("GET", "/api/v1/file?channel=a&id=1", 404, PROBLEM_TYPE, problemBody(404, { code: "no_media" })), ""],
  ["a file problem without a code", answer("GET", "/api/v1/file?channel=a&id=1", 404, PROBLEM_TYPE, problemBody(404)),
    "must have required property 'code'"],
  ["a file problem with another status's code",
    answer("GET", "/api/v1/file?channel=a&id=1", 404, PROBLEM_TYPE, problemBody(404, { code: "flood_wait" })), "must be equal to one of"],
  ["a file range", answer("GET", "/api/v1/file?channel=a&id=1", 206, { ...FILE_HEADERS, "content-range": "bytes 0-9/900" }, undefined), ""],
  ["a file range whose Content-Range has no size", answer("GET", "/api/v1/file?channel=a&id=1", 206,
                                                          { ...FILE_HEADERS, "content-range": "bytes 0-9" }, undefined),
    "header Content-Range"],
  ["an unsatisfiable file range without the size", answer("GET", "/api/v1/file?channel=a&id=1", 416, PROBLEM_TYPE, problemBody(416)),
    "required header Content-Range is missing"],
  ["a video HEAD", answer("HEAD", "/video?channelUsername=c&id=3", 200, VIDEO_HEADERS, ""), ""],
  ["a video without the sandbox", answer("HEAD", "/video?channelUsername=c&id=3", 200,
                                          { ...VIDEO_HEADERS, "content-security-policy": undefined }, ""),
    "header Content-Security-Policy"],
  ["a video whose disposition is an attachment", answer("HEAD", "/video?channelUsername=c&id=3", 200,
                                                        { ...VIDEO_HEADERS, "content-disposition": 'attachment; filename="x"' }, ""),
    "header Content-Disposition"],
  ["a 304 with a body", answer("GET", "/api/v1/file?channel=a&id=1", 304, { etag: '"x"', "cache-control": "private" }, "x"),
    "a body is sent but status 304 documents none"],
  ["result texts", answer("GET", "/?keyword=k&channelUsername=a,b", 200, JSON_TYPE,
                          json({ results: ["a$$$https://pan.quark.cn/s/x@3$$T##https://pan.quark.cn/s/y@4$$ ", ""] })), ""],
  ["a result text without its name", answer("GET", "/?keyword=k&channelUsername=a", 200, JSON_TYPE, json({ results: ["a"] })),
    "the body does not match"],
  ["an absolute-form target", answer("GET", "http://127.0.0.1:9999/login", 200, { "content-type": "text/plain; charset=utf-8" }, "已登录"), ""],
  ["a text body that breaks its schema", answer("GET", "/login", 200, { "content-type": "text/plain; charset=utf-8" }, "maybe"),
    "the body does not match"],
  ["a preflight", answer("OPTIONS", "/api/v1/status", 204, {
    "access-control-allow-methods": "GET, HEAD", "access-control-allow-origin": "http://127.0.0.1:1",
    "access-control-allow-headers": "Authorization, Range, If-Range, If-None-Match, If-Modified-Since, X-Request-Id",
    "access-control-max-age": "600" }, ""), ""],
];

test("answers are checked against the document", async (t) => {
  for (const [name, recorded, expected] of answerCases) {
    await t.test(name, () => {
      for (const [key, value] of Object.entries(recorded.headers)) if (value === undefined) delete recorded.headers[key];
      const problems = answerProblems(document, recorded).join("\n");
      if (expected === "") assert.equal(problems, "");
      else assert.match(problems, new RegExp(expected.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")));
    });
  }
});

// The document itself promises clients that members may be added within v1: its shapes are
// open, and only the checks of tgate's answers close them.
test("the document's answer shapes allow added members", () => {
  const open = new OpenApiDocument(DOC);
  const schema = DOC.components.responses.Status.content["application/json"].schema;
  assert.equal(open.mismatch(schema, { ...STATUS, added_later: 1 }), "");
  assert.match(document.mismatch(schema, { ...STATUS, added_later: 1 }), /must NOT have unevaluated properties/);
});

// [name, how the document is broken, what the report must say]
const documentCases = [
  ["the document as it is", () => {}, ""],
  ["a response without its description", (d) => { delete d.components.responses.Status.description; }, "not a valid OpenAPI document"],
  ["an older OpenAPI version", (d) => { d.openapi = "3.0.3"; }, "not 3.1"],
  ["a misspelt schema keyword", (d) => { d.components.schemas.Error.additionalProperty = false; }, "unknown keyword"],
  ["a reference that leads nowhere", (d) => { d.components.responses.Status.content["application/json"].schema = { $ref: "#/components/schemas/Nope" }; },
    "leads nowhere"],
  ["an example that breaks its schema", (d) => { d.components.responses.Status.content["application/json"].example.state = "asleep"; },
    "components.responses.Status.content[application/json] example"],
  ["a schema example that breaks its schema", (d) => { d.components.schemas.ResultText.examples.push("no separator"); },
    "components.schemas.ResultText.examples"],
];

test("the document is checked", async (t) => {
  for (const [name, breakIt, expected] of documentCases) {
    await t.test(name, async () => {
      const doc = structuredClone(DOC);
      breakIt(doc);
      const problems = (await documentProblems(doc)).join("\n");
      if (expected === "") assert.equal(problems, "");
      else assert.match(problems, new RegExp(expected.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")));
    });
  }
});

test("a route of the table without a description is named", () => {
  const routes = ["/video", "/", "/api/v1/new"];
  assert.deepEqual(undescribedRoutes(DOC, routes), ['route /api/v1/new is not described (no paths["/api/v1/new"])']);
  const withoutHead = structuredClone(DOC);
  delete withoutHead.paths["/video"].head;
  assert.deepEqual(undescribedRoutes(withoutHead, ["/video"]), ["route /video has no head operation"]);
});
