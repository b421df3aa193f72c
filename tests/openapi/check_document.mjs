// node check_document.mjs DOCUMENT ROUTE_TABLE_JSON (written by tgate_route_table)
// Fails when the OpenAPI document is not valid OpenAPI 3.1 (or its schemas, references or
// examples are wrong), or when a route of the route table has no description in it.
import { documentProblems, readJson, undescribedRoutes } from "./openapi_check.mjs";

const [documentPath, routesPath] = process.argv.slice(2);
if (!documentPath || !routesPath) {
  console.error("usage: node check_document.mjs DOCUMENT ROUTE_TABLE_JSON");
  process.exit(2);
}
const doc = readJson(documentPath);
const table = readJson(routesPath);
const routes = table.map((route) => route.path);
const problems = await documentProblems(doc);
// A table the pattern no longer reads would pass every route check: the root route is always there.
if (!routes.includes("/")) problems.push(`no route table in ${routesPath} (it has no route "/")`);
problems.push(...undescribedRoutes(doc, table));
for (const problem of problems) console.error(problem);
if (problems.length) process.exit(1);
console.log(`${documentPath}: valid OpenAPI ${doc.openapi}; describes every route of ${routesPath}: ${routes.join(" ")}`);
