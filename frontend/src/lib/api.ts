// Talking to the berth-keeper API. Every address is derived from where this
// script was loaded (BASE/assets/index-*.js), so the app works under any base
// path and from any deep link.
import { t } from '../i18n';
import { SSEParser } from './sse';

// Scripts live in BASE/assets/, so the base is one folder up from this module.
// (Not a literal argument: the bundler would take that for an asset to copy.)
const parent = '../';
/** The app's base address, e.g. http://host:8192/apps/berthkeeper/ */
export const appBase = new URL(parent, import.meta.url);
/** The API group under the base. */
export const apiBase = new URL('api/', appBase);

export function apiURL(path: string, query?: Record<string, string | number | boolean | undefined>): URL {
  const url = new URL(path.replace(/^\//, ''), apiBase);
  for (const [k, v] of Object.entries(query ?? {})) {
    if (v !== undefined) url.searchParams.set(k, String(v));
  }
  return url;
}

/**
 * An API answer that was not a success: `message` is the server's text.
 * `body` is the whole JSON answer when there was one: the accelerator's
 * refusals carry a text `code`, `details` and the status at the time in `data`.
 */
export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
    readonly body?: { code?: unknown; message?: string; details?: string; data?: unknown },
  ) {
    super(message);
    this.name = 'ApiError';
  }
}

let leaving = false;

/**
 * Sends the browser to the login. A page of its own loads itself again: the
 * server answers that navigation with the login address and remembers this
 * very page as the way back. Inside another page (LuCI's view) the top
 * window goes to the login address the 401 answer names.
 */
export function goToLogin(location: string): void {
  if (leaving) return;
  leaving = true;
  if (window.top === window) {
    window.location.reload();
    return;
  }
  try {
    (window.top ?? window).location.href = location;
  } catch {
    // A cross-origin host page may forbid navigating the top window.
    window.location.href = location;
  }
}

/** Whether the app has been sent away to the login page. */
export function isLeaving(): boolean {
  return leaving;
}

// Turns a refused answer into an ApiError, following a 401's Location first.
async function failure(res: Response): Promise<ApiError> {
  const location = res.headers.get('Location');
  if (res.status === 401 && location) {
    goToLogin(location);
    return new ApiError(t('api.signingIn'), 401);
  }
  let message = '';
  let body: ApiError['body'];
  try {
    const text = await res.text();
    try {
      const parsed = JSON.parse(text);
      if (parsed && typeof parsed === 'object') body = parsed;
      if (parsed && typeof parsed.message === 'string') message = parsed.message;
    } catch {
      message = text.trim().slice(0, 300);
    }
  } catch {
    // the body could not be read; fall back to the status line
  }
  return new ApiError(message || `${res.status} ${res.statusText}`.trim(), res.status, body);
}

export interface RequestOptions {
  query?: Record<string, string | number | boolean | undefined>;
  body?: unknown;
  signal?: AbortSignal;
}

// Answers the page's loader asked for before the app ran, by address; each is used once.
function takeEarly(url: string): Promise<Response> | undefined {
  const early = (window as { __bkEarly?: Record<string, Promise<Response>> }).__bkEarly;
  const p = early?.[url];
  if (p) delete early![url];
  return p;
}

// Sends one request; a refused answer becomes an ApiError (after a 401's redirect).
async function send(method: string, path: string, opts: RequestOptions, accept?: string): Promise<Response> {
  const headers: Record<string, string> = {};
  if (accept) headers.Accept = accept;
  // The server refuses state-changing requests of a browser without it: a page of another site cannot send it.
  if (method !== 'GET' && method !== 'HEAD') headers['X-Requested-With'] = 'berth-keeper';
  if (opts.body !== undefined) headers['Content-Type'] = 'application/json';
  const url = apiURL(path, opts.query);
  const early = method === 'GET' && !accept ? takeEarly(url.href) : undefined;
  // An early answer from the wrong address (the loader guessed the base) is asked again.
  let res = early ? await early.then((r) => (r.status === 404 ? undefined : r)).catch(() => undefined) : undefined;
  try {
    res ??= await fetch(url, {
      method,
      credentials: 'same-origin',
      headers,
      body: opts.body !== undefined ? JSON.stringify(opts.body) : undefined,
      signal: opts.signal,
    });
  } catch (e) {
    if ((e as Error).name === 'AbortError') throw e;
    throw new ApiError(t('api.network'), 0);
  }
  if (!res.ok) throw await failure(res);
  return res;
}

/** One API call; resolves with the envelope's `data`, or throws ApiError. */
export async function api<T = unknown>(method: string, path: string, opts: RequestOptions = {}): Promise<T> {
  const res = await send(method, path, opts);
  const text = await res.text();
  if (!text) return undefined as T;
  let body: { data?: T };
  try {
    body = JSON.parse(text);
  } catch {
    throw new ApiError(t('api.notJson'), res.status);
  }
  return body.data as T;
}

export const get = <T>(path: string, opts?: RequestOptions) => api<T>('GET', path, opts);
export const post = <T>(path: string, body?: unknown, opts?: RequestOptions) => api<T>('POST', path, { ...opts, body });
export const put = <T>(path: string, body?: unknown, opts?: RequestOptions) => api<T>('PUT', path, { ...opts, body });
export const del = <T>(path: string, opts?: RequestOptions) => api<T>('DELETE', path, opts);

export interface StreamOptions extends RequestOptions {
  method?: string;
  onEvent: (name: string, data: string) => void;
}

/**
 * Reads a server-sent-event stream (GET or POST) until it ends. Resolves at a
 * clean end; throws ApiError when the server refuses the request.
 */
export async function stream(path: string, opts: StreamOptions): Promise<void> {
  const res = await send(opts.method ?? 'GET', path, opts, 'text/event-stream');
  if (!res.body) throw new ApiError(t('api.noStreams'), 0);
  const parser = new SSEParser(opts.onEvent);
  const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    parser.feed(value);
  }
  parser.end();
}

/** A websocket address under the API for a path. */
export function wsURL(path: string, query?: Record<string, string | number | boolean | undefined>): string {
  const url = apiURL(path, query);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  return url.toString();
}

/** The HTTP status a plain GET of a websocket address gets, to explain a refused handshake. */
export async function probe(path: string, query?: Record<string, string | number | boolean | undefined>): Promise<ApiError> {
  try {
    const res = await fetch(apiURL(path, query), { credentials: 'same-origin' });
    return await failure(res);
  } catch {
    return new ApiError(t('api.network'), 0);
  }
}
