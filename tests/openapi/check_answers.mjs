// node check_answers.mjs DOCUMENT ANSWERS_JSONL
// Checks recorded answers against the OpenAPI document. Each line of ANSWERS_JSONL is one
// answer: {"test", "method", "target", "status", "headers" (lower-case names), "body"
// (text) or "body_base64"}. Prints each answer that differs from what the document says
// and fails when there is any.
import { readFileSync } from "node:fs";
import { OpenApiDocument, answerProblems, readJson } from "./openapi_check.mjs";

const [documentPath, answersPath] = process.argv.slice(2);
if (!documentPath || !answersPath) {
  console.error("usage: node check_answers.mjs DOCUMENT ANSWERS_JSONL");
  process.exit(2);
}
// tgate's answers send only the members the document lists.
const document = new OpenApiDocument(readJson(documentPath), { closed: true });
const lines = readFileSync(answersPath, "utf8").split("\n").filter((line) => line.trim() !== "");
let failed = 0;
for (const line of lines) {
  const answer = JSON.parse(line);
  const problems = answerProblems(document, answer);
  if (problems.length === 0) continue;
  failed += 1;
  console.log(`${answer.test}: ${answer.method} ${answer.target} -> ${answer.status}`);
  for (const problem of problems) console.log(`    ${problem}`);
}
console.log(`${failed} of ${lines.length} answers differ from ${documentPath}`);
process.exit(failed ? 1 : 0);
