// What the signed-in user may do. The server answers GET api/session with
// {"rights":"full"|"write"|"read"}; for a read-only LuCI user the root element
// gets data-rights="read" and the stylesheet hides every element marked
// data-write (the actions that change something). The server refuses those
// actions anyway; this only keeps them out of sight.
import { get } from './api';

export type Rights = 'full' | 'write' | 'read';

export async function loadRights(): Promise<Rights | undefined> {
  try {
    const { rights } = await get<{ rights: Rights }>('session');
    document.documentElement.dataset.rights = rights;
    return rights;
  } catch {
    return undefined;
  }
}
