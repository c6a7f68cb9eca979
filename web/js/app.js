// The page: sign in, the accounts view (one card per network), the friends
// of one network page by page, and the send form. Views are sections of
// index.html shown one at a time; this module fills them and wires them up.

import * as api from './api.js';
import { describeCode, describeError } from './errors.js';
import { el, safeImageUrl, textOf } from './dom.js';

const NOT_LOGGED_IN = 8005;

const $ = (id) => document.getElementById(id);

const state = {
  username: null,
  networks: [],
  // The friends view: which network, the token of the next page ('' before
  // the first page), how many friends are shown, whether the last page came.
  friends: { socialType: null, nextToken: '', shown: 0, done: false },
};

// ---- progress and errors -------------------------------------------------

let busyCalls = 0;

// Runs `work` with the progress line showing `label` and every button of
// the page disabled, so that a slow call is visible and cannot be sent twice.
async function withProgress(label, work) {
  busyCalls += 1;
  const progress = $('progress');
  progress.textContent = `${label}…`;
  progress.classList.add('busy');
  $('main').setAttribute('aria-busy', 'true');
  setButtonsDisabled(true);
  try {
    return await work();
  } finally {
    busyCalls -= 1;
    if (busyCalls === 0) {
      progress.textContent = '';
      progress.classList.remove('busy');
      $('main').setAttribute('aria-busy', 'false');
      setButtonsDisabled(false);
    }
  }
}

function setButtonsDisabled(disabled) {
  for (const button of document.querySelectorAll('main button, header button')) {
    button.disabled = disabled;
  }
}

function showError(error) {
  $('error-text').textContent = describeError(error);
  $('error-box').hidden = false;
}

function clearError() {
  $('error-box').hidden = true;
  $('error-text').textContent = '';
}

// Shows a failed call. An ended session sends the user back to sign in.
function reportFailure(error) {
  showError(error);
  if (error instanceof api.ApiError && error.code === NOT_LOGGED_IN && state.username !== null) {
    signedOut();
  }
}

// Runs a user action: clears the last error, shows progress, reports a
// failure. Resolves to the action's result, or undefined when it failed.
async function act(label, work) {
  clearError();
  try {
    return await withProgress(label, work);
  } catch (error) {
    reportFailure(error);
    return undefined;
  }
}

// ---- views -----------------------------------------------------------------

const VIEWS = ['signin', 'accounts', 'friends', 'send'];

function showView(name) {
  for (const view of VIEWS) $(`view-${view}`).hidden = view !== name;
  document.body.dataset.view = name;
  const heading = document.querySelector(`#view-${name} h2`);
  if (heading) heading.focus();
}

// ---- sign in and out -----------------------------------------------------------

function signedIn(session) {
  state.username = textOf(session?.username);
  $('session-user').textContent = state.username;
  $('session-box').hidden = false;
  showView('accounts');
  return loadAccounts();
}

function signedOut() {
  state.username = null;
  state.networks = [];
  state.friends = { socialType: null, nextToken: '', shown: 0, done: false };
  $('session-box').hidden = true;
  $('session-user').textContent = '';
  $('account-cards').replaceChildren();
  $('friend-list').replaceChildren();
  $('send-form').reset();
  $('send-reply').hidden = true;
  $('signin-form').reset();
  showView('signin');
}

async function onSignIn(event) {
  event.preventDefault();
  const username = $('signin-username').value.trim();
  const password = $('signin-password').value;
  $('signin-password').value = '';
  const session = await act('Signing in', () => api.login(username, password));
  if (session !== undefined) await signedIn(session);
}

async function onSignOut() {
  const done = await act('Signing out', () => api.logout());
  // The page forgets the user even when the host could not be told.
  signedOut();
  if (done !== undefined) $('progress').textContent = 'Signed out.';
}

// ---- accounts view ---------------------------------------------------------------

async function loadAccounts() {
  const loaded = await act('Loading accounts', async () => {
    const networks = await api.networks();
    const status = await api.accountStatus(networks);
    return { networks, result: Array.isArray(status?.result) ? status.result : [] };
  });
  if (loaded === undefined) return;
  state.networks = loaded.networks;
  const cards = loaded.networks.map((socialType, i) => accountCard(socialType, i, loaded.result[i]));
  $('account-cards').replaceChildren(...cards);
}

// A status entry is linked when it is an object without an `error` member.
function isLinked(entry) {
  return entry !== null && typeof entry === 'object' && !Array.isArray(entry) && !('error' in entry);
}

// Element ids use the card's index: a `social_type` is any text.
function accountCard(socialType, index, entry) {
  const titleId = `card-${index}-title`;
  const card = el('li', {
    className: 'card',
    dataset: { socialType, state: isLinked(entry) ? 'linked' : 'unlinked' },
    'aria-labelledby': titleId,
  });
  card.append(el('h3', { id: titleId }, socialType));
  if (isLinked(entry)) {
    fillLinkedCard(card, socialType, entry);
  } else {
    fillUnlinkedCard(card, socialType, index, entry);
  }
  return card;
}

// A picture from the network in a round frame showing the name's first
// letter, which stays visible when the picture cannot be loaded.
function picture(url, name, className) {
  const frame = el('span', { className: `avatar-frame ${className}` },
                   el('span', { className: 'initial', 'aria-hidden': 'true' },
                      (name || '?').slice(0, 1).toUpperCase()));
  const src = safeImageUrl(url);
  if (src === null) return frame;
  const img = el('img', { src, alt: name ? `Picture of ${name}` : 'Picture',
                          referrerpolicy: 'no-referrer' });
  img.addEventListener('error', () => img.classList.add('unloaded'));
  frame.append(img);
  return frame;
}

function fillLinkedCard(card, socialType, info) {
  const name = textOf(info.name);
  const socialId = textOf(info.social_id);
  card.append(
    el('p', { className: 'state linked' }, 'Linked'),
    el('div', { className: 'profile' },
       picture(info.picture, name, 'avatar'),
       el('div', {},
          el('div', { className: 'name' }, name || '(no name)'),
          socialId ? el('div', { className: 'social-id' }, `id ${socialId}`) : null)),
    el('div', { className: 'row' },
       el('button', { type: 'button', className: 'friends-button',
                      'aria-label': `Friends on ${socialType}`,
                      onClick: () => openFriends(socialType) }, 'Friends'),
       el('button', { type: 'button', className: 'unlink-button danger',
                      'aria-label': `Unlink the ${socialType} account`,
                      onClick: () => confirmUnlink(socialType, name) }, 'Unlink')));
}

function fillUnlinkedCard(card, socialType, index, entry) {
  const code = entry !== null && typeof entry === 'object' ? entry.error : undefined;
  card.append(
    el('p', { className: 'state unlinked' }, 'Not linked'),
    el('p', { className: 'card-error' }, describeCode(code)));
  if (api.authorizationCodeNetworks.has(socialType)) {
    // The network asks the user itself and sends the browser back here.
    card.append(el('div', { className: 'row' },
      el('a', { href: api.linkStartUrl(socialType), className: 'button link-button-open',
                'aria-label': `Link a ${socialType} account at ${socialType}` }, 'Link')));
    return;
  }
  const form = linkForm(socialType, index);
  const linkButton = el('button', {
    type: 'button', className: 'link-button-open', 'aria-expanded': 'false',
    'aria-controls': form.id, 'aria-label': `Link a ${socialType} account`,
  }, 'Link');
  linkButton.addEventListener('click', () => {
    const opening = form.hidden;
    form.hidden = !opening;
    linkButton.setAttribute('aria-expanded', String(opening));
    linkButton.textContent = opening ? 'Cancel' : 'Link';
    if (opening) form.querySelector('input').focus();
  });
  card.append(el('div', { className: 'row' }, linkButton), form);
}

// The sandbox way of linking: the account's id and an access token.
function linkForm(socialType, index) {
  const prefix = `card-${index}-link`;
  const form = el('form', { id: `${prefix}-form`, className: 'stack link-form', hidden: '' },
    el('label', { for: `${prefix}-id` }, 'Account id on the network'),
    el('input', { id: `${prefix}-id`, name: 'social_id', required: '', autocomplete: 'off' }),
    el('label', { for: `${prefix}-token` }, 'Access token'),
    el('input', { id: `${prefix}-token`, name: 'access_token', type: 'password', required: '',
                  autocomplete: 'off' }),
    el('button', { type: 'submit' }, 'Link account'));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const socialId = form.elements.social_id.value.trim();
    const accessToken = form.elements.access_token.value;
    form.elements.access_token.value = '';
    const saved = await act(`Linking the ${socialType} account`,
                            () => api.linkAccount(socialType, socialId, accessToken));
    if (saved === undefined) return;
    await loadAccounts();
    focusCard(socialType);
  });
  return form;
}

function focusCard(socialType) {
  const card = [...document.querySelectorAll('#account-cards .card')]
    .find((c) => c.dataset.socialType === socialType);
  const title = card?.querySelector('h3');
  if (title) {
    title.setAttribute('tabindex', '-1');
    title.focus();
  }
}

function confirmUnlink(socialType, name) {
  const dialog = $('unlink-dialog');
  $('unlink-text').textContent = name
    ? `Unlink the ${socialType} account of ${name}? Its token is deleted from this server.`
    : `Unlink the ${socialType} account? Its token is deleted from this server.`;
  dialog.returnValue = '';
  dialog.dataset.socialType = socialType;
  dialog.showModal();
}

async function onUnlinkDialogClosed() {
  const dialog = $('unlink-dialog');
  const socialType = dialog.dataset.socialType;
  delete dialog.dataset.socialType;
  if (dialog.returnValue !== 'unlink' || !socialType) {
    focusCard(socialType);
    return;
  }
  const deleted = await act(`Unlinking the ${socialType} account`,
                            () => api.unlinkAccount(socialType));
  if (deleted === undefined) return;
  await loadAccounts();
  focusCard(socialType);
}

// ---- friends view ------------------------------------------------------------------

async function openFriends(socialType) {
  state.friends = { socialType, nextToken: '', shown: 0, done: false };
  $('friends-title').textContent = `Friends on ${socialType}`;
  $('friend-list').replaceChildren();
  $('friends-end').hidden = true;
  $('friends-more').hidden = true;
  showView('friends');
  await loadFriendPage();
}

async function loadFriendPage() {
  const { socialType, nextToken } = state.friends;
  const page = await act('Loading friends', () => api.friendPage(socialType, nextToken));
  if (page === undefined || state.friends.socialType !== socialType) return;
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
    ? 'No friends on this network.'
    : `All ${state.friends.shown} friends shown.`;
  // Keep the keyboard where the new entries start.
  if (nextToken !== '' && items.length > 0) items[0].querySelector('button')?.focus();
}

function friendItem(socialType, friend) {
  const name = textOf(friend?.name);
  const socialId = textOf(friend?.social_id);
  const label = name || socialId || '(unnamed)';
  return el('li', { dataset: { socialId } },
    friend?.picture !== undefined ? picture(friend.picture, name, 'avatar-small') : null,
    el('span', { className: 'friend-name' }, label),
    el('button', { type: 'button', className: 'secondary send-button',
                   'aria-label': `Send a message to ${label}`,
                   onClick: () => openSend(socialType, socialId, label) }, 'Send message'));
}

// ---- send view ------------------------------------------------------------------------

function openSend(socialType, to, label) {
  const form = $('send-form');
  form.reset();
  form.dataset.socialType = socialType;
  $('send-title').textContent = `Send a message on ${socialType}`;
  $('send-to-name').textContent = label && label !== to ? `Chosen friend: ${label}` : '';
  $('send-to').value = to;
  $('send-reply').hidden = true;
  showView('send');
}

async function onSend(event) {
  event.preventDefault();
  const form = $('send-form');
  const socialType = form.dataset.socialType;
  const reply = $('send-reply');
  reply.hidden = true;
  let failure = null;
  const sent = await withProgress('Sending the message', () =>
    api.sendMessage(socialType, $('send-to').value, $('send-message').value,
                    $('send-links').value)).catch((error) => {
    failure = error;
    return undefined;
  });
  if (failure !== null) {
    reply.className = 'reply failed';
    reply.textContent = `Not sent. ${describeError(failure)}`;
    reply.hidden = false;
    if (failure instanceof api.ApiError && failure.code === NOT_LOGGED_IN) reportFailure(failure);
    return;
  }
  reply.className = 'reply ok';
  reply.textContent = `Sent: ${textOf(sent) || 'done'}`;
  reply.hidden = false;
}

// ---- start ------------------------------------------------------------------------------

function wire() {
  $('signin-form').addEventListener('submit', onSignIn);
  $('sign-out').addEventListener('click', onSignOut);
  $('error-dismiss').addEventListener('click', clearError);
  $('accounts-refresh').addEventListener('click', () => loadAccounts());
  $('unlink-dialog').addEventListener('close', onUnlinkDialogClosed);
  $('friends-back').addEventListener('click', () => {
    showView('accounts');
    focusCard(state.friends.socialType);
  });
  $('friends-more').addEventListener('click', () => loadFriendPage());
  $('send-form').addEventListener('submit', onSend);
  $('send-back').addEventListener('click', () => showView('friends'));
}

// What the host's link callback reported, by its failure reason.
const LINK_FAILURES = {
  state: 'The link request expired or was already used. Start again.',
  session: 'The link was finished in another browser or session than it was started in.',
  denied: 'The network did not grant access.',
  exchange: 'The network did not accept the authorization.',
  account: 'The network did not tell which account it is.',
  rejected: 'The network did not accept the token.',
  store: 'The token could not be stored.',
};

// The outcome of a link by the authorization-code flow, which comes back as
// the query of this page; shown once, then taken off the address.
function showLinkOutcome() {
  const query = new URLSearchParams(window.location.search);
  if (!query.has('linked') && !query.has('link_error')) return;
  window.history.replaceState(null, '', window.location.pathname);
  const socialType = textOf(query.get('social_type') ?? query.get('linked'));
  if (query.has('linked')) {
    $('progress').textContent = `The ${socialType} account is linked.`;
    return;
  }
  const reason = LINK_FAILURES[query.get('link_error')] ?? 'The link failed.';
  const code = Number(query.get('code'));
  const detail = Number.isInteger(code) && code > 0 ? ` ${describeCode(code)}` : '';
  $('error-text').textContent = `Linking the ${socialType} account failed: ${reason}${detail}`;
  $('error-box').hidden = false;
}

async function start() {
  wire();
  showLinkOutcome();
  let session;
  try {
    session = await withProgress('Checking the session', () => api.currentSession());
  } catch (error) {
    if (!(error instanceof api.ApiError) || error.code !== NOT_LOGGED_IN) showError(error);
    signedOut();
    document.body.dataset.ready = 'true';
    return;
  }
  await signedIn(session);
  document.body.dataset.ready = 'true';
}

start();
