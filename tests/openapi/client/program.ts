// A small program against the TypeScript types openapi-typescript generates from tgate's
// served /openapi.json (written beside this file as tgate.ts by the test). It only has to
// type-check (tsc --strict --noEmit): it reads the document's shapes as a generator does.
import type { components, paths } from "./tgate";

type Schemas = components["schemas"];
type SearchAnswer = paths["/api/v1/search"]["get"]["responses"][200]["content"]["application/json"];
type SearchProblem = paths["/api/v1/search"]["get"]["responses"][400]["content"]["application/problem+json"];
type FileBody = paths["/api/v1/file"]["get"]["responses"][200]["content"]["*/*"];
type FileProblem = paths["/api/v1/file"]["get"]["responses"][404]["content"]["application/problem+json"];

// A type that a generator could not read comes out as `unknown`; these must not.
type Known<T> = unknown extends T ? false : true;
const fileBodyIsTyped: Known<FileBody> = true;
const channelEntryIsTyped: Known<SearchAnswer["channels"][number]> = true;

// Every problem carries its code (not optional), one of the problem codes, each with its status.
function statusOf(code: Schemas["ProblemCode"]): number {
  switch (code) {
    case "bad_request":
      return 400;
    case "channel_not_found":
    case "not_a_channel":
    case "message_not_found":
    case "no_media":
      return 404;
    case "range_not_satisfiable":
      return 416;
    case "internal_error":
      return 500;
    case "telegram_error":
      return 502;
    case "not_signed_in":
    case "flood_wait":
    case "no_space":
      return 503;
    case "telegram_timeout":
      return 504;
    default: {
      const unknownCode: never = code;
      return unknownCode;
    }
  }
}

function problemLine(problem: SearchProblem | FileProblem): string {
  const code: Schemas["ProblemCode"] = problem.code;
  const instance: string | undefined = problem.instance;
  return `${problem.status} ${problem.title} (${code}, expected ${statusOf(code)}): ${problem.detail} [${instance ?? "-"}]`;
}

// Per-channel failures are their own list, told apart from found channels by `ok`.
function retryable(code: Schemas["ChannelErrorCode"]): boolean {
  switch (code) {
    case "flood_wait":
    case "telegram_timeout":
    case "deadline_exceeded":
    case "not_signed_in":
      return true;
    case "channel_not_found":
    case "not_a_channel":
    case "telegram_error":
    case "invalid_keyword":
    case "bad_request":
      return false;
    default: {
      const unknownCode: never = code;
      return unknownCode;
    }
  }
}

function summary(answer: SearchAnswer): string[] {
  return answer.channels.map((entry) => {
    if (entry.ok) {
      const links: string[] = entry.messages.flatMap((message) => message.links);
      const next: number | null = entry.next_before;
      return `${entry.channel}: ${entry.messages.length} of ${entry.total_count}, ${links.length} links, next ${next}`;
    }
    const wait: number | null = entry.error.retry_after;
    return `${entry.channel}: ${entry.error.code} (${retryable(entry.error.code) ? `retry after ${wait}` : "final"})`;
  });
}

// Pages one channel to its end by the answer's next_before.
async function allPages(base: string, keyword: string, channel: string): Promise<Schemas["FoundMessage"][]> {
  const found: Schemas["FoundMessage"][] = [];
  let before: number | null = null;
  do {
    const query = new URLSearchParams({ keyword, channel, limit: "100" });
    if (before !== null) query.set("before", String(before));
    const answer = (await (await fetch(`${base}/api/v1/search?${query}`)).json()) as SearchAnswer;
    const entry = answer.channels[0];
    if (!entry.ok) throw new Error(entry.error.message);
    found.push(...entry.messages);
    before = entry.next_before;
  } while (before !== null);
  return found;
}

// A file's bytes: a binary body, not a JSON value.
async function download(base: string, channel: string, id: number): Promise<Blob> {
  const answer = await fetch(`${base}/api/v1/file?${new URLSearchParams({ channel, id: String(id) })}`);
  if (!answer.ok) throw new Error(problemLine((await answer.json()) as FileProblem));
  const body: FileBody = await answer.text();
  return new Blob([body]);
}

export { allPages, download, fileBodyIsTyped, channelEntryIsTyped, summary };
