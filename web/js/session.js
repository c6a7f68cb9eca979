// What the page keeps of the user's place across an ended session and a
// reload, and how tabs of the page tell each other of a sign-out.
//
// Typed text that is not secret (a message, its links, an addressee, an
// account id) is kept in this tab's sessionStorage, so it outlives a reload
// and a new sign-in. Access tokens are kept only in this page's memory and
// never stored.

const DRAFTS_KEY = 'tarn.drafts';
const CHANNEL = 'tarn-session';

const secrets = new Map();

function readDrafts() {
  try {
    const parsed = JSON.parse(window.sessionStorage.getItem(DRAFTS_KEY) ?? '{}');
    return parsed !== null && typeof parsed === 'object' ? parsed : {};
  } catch {
    return {};
  }
}

function writeDrafts(drafts) {
  try {
    window.sessionStorage.setItem(DRAFTS_KEY, JSON.stringify(drafts));
  } catch {
    // Storage full or disabled: the draft lives as long as the page.
  }
}

// The draft kept under `key` (an object of field texts), or null.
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

// A secret typed into the page (an access token), in memory only.
export function secret(key) {
  return secrets.get(key) ?? '';
}

export function keepSecret(key, value) {
  if (value) secrets.set(key, value);
  else secrets.delete(key);
}

// Forgets every draft and secret: the user signed out here.
export function forgetAll() {
  secrets.clear();
  try {
    window.sessionStorage.removeItem(DRAFTS_KEY);
  } catch {
    // nothing kept
  }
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
