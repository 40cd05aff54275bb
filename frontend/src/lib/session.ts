// What the signed-in user may do. The server answers GET api/session with
// {"rights":"full"|"write"|"read"} and, on OpenWrt, the language of LuCI
// ("lang", when one is set); for a read-only LuCI user the root element
// gets data-rights="read" and the stylesheet hides every element marked
// data-write (the actions that change something). The server refuses those
// actions anyway; this only keeps them out of sight.
import { get } from './api';

export type Rights = 'full' | 'write' | 'read';

export interface Session {
  rights: Rights;
  lang?: string;
}

export async function loadRights(): Promise<Session | undefined> {
  try {
    const s = await get<Session>('session');
    document.documentElement.dataset.rights = s.rights;
    return s;
  } catch {
    return undefined;
  }
}
