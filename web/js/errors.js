// Plain sentences for every error code a reply can carry. A sentence says
// what happened and what the user can do; the code itself only ever goes in
// a details line.

import { ApiError, CLIENT_BAD_REPLY, CLIENT_UNREACHABLE } from './api.js';
import { isolated } from './dom.js';

const SENTENCES = new Map([
  // The platform's social-account library.
  [6000, 'Linked accounts are not available on this server just now.'],
  [6001, 'The server could not start the request. Try again.'],
  [6002, 'The server could not finish the request. Try again.'],
  // The social-account service.
  [6100, 'The server could not understand what the page asked for. Reload the page.'],
  [6101, 'This network is not offered on this server.'],
  [6102, 'No account is linked on this network yet.'],
  [6103, 'The stored sign-in for this account cannot be read. Reconnect the account.'],
  [6104, 'The server could not reach its store of linked accounts. Try again later.'],
  [6105, 'The network no longer accepts this link. Reconnect the account.'],
  [6106, 'This list of friends has changed. Show the friends again.'],
  [6107, 'The network cannot send a picture of that size.'],
  [6108, 'The network cannot be reached just now. Try again later.'],
  [6109, 'The network took too long to answer. Try again later.'],
  [6110, 'The network refused the request. Try again later.'],
  [6111, 'The network sent an answer the server cannot use. Try again later.'],
  [6112, 'The network sent more than the server accepts. Try again later.'],
  [6113, 'The network did not accept the permission it gave. Link the account again.'],
  [6114, 'The network is busy with other requests. Try again in a moment.'],
  // The module.
  [7000, 'The network did not do what was asked.'],
  [7001, 'Something entered is missing or was not accepted. Check it and try again.'],
  [7002, 'The account could not be saved. Try again.'],
  [7003, 'The account could not be read. Try again.'],
  [7004, 'The account could not be unlinked. Try again.'],
  // The host.
  [8000, 'The server could not read the request. Reload the page.'],
  [8001, 'The server could not read the request. Reload the page.'],
  [8002, 'This server does not offer that feature.'],
  [8003, 'This server does not offer that feature.'],
  [8004, 'This server does not offer that feature in this version.'],
  [8005, 'Your session has ended. Sign in again.'],
  [8006, 'The user name or password is wrong.'],
  [8007, 'The request did not come from this page. Reload the page.'],
  [8008, 'That is more than the server accepts. Make it shorter.'],
  [8009, 'The server failed while doing this. Try again.'],
  [8010, 'The server failed while doing this. Try again.'],
  [8011, 'The server has no such page.'],
  [8012, 'The server could not read the request. Reload the page.'],
  [8013, 'The server failed. Try again later.'],
  [8014, 'The server cannot check your session just now. Try again in a moment.'],
  [8015, 'The server is busy. Try again in a moment.'],
  [8016, 'Too many failed sign-ins. Wait a while, then try again.'],
  // The page itself.
  [CLIENT_UNREACHABLE, 'The server cannot be reached. Check your connection and try again.'],
  [CLIENT_BAD_REPLY, 'The server sent an answer the page cannot read. Reload the page.'],
]);

function rangeSentence(code) {
  if (code >= 6000 && code <= 6099) return 'Linked accounts are not available just now.';
  if (code >= 6100 && code <= 6199) return 'The network could not do this just now. Try again later.';
  if (code >= 7000 && code <= 7099) return 'This could not be done. Try again.';
  if (code >= 8000 && code <= 8099) return 'The server refused the request. Try again.';
  return 'Something went wrong. Try again.';
}

export function sentenceFor(code) {
  return SENTENCES.get(code) ?? rangeSentence(code);
}

const MAX_DETAIL = 300;

// A failed network operation may send back its output as JSON text holding
// the service's own code in `error` and a text in `detail` or `message`.
function parsedData(data) {
  if (typeof data !== 'string' || !data.trimStart().startsWith('{')) return null;
  try {
    const parsed = JSON.parse(data);
    return parsed !== null && typeof parsed === 'object' ? parsed : null;
  } catch {
    return null;
  }
}

function clip(text) {
  const trimmed = text.trim();
  return trimmed.length > MAX_DETAIL ? `${trimmed.slice(0, MAX_DETAIL)}…` : trimmed;
}

// A network's own text in a details line, isolated from the page's words.
function networkText(text) {
  return isolated(clip(text));
}

// What a network answered during a call: "network 403 not_friends".
function networkLine(network) {
  if (network === null || typeof network !== 'object') return '';
  return `network ${network.status}${network.reason ? ` ${network.reason}` : ''}`;
}

// { sentence, details }: what to tell the user, and a short technical line
// ("error 7000 (6105): ...") for the details, never in the sentence.
export function describe(error) {
  if (!(error instanceof ApiError)) {
    return { sentence: sentenceFor(CLIENT_BAD_REPLY), details: '' };
  }
  let code = error.code;
  const codes = [];
  if (typeof code === 'number') codes.push(code);
  let extra = '';
  const parsed = parsedData(error.data);
  if (parsed !== null) {
    if (Number.isInteger(parsed.error)) {
      codes.push(parsed.error);
      code = parsed.error; // the network's own reason says more
    }
    const text = parsed.detail ?? parsed.message;
    if (typeof text === 'string') extra = text;
  } else if (typeof error.data === 'string') {
    extra = error.data;
  }
  let sentence = sentenceFor(code);
  if (code === 8016 && Number.isInteger(error.retryAfter) && error.retryAfter > 0) {
    sentence = `Too many failed sign-ins. Wait ${waitText(error.retryAfter)}, then try again.`;
  }
  const label = [codes.length > 0 ? `error ${codes.join(' / ')}` : 'no error code',
                 networkLine(error.network)].filter((part) => part !== '').join(', ');
  return { sentence, details: extra ? `${clip(label)}: ${networkText(extra)}` : clip(label) };
}

// The same for a bare code and detail, as an account entry carries them.
export function describeCode(code, detail) {
  const details = Number.isInteger(code) ? `error ${code}` : 'no error code';
  return {
    sentence: sentenceFor(code),
    details: typeof detail === 'string' && detail ? `${details}: ${networkText(detail)}` : details,
  };
}

function waitText(seconds) {
  if (seconds < 90) return `${seconds} second${seconds === 1 ? '' : 's'}`;
  const minutes = Math.ceil(seconds / 60);
  return `${minutes} minutes`;
}
