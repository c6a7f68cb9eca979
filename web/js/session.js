// What the page keeps of a user's place across an ended session and a
// reload, and how tabs of the page tell each other of a sign-out.
//
// Typed text that is not secret (a message, its links, an addressee, an
// account id) is kept in this tab's sessionStorage under the signed-in
// user's own key, so it outlives a reload and comes back when the same user
// signs in again; another user signing in on the tab reads only theirs.
// Access tokens are never stored: they stay in this page's memory while
// the session lasts and are forgotten when it ends.

const DRAFTS_PREFIX = 'tarn.drafts.';
// Drafts kept by an earlier page under one key for whoever signed in.
const UNOWNED_DRAFTS = 'tarn.drafts';
// Whose drafts the tab last held, so that the next user to sign in here
// does not start at the previous one's place.
const LAST_USER = 'tarn.last-user';
const CHANNEL = 'tarn-session';

// The storage key of the signed-in user's drafts; null while signed out.
let owner = null;
const secrets = new Map();

function storage() {
  try {
    return window.sessionStorage;
  } catch {
    return null; // storage disabled: drafts live as long as the page
  }
}

function attempt(work) {
  try {
    work(storage());
  } catch {
    // Storage full or disabled: the draft lives as long as the page.
  }
}

attempt((s) => s?.removeItem(UNOWNED_DRAFTS));

// Drafts from now on are the user's of `sessionInfo` (the host's session
// reply). True when another user than the one before signed in on this tab.
export function openFor(sessionInfo) {
  const uid = Number.isInteger(sessionInfo?.uid) ? sessionInfo.uid : '';
  const name = typeof sessionInfo?.username === 'string' ? sessionInfo.username : '';
  owner = `${DRAFTS_PREFIX}${uid}:${name}`;
  let last = null;
  attempt((s) => {
    last = s?.getItem(LAST_USER) ?? null;
    s?.setItem(LAST_USER, owner);
  });
  return last !== null && last !== owner;
}

// The session is over: drafts stay with their user, the secrets are gone.
export function close() {
  owner = null;
  secrets.clear();
}

function readDrafts() {
  if (owner === null) return {};
  try {
    const parsed = JSON.parse(storage()?.getItem(owner) ?? '{}');
    return parsed !== null && typeof parsed === 'object' ? parsed : {};
  } catch {
    return {};
  }
}

function writeDrafts(drafts) {
  if (owner === null) return;
  const key = owner;
  attempt((s) => s?.setItem(key, JSON.stringify(drafts)));
}

// The signed-in user's draft kept under `key` (an object of field texts),
// or null.
export function draft(key) {
  const value = readDrafts()[key];
  return value !== null && typeof value === 'object' ? value : null;
}

export function saveDraft(key, fields) {
  const drafts = readDrafts();
  drafts[key] = fields;
  writeDrafts(drafts);
}

export function dropDraft(key) {
  const drafts = readDrafts();
  delete drafts[key];
  writeDrafts(drafts);
  secrets.delete(key);
}

// A secret typed into the page (an access token), in memory only, for as
// long as the session lasts.
export function secret(key) {
  return owner === null ? '' : secrets.get(key) ?? '';
}

export function keepSecret(key, value) {
  if (value && owner !== null) secrets.set(key, value);
  else secrets.delete(key);
}

// Forgets the signed-in user's drafts and every secret: the user signed
// out here.
export function forgetAll() {
  const key = owner;
  close();
  if (key !== null) attempt((s) => s?.removeItem(key));
}

let channel = null;

// Calls `onSignedOut` when another tab of this page signs out, and
// `onSignedIn` when one signs in.
export function listen({ onSignedOut, onSignedIn }) {
  if (typeof BroadcastChannel !== 'function') return;
  channel = new BroadcastChannel(CHANNEL);
  channel.addEventListener('message', (event) => {
    if (event.data === 'signed-out') onSignedOut();
    if (event.data === 'signed-in') onSignedIn();
  });
}

export function announce(what) {
  channel?.postMessage(what);
}
