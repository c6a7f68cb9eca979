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
  constructor(code, data) {
    super(`error ${code}`);
    this.name = 'ApiError';
    this.code = code;
    this.data = data;
  }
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
  throw new ApiError(code, error.data ?? null);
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

export function logout() {
  return post('/webapi/auth/logout');
}

export function currentSession() {
  return send('/webapi/auth/session', { method: 'GET' });
}

// Networks that are linked by the authorization-code flow: the host sends
// the browser to the network and back. Filled by networks().
export const authorizationCodeNetworks = new Set();

// The networks the host serves, as a list of `social_type` texts. Falls back
// to the built-in sandbox network when the host does not list them.
export async function networks() {
  authorizationCodeNetworks.clear();
  try {
    const data = await send('/webapi/networks', { method: 'GET' });
    const list = Array.isArray(data) ? data : Array.isArray(data?.networks) ? data.networks : [];
    for (const n of list) {
      if (n?.link === 'authorization_code' && typeof n.social_type === 'string') {
        authorizationCodeNetworks.add(n.social_type);
      }
    }
    const types = list
      .map((n) => (typeof n === 'string' ? n : n?.social_type))
      .filter((t) => typeof t === 'string' && t.length > 0);
    if (types.length > 0) return [...new Set(types)];
  } catch (error) {
    if (!(error instanceof ApiError)) throw error;
  }
  return ['sandbox'];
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
