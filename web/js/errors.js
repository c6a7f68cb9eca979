// Readable sentences for every error code a reply can carry.

import { ApiError, CLIENT_BAD_REPLY, CLIENT_UNREACHABLE } from './api.js';

const SENTENCES = new Map([
  // The platform's social-account library.
  [6000, 'The social-account service is not running on this server.'],
  [6001, 'The server could not open a request to the social-account service.'],
  [6002, 'The social-account service failed without saying why.'],
  // The social-account service.
  [6100, 'The social-account service received a malformed request.'],
  [6101, 'This network is not configured on the server.'],
  [6102, 'No account is linked on this network.'],
  [6103, 'The stored token cannot be read; link the account again.'],
  [6104, 'The token store failed; try again later.'],
  [6105, 'The network no longer accepts the stored token; link the account again.'],
  [6106, 'The page of friends asked for is not valid; reload the list.'],
  [6107, 'The network cannot serve a picture of that size.'],
  // The module.
  [7000, 'The network refused the operation.'],
  [7001, 'A value is missing or wrong, or the network did not accept it.'],
  [7002, 'The token could not be saved.'],
  [7003, 'The token could not be read.'],
  [7004, 'The token could not be deleted.'],
  // The host.
  [8000, 'The server could not read the request.'],
  [8001, 'The request parameters were not an object.'],
  [8002, 'The server does not serve this API.'],
  [8003, 'The API has no such method.'],
  [8004, 'The API does not serve this method in that version.'],
  [8005, 'You are not signed in, or your session has ended.'],
  [8006, 'The user name or password is wrong.'],
  [8007, 'The request lacked the header that proves it came from this page.'],
  [8008, 'The request was too large.'],
  [8009, 'The server failed while handling the request.'],
  [8010, 'The server gave no answer to the request.'],
  [8011, 'The server has no such address.'],
  [8012, 'The server could not understand the request.'],
  [8013, 'The server failed; try again later.'],
  [8014, 'The server cannot check your session just now; try again shortly.'],
  // The page itself.
  [CLIENT_UNREACHABLE, 'The server could not be reached.'],
  [CLIENT_BAD_REPLY, 'The server sent a reply the page cannot read.'],
]);

function rangeSentence(code) {
  if (code >= 6000 && code <= 6099) return 'The social-account library failed.';
  if (code >= 6100 && code <= 6199) return 'The social-account service refused the request.';
  if (code >= 7000 && code <= 7099) return 'The social-account module refused the request.';
  if (code >= 8000 && code <= 8099) return 'The server refused the request.';
  return 'The request failed.';
}

export function sentenceFor(code) {
  return SENTENCES.get(code) ?? rangeSentence(code);
}

const MAX_DETAIL = 300;

// A failed network operation may send back its output as JSON text holding
// the network's own code in `error`; that code, or null.
function innerError(data) {
  if (typeof data !== 'string' || !data.trimStart().startsWith('{')) return null;
  try {
    const parsed = JSON.parse(data);
    return Number.isInteger(parsed?.error) ? parsed.error : null;
  } catch {
    return null;
  }
}

// The error data as a short plain text, or '' when it adds nothing.
function detailOf(data) {
  if (data === null || data === undefined) return '';
  let text;
  const inner = innerError(data);
  if (inner !== null) {
    text = describeCode(inner);
  } else if (typeof data === 'string') {
    text = data;
  } else if (typeof data === 'object' && typeof data.message === 'string') {
    text = data.message;
  } else {
    text = JSON.stringify(data);
  }
  text = text.trim();
  return text.length > MAX_DETAIL ? `${text.slice(0, MAX_DETAIL)}…` : text;
}

// "Error N: sentence (detail)" for any failure; never throws.
export function describeError(error) {
  if (!(error instanceof ApiError)) {
    return `Error: ${sentenceFor(CLIENT_BAD_REPLY)}`;
  }
  const code = typeof error.code === 'number' ? `Error ${error.code}` : 'Error';
  const sentence = sentenceFor(error.code);
  const detail = detailOf(error.data);
  return detail && detail !== sentence ? `${code}: ${sentence} (${detail})` : `${code}: ${sentence}`;
}

// The same for a bare code, as a status entry carries it.
export function describeCode(code) {
  const label = Number.isInteger(code) ? `Error ${code}` : 'Error';
  return `${label}: ${sentenceFor(code)}`;
}
