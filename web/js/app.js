// The page: sign in, the accounts view (one card per network), the friends
// of one network page by page, and the send form. Views are sections of
// index.html shown one at a time; each is a history entry (#accounts,
// #friends/NETWORK, #send/NETWORK/TO), so Back, Forward and a reload keep
// the user's place. This module fills the views and wires them up.

import { AdminView, hashOf as adminHashOf, routeOf as adminRouteOf } from './admin.js';
import * as api from './api.js';
import { describe, describeCode } from './errors.js';
import {
  el, foreign, hidden, initialOf, isolated, safeIconUrl, safePictureUrl, textOf,
} from './dom.js';
import * as session from './session.js';

const NOT_LOGGED_IN = 8005;
// Status codes that say the network is out of reach for now; the account
// stays linked.
const UNREACHABLE = new Set([6108, 6109, 6110, 6111, 6112, 6114]);
// Status codes that say the link itself no longer works.
const NEEDS_ATTENTION = new Set([6103, 6105, 6113]);

const $ = (id) => document.getElementById(id);

const state = {
  username: null,
  // Whether the user may see the operator's view.
  operator: false,
  networks: [],
  // Notices to show on a network's card once it is drawn: the outcome of a
  // link, unlink or retry, { kind: 'ok' | 'error', sentence, details }.
  notices: new Map(),
  // The friends view: which network, the token of the next page ('' before
  // the first page), how many friends are shown, whether the last page came.
  friends: { socialType: null, nextToken: '', shown: 0, done: false },
  // Friends' names by network and id, for the send view's "To" line.
  friendNames: new Map(),
  // The view on screen, as parsed from the address.
  route: { name: 'accounts' },
  // The network whose card shows the outcome of a consent page, until the
  // accounts are drawn after the start.
  linkOutcomeFor: null,
  // Counts the sessions this page has seen end: what a call of an earlier
  // one brings back is dropped, so nothing of one user reaches the next.
  epoch: 0,
};

// A check that the session in which it was made is still the current one.
function sameSession() {
  const epoch = state.epoch;
  return () => state.epoch === epoch;
}

// ---- progress and results ------------------------------------------------

const running = new Set();

// Runs `work` with the progress line showing `label`. A second start of the
// same `key` while the first runs is ignored, so a slow call cannot be sent
// twice; no control is disabled, so the keyboard stays where it is.
async function withProgress(what, label, work) {
  const key = `${state.epoch}:${what}`;
  if (running.has(key)) return { skipped: true };
  running.add(key);
  const progress = $('progress');
  progress.textContent = `${label}…`;
  progress.classList.add('busy');
  $('main').setAttribute('aria-busy', 'true');
  try {
    return { value: await work() };
  } catch (error) {
    return { error };
  } finally {
    running.delete(key);
    if (running.size === 0) {
      progress.textContent = '';
      progress.classList.remove('busy');
      $('main').setAttribute('aria-busy', 'false');
    }
  }
}

// Fills a notice element with a sentence (a text, or a list of texts and
// elements) and, when there is one, a details line; `focus` moves the
// keyboard to it.
function showNotice(box, kind, { sentence, details }, focus = true) {
  box.classList.remove('ok', 'error', 'info');
  box.classList.add('notice', kind);
  box.replaceChildren(el('p', { className: 'sentence' }, ...[sentence].flat()));
  if (details) box.append(el('p', { className: 'details' }, `Details: ${details}`));
  box.hidden = false;
  if (focus) box.focus();
}

function clearNotice(box) {
  box.hidden = true;
  box.replaceChildren();
}

// Reports a failed call in `box`. An ended session keeps the user's place
// and typed text and asks to sign in again. True when it was handled.
function failed(result, box) {
  if (result.error === undefined) return false;
  if (result.error instanceof api.ApiError && result.error.code === NOT_LOGGED_IN &&
      state.username !== null) {
    sessionEnded('Your session has ended. Sign in again to go on where you were; what you typed is kept, but not an access token.');
    return true;
  }
  showNotice(box, 'error', describe(result.error));
  return true;
}

// ---- views and history ---------------------------------------------------------

const VIEWS = ['signin', 'accounts', 'friends', 'send', 'admin'];

function routeOf(hash) {
  const parts = hash.replace(/^#/, '').split('/').map((p) => {
    try {
      return decodeURIComponent(p);
    } catch {
      return '';
    }
  });
  const admin = adminRouteOf(parts);
  if (admin) return admin;
  if (parts[0] === 'friends' && parts[1]) return { name: 'friends', socialType: parts[1] };
  if (parts[0] === 'send' && parts[1] && parts.length >= 3) {
    return { name: 'send', socialType: parts[1], to: parts.slice(2).join('/') };
  }
  return { name: 'accounts' };
}

function hashOf(route) {
  const e = encodeURIComponent;
  if (route.name === 'admin') return adminHashOf(route);
  if (route.name === 'friends') return `#friends/${e(route.socialType)}`;
  if (route.name === 'send') return `#send/${e(route.socialType)}/${e(route.to)}`;
  return '#accounts';
}

function showView(name, focusHeading) {
  for (const view of VIEWS) $(`view-${view}`).hidden = view !== name;
  document.body.dataset.view = name;
  if (focusHeading) document.querySelector(`#view-${name} h2`)?.focus();
}

// Opens a view as a new history entry (or in place of the current one).
function navigate(route, { replace = false } = {}) {
  const hash = hashOf(route);
  if (replace) window.history.replaceState(null, '', hash);
  else if (window.location.hash !== hash) window.history.pushState(null, '', hash);
  return render(route, true);
}

// Shows the view of `route`; signed out, the sign-in view stands in for it
// until the user is back.
async function render(route, focusHeading) {
  state.route = route;
  if (state.username === null) {
    showView('signin', focusHeading);
    return;
  }
  // Only operators are shown the operator's view (only they are served it).
  if (route.name === 'admin' && state.operator) {
    showView('admin', focusHeading);
    return adminView().open(route);
  }
  if (route.name === 'friends') return openFriends(route.socialType, focusHeading);
  if (route.name === 'send') return openSend(route.socialType, route.to, focusHeading);
  showView('accounts', focusHeading);
  return loadAccounts();
}

function networkOf(socialType) {
  return state.networks.find((n) => n.socialType === socialType) ??
    { socialType, authorizationCode: false, revocation: null, displayName: '', icon: '',
      scopes: [] };
}

function networkName(socialType) {
  return networkOf(socialType).displayName || socialType;
}

let admin = null;
function adminView() {
  admin ??= new AdminView({ navigate, failed, withProgress, sameSession });
  return admin;
}

// ---- sign in and out -----------------------------------------------------------

// Another user than the one before on this tab starts at the accounts, not
// at the place the other one left.
function signedIn(sessionInfo) {
  state.username = textOf(sessionInfo?.username);
  state.operator = sessionInfo?.operator === true;
  $('admin-link').hidden = !state.operator;
  if (session.openFor(sessionInfo)) {
    state.route = { name: 'accounts' };
    window.history.replaceState(null, '', hashOf(state.route));
  }
  $('session-user').textContent = state.username;
  $('session-box').hidden = false;
  clearNotice($('signin-status'));
}

// Takes everything of the signed-in user off the page: the views' contents,
// the forms and what was typed into them, the names and notices waiting to
// be shown. Their drafts stay in storage for when they sign in again.
function forgetUserView() {
  state.epoch += 1;
  state.username = null;
  state.operator = false;
  $('admin-link').hidden = true;
  adminView().clear();
  session.close();
  state.friendNames.clear();
  state.notices.clear();
  state.friends = { socialType: null, nextToken: '', shown: 0, done: false };
  const dialog = $('unlink-dialog');
  delete dialog.dataset.socialType;
  if (dialog.open) dialog.close();
  $('account-cards').replaceChildren();
  $('friend-list').replaceChildren();
  $('send-form').reset();
  delete $('send-form').dataset.socialType;
  $('send-to-name').replaceChildren();
  for (const id of ['accounts-status', 'friends-status', 'send-reply']) clearNotice($(id));
  $('session-box').hidden = true;
  $('session-user').textContent = '';
  $('signin-form').reset();
}

// The session is over, here or in another tab: the sign-in view stands in
// for the current one, to which the same user comes back.
function sessionEnded(message) {
  forgetUserView();
  showView('signin', false);
  showNotice($('signin-status'), 'info', { sentence: message, details: '' });
}

async function onSignIn(event) {
  event.preventDefault();
  const username = $('signin-username').value.trim();
  const password = $('signin-password').value;
  $('signin-password').value = '';
  const result = await withProgress('signin', 'Signing in', () => api.login(username, password));
  if (result.skipped) return;
  if (result.error !== undefined) {
    showNotice($('signin-status'), 'error', describe(result.error));
    return;
  }
  signedIn(result.value);
  session.announce('signed-in');
  await render(state.route, true);
}

// Signing out never waits: the page forgets the user at once, whatever
// else is under way, and then tells the host (and the other tabs).
async function onSignOut() {
  session.forgetAll();
  session.announce('signed-out');
  forgetUserView();
  navigateSignedOut();
  showNotice($('signin-status'), 'info', { sentence: 'Signing out…', details: '' });
  let told = true;
  let details = '';
  try {
    await api.logout();
  } catch (error) {
    told = error instanceof api.ApiError && error.code === NOT_LOGGED_IN;
    details = describe(error).details;
  }
  if (state.username !== null) return; // signed in again meanwhile
  showNotice($('signin-status'), 'info', {
    sentence: told ? 'You are signed out.'
      : 'You are signed out of this page. The server could not be told; your session ends by itself.',
    details: told ? '' : details,
  });
}

function navigateSignedOut() {
  window.history.replaceState(null, '', '#accounts');
  state.route = { name: 'accounts' };
  showView('signin', false);
}

// ---- accounts view ---------------------------------------------------------------

// Reads the networks, the user's accounts and their status, and draws one
// card per network. `focusOn` names a card whose notice (or title) takes
// the keyboard afterwards.
async function loadAccounts({ focusOn = null, announce = false } = {}) {
  const status = $('accounts-status');
  const current = sameSession();
  const result = await withProgress('accounts', 'Loading accounts', async () => {
    const networks = await api.networks();
    const report = await api.accounts();
    const types = networks.map((n) => n.socialType);
    const reply = await api.accountStatus(types);
    return { networks, report, entries: Array.isArray(reply?.result) ? reply.result : [] };
  });
  if (result.skipped || !current()) return;
  if (failed(result, status)) return;
  const { networks, report, entries } = result.value;
  state.networks = networks;
  const cards = networks.map((network, i) =>
    accountCard(network, i, cardModel(network.socialType, entries[i], report)));
  $('account-cards').replaceChildren(...cards);
  if (announce) {
    showNotice(status, 'ok', { sentence: `Accounts updated at ${clock(new Date())}.`, details: '' });
  } else {
    clearNotice(status);
  }
  for (const card of cards) {
    const notice = state.notices.get(card.dataset.socialType);
    if (notice === undefined) continue;
    state.notices.delete(card.dataset.socialType);
    showNotice(card.querySelector('.card-notice'), notice.kind, notice,
               focusOn === card.dataset.socialType);
  }
  if (focusOn !== null) {
    const card = cardOf(focusOn);
    const notice = card?.querySelector('.card-notice');
    if (notice && !notice.hidden) notice.focus();
    else card?.querySelector('h3')?.focus();
  }
}

function isInfo(entry) {
  return entry !== null && typeof entry === 'object' && !Array.isArray(entry) && !('error' in entry);
}

// What a card shows: the state of the network's account, from the host's
// account report (when it has one) and the account status.
function cardModel(socialType, entry, report) {
  const account = report?.accounts.find((a) => a?.social_type === socialType) ?? null;
  const unlinked = (report?.unlinked ?? []).filter((u) => u?.social_type === socialType);
  const code = isInfo(entry) ? null : entry?.error;
  // Without the host's report, the account last seen in this tab stands in
  // for it while the network does not answer.
  const seenKey = `seen:${socialType}`;
  if (isInfo(entry)) {
    session.saveDraft(seenKey, { social_id: textOf(entry.social_id), name: textOf(entry.name) });
  } else if (code === 6102) {
    session.dropDraft(seenKey);
  }
  const known = account ?? (report === null ? session.draft(seenKey) : null);
  const model = { socialType, account: known, reported: account !== null,
                  entry: isInfo(entry) ? entry : null, code, unlinked };
  if (report !== null && account === null) return { ...model, kind: 'unlinked' };
  if (account?.state === 'needs_attention' || NEEDS_ATTENTION.has(code)) {
    const reason = account?.reason ?? {};
    return { ...model, kind: 'attention',
             code: Number.isInteger(reason.code) ? reason.code : code ?? 6105,
             detail: textOf(reason.detail) };
  }
  if (isInfo(entry)) return { ...model, kind: 'linked' };
  if (report === null && code === 6102) return { ...model, kind: 'unlinked' };
  if (UNREACHABLE.has(code)) return { ...model, kind: 'unreachable' };
  return { ...model, kind: 'problem' };
}

const STATE_TEXT = {
  linked: 'Linked',
  unlinked: 'Not linked',
  attention: 'Needs attention',
  unreachable: 'Linked; network unreachable',
  problem: 'Cannot be shown',
};

function cardOf(socialType) {
  return [...document.querySelectorAll('#account-cards .card')]
    .find((c) => c.dataset.socialType === socialType) ?? null;
}

// Element ids use the card's index: a `social_type` is any text.
function accountCard(network, index, model) {
  const titleId = `card-${index}-title`;
  const name = networkName(network.socialType);
  const lastUnlinkAt = Math.max(0, ...model.unlinked.map((u) => Number(u?.at) || 0));
  const card = el('li', {
    className: `card ${model.kind}`,
    dataset: { socialType: network.socialType, state: model.kind, lastUnlinkAt: String(lastUnlinkAt) },
    'aria-labelledby': titleId,
  });
  card.append(
    el('div', { className: 'card-head' },
       networkIcon(network),
       el('div', {},
          el('h3', { id: titleId, tabindex: '-1' }, name),
          el('p', { className: `state ${model.kind}` }, STATE_TEXT[model.kind]))));
  if (model.kind === 'unlinked') {
    card.append(el('p', { className: 'invite' },
      `No ${name} account is linked yet. Link one to see your friends there and send them messages.`));
  } else if (model.kind === 'problem') {
    card.append(reasonBlock(describeCode(model.code)));
  } else {
    card.append(profile(model));
    const facts = accountFacts(network, model);
    if (facts !== null) card.append(facts);
    if (model.kind === 'attention') {
      card.append(reasonBlock(describeCode(model.code, model.detail)));
    } else if (model.kind === 'unreachable') {
      card.append(reasonBlock(describeCode(model.code)));
    }
  }
  const revocation = revocationBlock(model, name);
  if (revocation !== null) card.append(revocation);
  card.append(el('div', { className: 'card-notice notice', tabindex: '-1', role: 'status',
                          hidden: true }));
  card.append(cardActions(network, index, model, name));
  return card;
}

function newestUnlink(unlinks) {
  return [...unlinks].sort((a, b) => Number(b?.at) - Number(a?.at))[0] ?? null;
}

// A revocation the network has not done, from the host's report of recent
// unlinks: on the card at every load for as long as the host reports it.
function revocationBlock(model, name) {
  const latest = newestUnlink(model.unlinked);
  if (latest?.revocation !== 'pending' && latest?.revocation !== 'failed') return null;
  const at = Number(latest.at);
  if (state.notices.get(model.socialType)?.revocationOf === at) return null;
  return el('div', { className: 'reason revocation' },
    el('p', {}, 'Unlinked ', when(at) ?? 'recently', '. ', REVOCATION[latest.revocation](name)));
}

function reasonBlock({ sentence, details }) {
  return el('div', { className: 'reason' },
    el('p', { className: 'sentence' }, sentence),
    details ? el('p', { className: 'details' }, `Details: ${details}`) : null);
}

// The network's icon from its settings, or a badge with its first letter.
function networkIcon(network) {
  const src = safeIconUrl(network.icon);
  if (src !== null) {
    return el('img', { className: 'network-icon', src, alt: '', width: '32', height: '32',
                       referrerpolicy: 'no-referrer' });
  }
  return el('span', { className: 'network-icon badge', 'aria-hidden': 'true' },
            initialOf(network.displayName || network.socialType));
}

// A picture from the network in a round frame showing the name's first
// character, which stays visible when the picture cannot be loaded. Only a
// picture on another https origin is loaded at all.
function picture(url, name, className) {
  const frame = el('span', { className: `avatar-frame ${className}` },
                   el('span', { className: 'initial', 'aria-hidden': 'true' }, initialOf(name)));
  const src = safePictureUrl(url);
  if (src === null) return frame;
  const img = el('img', { src, alt: name ? `Picture of ${isolated(name)}` : 'Picture',
                          referrerpolicy: 'no-referrer' });
  img.addEventListener('error', () => img.classList.add('unloaded'));
  frame.append(img);
  return frame;
}

function profile(model) {
  const name = textOf(model.entry?.name) || textOf(model.account?.name);
  const socialId = textOf(model.entry?.social_id) || textOf(model.account?.social_id);
  return el('div', { className: 'profile' },
    picture(model.entry?.picture, name, 'avatar'),
    el('div', { className: 'who' },
       name ? el('div', { className: 'name' }, foreign(name))
         : el('div', { className: 'name unnamed' }, 'No name given'),
       socialId ? el('div', { className: 'social-id' }, 'Account id ', foreign(socialId)) : null));
}

function when(seconds) {
  if (!Number.isFinite(seconds) || seconds <= 0) return null;
  const date = new Date(seconds * 1000);
  return el('time', { datetime: date.toISOString() },
            date.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' }));
}

function clock(date) {
  return date.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
}

// When the account was linked, last used, and what it was granted.
function accountFacts(network, model) {
  const facts = el('dl', { className: 'facts' });
  const linkedAt = when(model.account?.linked_at);
  if (linkedAt) facts.append(el('dt', {}, 'Linked'), el('dd', {}, linkedAt));
  if (model.reported) {
    facts.append(el('dt', {}, 'Last used'),
                 el('dd', {}, when(model.account.last_used_at) ?? 'Not used yet'));
  }
  if (network.scopes.length > 0) {
    facts.append(el('dt', {}, 'Allowed'),
                 el('dd', {}, el('ul', { className: 'scopes' },
                                 ...network.scopes.map((s) => el('li', {}, s)))));
  }
  return facts.childElementCount > 0 ? facts : null;
}

function cardActions(network, index, model, name) {
  const { socialType } = network;
  const row = el('div', { className: 'row actions' });
  const unlink = () => el('button', {
    type: 'button', className: 'unlink-button secondary danger-text',
    onClick: () => confirmUnlink(socialType, textOf(model.entry?.name) || textOf(model.account?.name)),
  }, 'Unlink', hidden(` the ${name} account`));
  if (model.kind === 'linked') {
    row.append(
      el('button', { type: 'button', className: 'friends-button',
                     onClick: () => navigate({ name: 'friends', socialType }) },
         'Friends', hidden(` on ${name}`)),
      unlink());
    return row;
  }
  if (model.kind === 'unreachable' || model.kind === 'problem') {
    row.append(el('button', { type: 'button', className: 'retry-button',
                              onClick: () => retry(socialType) },
                  'Try again', hidden(` to reach ${name}`)));
    if (model.kind === 'unreachable') row.append(unlink());
    return row;
  }
  // Not linked, or a link to mend: the way in is the same.
  const verb = model.kind === 'attention' ? 'Reconnect' : 'Link';
  const wrapper = el('div', { className: 'link-area' }, row);
  if (network.authorizationCode) {
    // The network asks the user itself and sends the browser back here.
    row.append(el('a', { href: api.linkStartUrl(socialType), className: 'button link-button-open' },
                  verb, hidden(` your ${name} account at ${name}`)));
  } else {
    const form = linkForm(network, index, model, name, () => {
      form.hidden = true;
      row.hidden = false;
      row.querySelector('.link-button-open').focus();
    });
    row.append(el('button', {
      type: 'button', className: 'link-button-open', 'aria-expanded': 'false',
      'aria-controls': form.id,
      onClick: () => {
        form.hidden = false;
        row.hidden = true;
        form.querySelector('input').focus();
      },
    }, verb, hidden(` a ${name} account`)));
    wrapper.append(form);
    if (session.draft(`link:${socialType}`) !== null || session.secret(`link:${socialType}`)) {
      form.hidden = false;
      row.hidden = true;
    }
  }
  if (model.kind === 'attention') row.append(unlink());
  return wrapper;
}

// The sandbox way of linking: the account's id and an access token. The id
// is kept as the user's draft, which comes back when they sign in again;
// the token stays in memory only, until the session ends.
function linkForm(network, index, model, name, close) {
  const { socialType } = network;
  const prefix = `card-${index}-link`;
  const key = `link:${socialType}`;
  const kept = session.draft(key);
  const form = el('form', { id: `${prefix}-form`, className: 'stack link-form', method: 'post',
                            hidden: true },
    el('label', { for: `${prefix}-id` }, 'Account id on the network'),
    el('input', { id: `${prefix}-id`, name: 'social_id', required: true, autocomplete: 'off' }),
    el('label', { for: `${prefix}-token` }, 'Access token'),
    el('input', { id: `${prefix}-token`, name: 'access_token', type: 'password', required: true,
                  autocomplete: 'off' }),
    el('div', { className: 'row' },
       el('button', { type: 'submit' }, 'Link account'),
       el('button', { type: 'button', className: 'secondary cancel-link', onClick: () => {
         session.dropDraft(key);
         form.reset();
         close();
       } }, 'Cancel')));
  form.elements.social_id.value = textOf(kept?.social_id) ||
    (model.kind === 'attention' ? textOf(model.account?.social_id) : '');
  form.elements.access_token.value = session.secret(key);
  form.addEventListener('input', () => {
    session.saveDraft(key, { social_id: form.elements.social_id.value });
    session.keepSecret(key, form.elements.access_token.value);
  });
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const socialId = form.elements.social_id.value.trim();
    const accessToken = form.elements.access_token.value;
    const notice = cardOf(socialType)?.querySelector('.card-notice');
    const current = sameSession();
    const result = await withProgress(`link:${socialType}`, `Linking the ${name} account`,
                                      () => api.linkAccount(socialType, socialId, accessToken));
    if (result.skipped || !current()) return;
    if (result.error instanceof api.ApiError && result.error.code === 7001) {
      showNotice(notice, 'error', {
        sentence: `${name} did not accept this account id and access token. Check both and try again.`,
        details: describe(result.error).details,
      });
      return;
    }
    if (failed(result, notice)) return;
    session.dropDraft(key);
    state.notices.set(socialType, { kind: 'ok', sentence: `The ${name} account is linked.`,
                                    details: '' });
    await loadAccounts({ focusOn: socialType });
  });
  return form;
}

async function retry(socialType) {
  const name = networkName(socialType);
  await loadAccounts();
  const card = cardOf(socialType);
  if (card === null) return;
  const answers = card.dataset.state === 'linked';
  showNotice(card.querySelector('.card-notice'), answers ? 'ok' : 'error', {
    sentence: answers ? `${name} answers again.` : `${name} still cannot be reached. Try again later.`,
    details: '',
  });
}

// What an unlink does at the network, by whether the host says it can be
// asked to revoke the access (null: the host does not say).
function unlinkOutcome(name, revocation) {
  if (revocation === true) return `This server forgets its access and asks ${name} to revoke it.`;
  if (revocation === false) {
    return `This server forgets its access. ${name} cannot be asked to revoke it from here: remove this app in your ${name} settings if you want it gone there too.`;
  }
  return `This server forgets its access and asks ${name} to revoke it where ${name} offers that.`;
}

function confirmUnlink(socialType, accountName) {
  const dialog = $('unlink-dialog');
  const name = networkName(socialType);
  const outcome = unlinkOutcome(name, networkOf(socialType).revocation);
  $('unlink-text').replaceChildren(...(accountName
    ? [`Unlink the ${name} account of `, foreign(accountName), `? ${outcome}`]
    : [`Unlink the ${name} account? ${outcome}`]));
  dialog.returnValue = '';
  dialog.dataset.socialType = socialType;
  dialog.showModal();
}

// What the network did with the grant when the account was unlinked.
const REVOCATION = {
  revoked: (name) => `${name} confirmed that it revoked the access.`,
  pending: (name) => `${name} has not yet confirmed that it revoked the access; this server keeps asking.`,
  failed: (name) => `${name} could not be asked to revoke the access. Remove this app in your ${name} settings.`,
  not_supported: (name) => `${name} offers no way to revoke the access from here. Remove this app in your ${name} settings if you want it gone there too.`,
};

async function onUnlinkDialogClosed() {
  const dialog = $('unlink-dialog');
  const socialType = dialog.dataset.socialType;
  delete dialog.dataset.socialType;
  if (!socialType) return;
  if (dialog.returnValue !== 'unlink') {
    cardOf(socialType)?.querySelector('.unlink-button')?.focus();
    return;
  }
  const name = networkName(socialType);
  // Unlinks the host reported before this one, by their time on the host's
  // clock: the new one is later.
  const since = Number(cardOf(socialType)?.dataset.lastUnlinkAt ?? 0);
  const current = sameSession();
  const result = await withProgress(`unlink:${socialType}`, `Unlinking the ${name} account`,
                                    () => api.unlinkAccount(socialType));
  if (result.skipped || !current()) return;
  const notice = cardOf(socialType)?.querySelector('.card-notice');
  if (result.error !== undefined) {
    if (notice) failed(result, notice);
    return;
  }
  let latest;
  try {
    const report = await api.accounts();
    latest = newestUnlink((report?.unlinked ?? [])
      .filter((u) => u?.social_type === socialType && Number(u?.at) > since));
  } catch {
    // The unlink stands; only the network's answer is unknown.
  }
  if (!current()) return;
  const revocation = REVOCATION[latest?.revocation]?.(name) ?? null;
  state.notices.set(socialType, {
    kind: 'ok',
    sentence: `The ${name} account is unlinked. ${revocation ?? 'Its access was deleted from this server.'}`,
    details: '',
    // The card need not say it again below.
    revocationOf: revocation === null ? null : Number(latest.at),
  });
  await loadAccounts({ focusOn: socialType });
}

// ---- friends view ------------------------------------------------------------------

async function openFriends(socialType, focusHeading) {
  if (state.networks.length === 0) {
    const listed = await withProgress('networks', 'Loading', () => api.networks());
    if (listed.value) state.networks = listed.value;
  }
  const name = networkName(socialType);
  state.friends = { socialType, nextToken: '', shown: 0, done: false };
  $('friends-title').textContent = `Friends on ${name}`;
  $('friend-list').replaceChildren();
  $('friends-end').hidden = true;
  $('friends-more').hidden = true;
  clearNotice($('friends-status'));
  showView('friends', focusHeading);
  await loadFriendPage();
}

async function loadFriendPage() {
  const { socialType, nextToken } = state.friends;
  const current = sameSession();
  const result = await withProgress('friends', 'Loading friends',
                                    () => api.friendPage(socialType, nextToken));
  if (result.skipped || !current() || state.friends.socialType !== socialType) return;
  if (failed(result, $('friends-status'))) return;
  const page = result.value;
  const friends = Array.isArray(page?.friends) ? page.friends : [];
  const items = friends.map((friend) => friendItem(socialType, friend));
  $('friend-list').append(...items);
  state.friends.shown += items.length;
  state.friends.nextToken = textOf(page?.next_token);
  state.friends.done = state.friends.nextToken === '';
  $('friends-more').hidden = state.friends.done;
  const end = $('friends-end');
  end.hidden = !state.friends.done;
  end.textContent = state.friends.shown === 0
    ? `You have no friends on ${networkName(socialType)} yet.`
    : `All ${state.friends.shown} friends shown.`;
  // After "More friends", the keyboard goes where the new entries start.
  if (nextToken !== '') {
    if (items.length > 0) items[0].querySelector('button')?.focus();
    else end.focus();
  }
}

function friendItem(socialType, friend) {
  const name = textOf(friend?.name);
  const socialId = textOf(friend?.social_id);
  const label = name || socialId || 'No name given';
  state.friendNames.set(`${socialType}\n${socialId}`, label);
  return el('li', { dataset: { socialId } },
    picture(friend?.picture, name, 'avatar-small'),
    el('span', { className: name ? 'friend-name' : 'friend-name unnamed' }, foreign(label)),
    socialId ? el('button', { type: 'button', className: 'secondary send-button',
                              onClick: () => navigate({ name: 'send', socialType, to: socialId }) },
                  'Send message', hidden(` to ${isolated(label)}`)) : null);
}

// ---- send view ------------------------------------------------------------------------

function sendDraftKey(socialType) {
  return `send:${socialType}`;
}

function openSend(socialType, to, focusHeading) {
  const form = $('send-form');
  form.dataset.socialType = socialType;
  $('send-title').textContent = `Send a message on ${networkName(socialType)}`;
  const kept = session.draft(sendDraftKey(socialType));
  const keptHere = kept !== null && kept.to === to;
  $('send-to').value = keptHere ? textOf(kept.typed_to) || to : to;
  $('send-message').value = keptHere ? textOf(kept.message) : '';
  $('send-links').value = keptHere ? textOf(kept.links) : '';
  describeAddressee();
  clearNotice($('send-reply'));
  showView('send', focusHeading);
}

function describeAddressee() {
  const socialType = $('send-form').dataset.socialType;
  const to = $('send-to').value.trim();
  const label = state.friendNames.get(`${socialType}\n${to}`);
  if (label && label !== to) $('send-to-name').replaceChildren('To ', foreign(label), '.');
  else $('send-to-name').replaceChildren();
}

function keepSendDraft() {
  const socialType = $('send-form').dataset.socialType;
  if (!socialType || state.route.name !== 'send') return;
  session.saveDraft(sendDraftKey(socialType), {
    to: state.route.to,
    typed_to: $('send-to').value,
    message: $('send-message').value,
    links: $('send-links').value,
  });
}

// What a network's answer to a message it refused says, in words.
const SEND_REFUSALS = new Map([
  [400, 'did not accept the message as it was written'],
  [401, 'no longer accepts this link; reconnect the account'],
  [403, 'does not allow this message'],
  [404, 'does not know this addressee'],
  [413, 'finds the message too long'],
  [429, 'has had too many requests; try again later'],
]);

// The refusal of a send as the network gave it, or null when the host
// names no network answer.
function refusalSentence(name, network) {
  if (network === null || network === undefined) return null;
  const words = SEND_REFUSALS.get(network.status) ??
    (network.status >= 500 ? 'had a problem; try again later' : 'refused the message');
  const reason = network.reason ? ` Its reason: ${network.reason}.` : '';
  return `${name} ${words}.${reason}`;
}

async function onSend(event) {
  event.preventDefault();
  const form = $('send-form');
  const socialType = form.dataset.socialType;
  const to = $('send-to').value.trim();
  const reply = $('send-reply');
  const current = sameSession();
  const result = await withProgress('send', 'Sending the message', () =>
    api.sendMessage(socialType, to, $('send-message').value, $('send-links').value));
  if (result.skipped || !current()) return;
  if (result.error !== undefined) {
    if (result.error instanceof api.ApiError && result.error.code === NOT_LOGGED_IN) {
      failed(result, reply);
      return;
    }
    const { sentence, details } = describe(result.error);
    const refusal = refusalSentence(networkName(socialType), result.error.network);
    showNotice(reply, 'error', { sentence: `Not sent. ${refusal ?? sentence}`, details });
    return;
  }
  const label = state.friendNames.get(`${socialType}\n${to}`) ?? to;
  $('send-message').value = '';
  $('send-links').value = '';
  session.dropDraft(sendDraftKey(socialType));
  showNotice(reply, 'ok', { sentence: ['Message sent to ', foreign(label), '.'], details: '' });
}

// ---- the outcome of a link at the network -----------------------------------------------

// What the host's link callback reported, by its failure reason.
const LINK_FAILURES = {
  state: 'The link request expired or was already used. Start the link again.',
  session: 'The link was finished in another browser or session than it was started in. Start it again here.',
  issuer: 'The answer did not come from the network the link was started with, so nothing was linked.',
  denied: 'Access was not granted at the network, so nothing was linked.',
  exchange: 'The network did not confirm the access it granted. Try the link again.',
  account: 'The network did not say which account it is. Try the link again.',
  rejected: 'The network did not accept the access it granted. Try the link again.',
  store: 'The account could not be saved on this server. Try again later.',
};

// The outcome of a link through the network's consent page comes back as
// this page's query. It becomes a notice on that network's card, and the
// address is cleaned, so a reload does not show it again.
function takeLinkOutcome() {
  const query = new URLSearchParams(window.location.search);
  if (!query.has('linked') && !query.has('link_error')) return;
  const socialType = textOf(query.get('social_type') ?? query.get('linked'));
  window.history.replaceState(null, '', `${window.location.pathname}#accounts`);
  if (!socialType) return;
  if (query.has('linked')) {
    state.notices.set(socialType, { kind: 'ok', sentence: 'The account is linked.', details: '' });
  } else {
    const reason = textOf(query.get('link_error'));
    const code = Number(query.get('code'));
    const detail = [`reason ${reason || 'unknown'}`];
    if (Number.isInteger(code) && code > 0) detail.push(`error ${code}`);
    state.notices.set(socialType, {
      kind: 'error',
      sentence: `Not linked. ${LINK_FAILURES[reason] ?? 'The link did not finish. Try it again.'}`,
      details: detail.join(', '),
    });
  }
  state.linkOutcomeFor = socialType;
}

// ---- start ------------------------------------------------------------------------------

function wire() {
  $('signin-form').addEventListener('submit', onSignIn);
  $('sign-out').addEventListener('click', onSignOut);
  $('admin-link').addEventListener('click', (event) => {
    event.preventDefault();
    navigate({ name: 'admin', screen: 'summary', user: '' });
  });
  $('accounts-refresh').addEventListener('click', () => loadAccounts({ announce: true }));
  $('unlink-dialog').addEventListener('close', onUnlinkDialogClosed);
  $('friends-back').addEventListener('click', () => navigate({ name: 'accounts' }));
  $('friends-more').addEventListener('click', () => loadFriendPage());
  $('send-form').addEventListener('submit', onSend);
  $('send-form').addEventListener('input', keepSendDraft);
  $('send-to').addEventListener('input', describeAddressee);
  $('send-back').addEventListener('click', () =>
    navigate({ name: 'friends', socialType: $('send-form').dataset.socialType }));
  window.addEventListener('popstate', () => render(routeOf(window.location.hash), true));
  session.listen({
    onSignedOut: () => {
      if (state.username === null) return;
      sessionEnded('You signed out in another tab. Sign in again to go on where you were; what you typed is kept, but not an access token.');
    },
    onSignedIn: () => {
      if (state.username === null) resume(false);
    },
  });
}

// Picks up a live session (after a start, or a sign-in in another tab) and
// shows the view of the address.
async function resume(atStart) {
  const result = await withProgress('session', 'Checking the session', () => api.currentSession());
  if (result.skipped) return;
  if (result.error !== undefined) {
    const ended = result.error instanceof api.ApiError && result.error.code === NOT_LOGGED_IN;
    state.username = null;
    showView('signin', false);
    if (!ended) showNotice($('signin-status'), 'error', describe(result.error), false);
    return;
  }
  signedIn(result.value);
  const focusOn = state.linkOutcomeFor;
  state.linkOutcomeFor = null;
  if (state.route.name === 'accounts' && focusOn) {
    showView('accounts', false);
    await loadAccounts({ focusOn });
    return;
  }
  await render(state.route, !atStart);
}

async function start() {
  wire();
  takeLinkOutcome();
  state.route = routeOf(window.location.hash);
  window.history.replaceState(null, '', `${window.location.pathname}${hashOf(state.route)}`);
  await resume(true);
  document.body.dataset.ready = 'true';
}

start();
