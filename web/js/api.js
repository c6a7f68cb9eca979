// The host's public endpoints, as the page calls them. Every call resolves
// to the reply's data or rejects with an ApiError; nothing else escapes.

// Every state-changing call carries this header. A form on another site
// cannot set it, so the host refuses such a POST even when the browser sends
// the session cookie along.
const REQUEST_HEADER = { 'X-TARN-Request': '1' };

// Codes the page itself uses when no reply from the host could be read.
export const CLIENT_UNREACHABLE = 'unreachable';
export const CLIENT_BAD_REPLY = 'bad-reply';

export class ApiError extends Error {
  // `code` is the numeric code of the reply (or one of the CLIENT_ codes),
  // `data` the reply's error data as sent.
  // `retryAfter` the seconds of a Retry-After header, or null.
  // `network` what a network answered during the call, { status, reason }
  // (reason: its short error word, or ''), or null.
  constructor(code, data, retryAfter = null, network = null) {
    super(`error ${code}`);
    this.name = 'ApiError';
    this.code = code;
    this.data = data;
    this.retryAfter = retryAfter;
    this.network = network;
  }
}

// The host names a network's refusal beside the reply: "403 not_friends".
function networkCause(response) {
  const match = /^([1-5][0-9]{2})(?: ([A-Za-z0-9._-]{1,64}))?$/
    .exec(response.headers.get('X-TARN-Network-Reason') ?? '');
  return match ? { status: Number(match[1]), reason: match[2] ?? '' } : null;
}

async function readReply(response) {
  let body;
  try {
    body = await response.json();
  } catch {
    throw new ApiError(CLIENT_BAD_REPLY, `HTTP ${response.status}`);
  }
  if (body === null || typeof body !== 'object' || typeof body.success !== 'boolean') {
    throw new ApiError(CLIENT_BAD_REPLY, `HTTP ${response.status}`);
  }
  if (body.success) return body.data;
  const error = body.error && typeof body.error === 'object' ? body.error : {};
  const code = Number.isInteger(error.code) ? error.code : CLIENT_BAD_REPLY;
  const retry = Number.parseInt(response.headers.get('Retry-After') ?? '', 10);
  throw new ApiError(code, error.data ?? null, Number.isInteger(retry) ? retry : null,
                     networkCause(response));
}

async function send(path, init) {
  let response;
  try {
    response = await fetch(path, { credentials: 'same-origin', cache: 'no-store', ...init });
  } catch {
    throw new ApiError(CLIENT_UNREACHABLE, null);
  }
  return readReply(response);
}

function post(path, payload) {
  return send(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...REQUEST_HEADER },
    body: payload === undefined ? undefined : JSON.stringify(payload),
  });
}

export function login(username, password) {
  return post('/webapi/auth/login', { username, password });
}

// Ends the session on the host; gives up after `timeoutMs`, so that signing
// out never waits on a host that does not answer.
export function logout(timeoutMs = 5000) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeoutMs);
  return send('/webapi/auth/logout', {
    method: 'POST',
    headers: REQUEST_HEADER,
    signal: abort.signal,
  }).finally(() => clearTimeout(timer));
}

export function currentSession() {
  return send('/webapi/auth/session', { method: 'GET' });
}

// The networks the host serves, in its order, each as
// { socialType, authorizationCode, revocation, displayName, icon, scopes: [label] };
// `revocation` is whether an unlink asks the network to revoke the access
// (null when the host does not say).
// Falls back to the built-in sandbox network when the host lists none.
export async function networks() {
  let list = [];
  try {
    const data = await send('/webapi/networks', { method: 'GET' });
    list = Array.isArray(data?.networks) ? data.networks : [];
  } catch (error) {
    if (!(error instanceof ApiError) || error.code === 8005) throw error;
  }
  const seen = new Set();
  const result = [];
  for (const n of list) {
    const socialType = typeof n === 'string' ? n : n?.social_type;
    if (typeof socialType !== 'string' || socialType === '' || seen.has(socialType)) continue;
    seen.add(socialType);
    const scopes = Array.isArray(n?.scopes) ? n.scopes : [];
    result.push({
      socialType,
      authorizationCode: n?.link === 'authorization_code',
      revocation: typeof n?.revocation === 'boolean' ? n.revocation : null,
      displayName: typeof n?.display_name === 'string' ? n.display_name.trim() : '',
      icon: typeof n?.icon === 'string' ? n.icon : '',
      scopes: scopes.map((s) => (typeof s?.label === 'string' ? s.label : ''))
        .filter((label) => label !== ''),
    });
  }
  if (result.length === 0) {
    result.push({ socialType: 'sandbox', authorizationCode: false, revocation: false,
                  displayName: '', icon: '', scopes: [] });
  }
  return result;
}

// The user's linked accounts and recent unlinks, as the host reports them:
// { accounts: [...], unlinked: [...] }, or null when this host has no such
// report (the page then reads the state from the account status alone).
export async function accounts() {
  try {
    const data = await send('/webapi/accounts', { method: 'GET' });
    return {
      accounts: Array.isArray(data?.accounts) ? data.accounts : [],
      unlinked: Array.isArray(data?.unlinked) ? data.unlinked : [],
    };
  } catch (error) {
    if (error instanceof ApiError && (error.code === 8011 || error.code === 8002)) return null;
    throw error;
  }
}

// Where the browser goes to link `socialType` by the authorization-code flow.
export function linkStartUrl(socialType) {
  return `/webapi/link/${encodeURIComponent(socialType)}/start`;
}

// One web API method call through the host's entry point.
export function call(api, version, method, params) {
  return post('/webapi/entry', { api, version, method, params });
}

export function accountStatus(socialTypes, picSize = '128') {
  const data = socialTypes.map((socialType) => ({ social_type: socialType, pic_size: picSize }));
  return call('TARN.SocialAccount', 2, 'status', { data });
}

export function linkAccount(socialType, socialId, accessToken) {
  return call('TARN.SocialAccount.Token', 1, 'set', {
    social_type: socialType,
    social_id: socialId,
    access_token: accessToken,
  });
}

export function unlinkAccount(socialType) {
  return call('TARN.SocialAccount.Token', 1, 'delete', { social_type: socialType });
}

export function friendPage(socialType, nextToken) {
  return call('TARN.SocialAccount.Friend', 1, 'list', {
    social_type: socialType,
    next_token: nextToken ?? '',
  });
}

export function sendMessage(socialType, to, message, links) {
  return call('TARN.SocialAccount.Message', 1, 'send', {
    social_type: socialType,
    to,
    message,
    links,
  });
}

// ---- the operator's view (operators only; 8017 for everyone else) --------

function get(path) {
  return send(path, { method: 'GET' });
}

export function adminSummary() {
  return get('/webapi/admin/summary');
}

// A page of 'attention' or 'revocations': { entries, next }.
export function adminList(kind, user, cursor, limit = 25) {
  const query = new URLSearchParams({ limit: String(limit) });
  if (user) query.set('user', user);
  if (cursor) query.set('cursor', cursor);
  return get(`/webapi/admin/${kind === 'revocations' ? 'revocations' : 'attention'}?${query}`);
}

export function adminAccounts(user) {
  return get(`/webapi/admin/users/${encodeURIComponent(user)}/accounts`);
}

export function adminRetry(unlinkId) {
  return post('/webapi/admin/retry', { unlink: unlinkId });
}

export function adminUnlink(user, socialType) {
  return post('/webapi/admin/unlink', { user, social_type: socialType });
}
