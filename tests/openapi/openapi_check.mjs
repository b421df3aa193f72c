// Checks of tgate's OpenAPI document (docs/openapi.json) and of recorded answers against it.
// The CLI wrappers are check_document.mjs and check_answers.mjs; the tests are
// openapi_check.test.mjs. Packages come from the project's node_modules (package.json).
import { readFileSync } from "node:fs";
import { Validator } from "@seriousme/openapi-schema-validator";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";

const COMPONENTS_ID = "urn:tgate:openapi-components";
const LOCAL_SCHEMA_REF = "#/components/schemas/";
const METHODS = ["get", "head", "options", "put", "post", "delete", "patch", "trace"];
// Answers of these carry no body, whatever the route's content says.
const BODILESS_STATUSES = new Set([204, 304]);

export function readJson(path) {
  return JSON.parse(readFileSync(path, "utf8"));
}

// The value a local JSON pointer ("#/a/b~1c") names in `root`, or undefined.
function pointer(root, ref) {
  if (!ref.startsWith("#")) return undefined;
  let value = root;
  for (const raw of ref.slice(1).split("/").slice(1)) {
    const key = raw.replaceAll("~1", "/").replaceAll("~0", "~");
    if (value === null || typeof value !== "object" || !(key in value)) return undefined;
    value = value[key];
  }
  return value;
}

// A copy of a schema whose references to the document's schemas point into the schema
// Ajv knows them by.
function rebased(schema) {
  if (Array.isArray(schema)) return schema.map(rebased);
  if (schema === null || typeof schema !== "object") return schema;
  const copy = {};
  for (const [key, value] of Object.entries(schema)) {
    if (key === "$ref" && typeof value === "string" && value.startsWith(LOCAL_SCHEMA_REF))
      copy[key] = `${COMPONENTS_ID}#/$defs/${value.slice(LOCAL_SCHEMA_REF.length)}`;
    else copy[key] = rebased(value);
  }
  return copy;
}

const SUBSCHEMA_LISTS = ["allOf", "anyOf", "oneOf", "prefixItems"];
const SUBSCHEMA_MAPS = ["properties", "$defs", "patternProperties", "dependentSchemas"];
const SUBSCHEMAS = ["items", "contains", "not", "if", "then", "else", "additionalProperties", "unevaluatedProperties",
  "unevaluatedItems", "propertyNames"];

// A copy of a schema whose object shapes are closed (unevaluatedProperties: false) where
// the schema leaves them open. The document allows members it does not list, as its
// compatibility rule promises clients; tgate's own answers must send only listed ones,
// so the answers are checked against the closed shapes. A branch of an allOf stays open:
// the allOf is closed instead, where its branches' members count together.
function closedShapes(schema, branch = false) {
  if (Array.isArray(schema)) return schema.map((s) => closedShapes(s));
  if (schema === null || typeof schema !== "object") return schema;
  const copy = {};
  for (const [key, value] of Object.entries(schema)) {
    if (SUBSCHEMA_LISTS.includes(key)) copy[key] = value.map((s) => closedShapes(s, key === "allOf"));
    else if (SUBSCHEMA_MAPS.includes(key))
      copy[key] = Object.fromEntries(Object.entries(value).map(([k, s]) => [k, closedShapes(s)]));
    else if (SUBSCHEMAS.includes(key)) copy[key] = closedShapes(value);
    else copy[key] = value;
  }
  const shape = "properties" in schema || "allOf" in schema;
  const open = !("additionalProperties" in schema) && !("unevaluatedProperties" in schema);
  if (shape && open && !branch) {
    copy.unevaluatedProperties = false;
    copy.type ??= "object";  // Ajv's strict mode wants the keyword's type said
  }
  return copy;
}

function mediaEssence(contentType) {
  return (contentType ?? "").split(";")[0].trim().toLowerCase();
}

// Whether an answer's media type is one a content map names ("type/sub", "type/*", "*/*").
function documentedMediaType(content, essence) {
  const [type] = essence.split("/");
  for (const key of Object.keys(content)) {
    const k = key.toLowerCase();
    if (k === essence || k === "*/*" || (k.endsWith("/*") && k.slice(0, -2) === type)) return key;
  }
  return undefined;
}

function isJson(essence) {
  return essence === "application/json" || essence.endsWith("+json");
}

function ajvMessages(errors) {
  return (errors ?? []).map((e) => `${e.instancePath || "(root)"} ${e.message}`).join("; ");
}

export class OpenApiDocument {
  // `closed`: object shapes that the document leaves open are closed (see closedShapes),
  // as checks of tgate's own answers want them.
  constructor(doc, { closed = false } = {}) {
    this.doc = doc;
    this.close = closed ? closedShapes : (schema) => schema;
    // Strict: an unknown or misplaced keyword in a schema is an error, not silently ignored.
    this.ajv = new Ajv2020({ strict: true, allErrors: true, allowUnionTypes: true });
    addFormats(this.ajv);
    // Annotations of OpenAPI's schema dialect.
    this.ajv.addVocabulary(["example", "discriminator", "xml", "externalDocs"]);
    this.ajv.addSchema({ $id: COMPONENTS_ID, $defs: rebased(this.close({ $defs: doc.components?.schemas ?? {} }).$defs) });
    this.validators = new Map();
  }

  // Follows $ref until a value that is none; undefined when a reference leads nowhere.
  resolve(value) {
    const seen = new Set();
    while (value && typeof value === "object" && typeof value.$ref === "string") {
      if (seen.has(value.$ref)) return undefined;
      seen.add(value.$ref);
      value = pointer(this.doc, value.$ref);
    }
    return value;
  }

  validator(schema) {
    let validate = this.validators.get(schema);
    if (!validate) {
      validate = this.ajv.compile(rebased(this.close(schema)));
      this.validators.set(schema, validate);
    }
    return validate;
  }

  // Messages why `value` does not match `schema`; empty when it does.
  mismatch(schema, value) {
    let validate;
    try {
      validate = this.validator(schema);
    } catch (error) {
      return `the schema does not compile: ${error.message}`;
    }
    return validate(value) ? "" : ajvMessages(validate.errors);
  }

  // Every place of the document that holds a schema, with where it is.
  *schemas() {
    for (const [name, schema] of Object.entries(this.doc.components?.schemas ?? {}))
      yield [`components.schemas.${name}`, schema];
    const fromParts = function* (where, part) {
      if (!part || typeof part !== "object") return;
      if (part.schema) yield [`${where}.schema`, part.schema];
      for (const [type, media] of Object.entries(part.content ?? {}))
        if (media.schema) yield [`${where}.content[${type}].schema`, media.schema];
    };
    for (const kind of ["parameters", "headers"])
      for (const [name, part] of Object.entries(this.doc.components?.[kind] ?? {}))
        yield* fromParts(`components.${kind}.${name}`, part);
    for (const [name, response] of Object.entries(this.doc.components?.responses ?? {})) {
      yield* fromParts(`components.responses.${name}`, response);
      for (const [header, part] of Object.entries(response.headers ?? {}))
        yield* fromParts(`components.responses.${name}.headers.${header}`, part);
    }
    for (const [path, item] of Object.entries(this.doc.paths ?? {})) {
      for (const [i, parameter] of (item.parameters ?? []).entries()) yield* fromParts(`${path}.parameters[${i}]`, parameter);
      for (const method of METHODS) {
        const operation = item[method];
        if (!operation) continue;
        for (const [i, parameter] of (operation.parameters ?? []).entries())
          yield* fromParts(`${method} ${path}.parameters[${i}]`, parameter);
        for (const [status, response] of Object.entries(operation.responses ?? {})) {
          yield* fromParts(`${method} ${path} ${status}`, response);
          for (const [header, part] of Object.entries(response.headers ?? {}))
            yield* fromParts(`${method} ${path} ${status} header ${header}`, part);
        }
      }
    }
  }

  // The response object an operation documents for a status: exact, then "4XX", then default.
  response(operation, status) {
    const responses = operation.responses ?? {};
    const key = [String(status), `${String(status)[0]}XX`, "default"].find((k) => k in responses);
    return key === undefined ? undefined : this.resolve(responses[key]);
  }
}

// Problems of the document itself: the OpenAPI validator's findings, references that
// lead nowhere, schemas Ajv refuses, examples that do not match their schema.
export async function documentProblems(doc) {
  const problems = [];
  const result = await new Validator().validate(structuredClone(doc));
  if (!result.valid) problems.push(`not a valid OpenAPI document: ${JSON.stringify(result.errors)}`);
  if (!String(doc.openapi ?? "").startsWith("3.1.")) problems.push(`openapi is ${doc.openapi}, not 3.1.x`);
  let document;
  try {
    document = new OpenApiDocument(doc);
  } catch (error) {
    problems.push(`components.schemas: ${error.message}`);
    return problems;
  }
  const visit = (value, where) => {
    if (Array.isArray(value)) value.forEach((v, i) => visit(v, `${where}[${i}]`));
    else if (value && typeof value === "object") {
      if (typeof value.$ref === "string" && document.resolve(value) === undefined)
        problems.push(`${where}: $ref ${value.$ref} leads nowhere`);
      for (const [k, v] of Object.entries(value)) visit(v, `${where}.${k}`);
    }
  };
  visit(doc, "#");
  if (problems.length) return problems;
  for (const [where, schema] of document.schemas()) {
    try {
      document.validator(schema);
    } catch (error) {
      problems.push(`${where}: ${error.message}`);
      continue;
    }
    for (const [i, example] of (document.resolve(schema)?.examples ?? []).entries()) {
      const why = document.mismatch(schema, example);
      if (why) problems.push(`${where}.examples[${i}]: ${why}`);
    }
  }
  // Examples of media types.
  for (const [name, response] of Object.entries(doc.components?.responses ?? {})) {
    for (const [type, media] of Object.entries(response.content ?? {})) {
      if (!media.schema) continue;
      const examples = [];
      if ("example" in media) examples.push(["example", media.example]);
      for (const [key, example] of Object.entries(media.examples ?? {})) examples.push([key, document.resolve(example)?.value]);
      for (const [key, value] of examples) {
        const why = document.mismatch(media.schema, value);
        if (why) problems.push(`components.responses.${name}.content[${type}] ${key}: ${why}`);
      }
    }
  }
  return problems;
}

// Routes the document does not describe with each of their methods. A route is its path
// (taking GET and HEAD) or {path, methods} as the route table lists it.
export function undescribedRoutes(doc, routes) {
  const problems = [];
  for (const entry of routes) {
    const route = typeof entry === "string" ? entry : entry.path;
    const methods = typeof entry === "string" ? ["get", "head"] : (entry.methods ?? ["get", "head"]);
    const item = doc.paths?.[route];
    if (!item) problems.push(`route ${route} is not described (no paths["${route}"])`);
    else for (const method of methods) if (!item[method]) problems.push(`route ${route} has no ${method} operation`);
  }
  return problems;
}

// The request path of a target: origin form or absolute form, without query or fragment.
function targetPath(target) {
  let rest = target.replace(/^[a-z][a-z0-9+.-]*:\/\/[^/?#]*/i, "");
  rest = rest.split(/[?#]/)[0];
  return rest === "" ? "/" : rest;
}

// The path item of a templated path ("/a/{name}") that `path` fills in, each parameter one
// non-empty segment; undefined when none does.
function templatedItem(paths, path) {
  for (const [template, item] of Object.entries(paths)) {
    if (!template.includes("{")) continue;
    const pattern = template.split(/\{[^}]+\}/).map((piece) => piece.replace(/[.*+?^$()|[\]\\]/g, "\\$&")).join("[^/]+");
    if (new RegExp(`^${pattern}$`).test(path)) return item;
  }
  return undefined;
}

// What is wrong with one recorded answer: {method, target, status, headers (lower-case
// names), body (text) or body_base64}. An empty list when it is as the document says.
export function answerProblems(document, answer) {
  const problems = [];
  const method = answer.method.toLowerCase();
  const path = targetPath(answer.target);
  const item = document.resolve(document.doc.paths?.[path] ?? templatedItem(document.doc.paths ?? {}, path));
  if (!item) return [`path ${path} is not in the document`];
  const operation = item[method];
  if (!operation) return [`${answer.method} is not documented for ${path}`];
  const response = document.response(operation, answer.status);
  if (!response) return [`status ${answer.status} is not documented for ${answer.method} ${path}`];

  const headers = answer.headers ?? {};
  for (const [name, declared] of Object.entries(response.headers ?? {})) {
    const lower = name.toLowerCase();
    if (lower === "content-type") continue;  // OpenAPI describes it through `content`
    const header = document.resolve(declared);
    if (!header) continue;
    if (!(lower in headers)) {
      if (header.required) problems.push(`required header ${name} is missing`);
      continue;
    }
    if (header.schema) {
      const why = document.mismatch(header.schema, headers[lower]);
      if (why) problems.push(`header ${name}: ${JSON.stringify(headers[lower])} does not match: ${why}`);
    }
  }

  const content = response.content ?? {};
  const hasBody = (answer.body ?? "") !== "" || (answer.body_base64 ?? "") !== "";
  const bodiless = method === "head" || BODILESS_STATUSES.has(answer.status);
  if (Object.keys(content).length === 0) {
    if (hasBody) problems.push(`a body is sent but status ${answer.status} documents none`);
    return problems;
  }
  if (bodiless && !("content-type" in headers)) return problems;
  const essence = mediaEssence(headers["content-type"]);
  if (!essence) {
    problems.push("no Content-Type, though the response documents content");
    return problems;
  }
  const key = documentedMediaType(content, essence);
  if (key === undefined) {
    problems.push(`Content-Type ${headers["content-type"]} is not documented (documented: ${Object.keys(content).join(", ")})`);
    return problems;
  }
  const schema = content[key].schema;
  if (!schema || bodiless) return problems;
  if (answer.body === undefined) {
    if (isJson(essence)) problems.push("a JSON body that is not UTF-8 text");
    return problems;
  }
  let value = answer.body;
  if (isJson(essence)) {
    try {
      value = JSON.parse(answer.body);
    } catch (error) {
      problems.push(`the body is not JSON: ${error.message}`);
      return problems;
    }
  }
  const why = document.mismatch(schema, value);
  if (why) problems.push(`the body does not match the schema of ${key}: ${why}`);
  return problems;
}
