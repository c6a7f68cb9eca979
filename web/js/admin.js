// The operator's view, shown only to operators: the summary as one table of
// networks, whose counts open their lists; the lists (accounts needing
// attention, unlinks whose revocation has not landed) page by page with a
// search by user; a user's accounts with an unlink behind a confirmation;
// and each network's renewals per hour over the last day as a small plot
// with its figures as a table. Every screen is a history entry:
// #admin, #admin/attention[/USER], #admin/revocations[/USER], #admin/user/USER.

import * as api from './api.js';
import { el, foreign, textOf } from './dom.js';

const SVG = 'http://www.w3.org/2000/svg';
const $ = (id) => document.getElementById(id);

// The route of an address's parts after "admin", or null.
export function routeOf(parts) {
  if (parts[0] !== 'admin') return null;
  if (parts[1] === 'attention' || parts[1] === 'revocations') {
    return { name: 'admin', screen: parts[1], user: parts[2] ?? '' };
  }
  if (parts[1] === 'user' && parts[2]) return { name: 'admin', screen: 'user', user: parts[2] };
  return { name: 'admin', screen: 'summary', user: '' };
}

export function hashOf(route) {
  const e = encodeURIComponent;
  if (route.screen === 'user') return `#admin/user/${e(route.user)}`;
  if (route.screen === 'attention' || route.screen === 'revocations') {
    return `#admin/${route.screen}${route.user ? `/${e(route.user)}` : ''}`;
  }
  return '#admin';
}

const TITLES = {
  summary: 'Operator view',
  attention: 'Accounts needing attention',
  revocations: 'Revocations pending or failed',
  user: 'A user’s accounts',
};

function time(seconds) {
  if (!Number.isFinite(seconds) || seconds <= 0) return '—';
  return new Date(seconds * 1000).toISOString().replace('T', ' ').replace(/:\d\d\.\d+Z$/, ' UTC');
}

function number(value) {
  return Number.isFinite(value) ? String(value) : '0';
}

// A link to another screen of the view, as a history entry.
function screenLink(text, route, navigate, label) {
  return el('a', {
    href: hashOf(route),
    'aria-label': label,
    onClick: (event) => {
      event.preventDefault();
      navigate(route);
    },
  }, text);
}

// A table in a region that scrolls sideways on a narrow screen, reachable by
// keyboard.
function tableRegion(label, head, rows) {
  const table = el('table', { className: 'admin-table' },
    el('thead', {}, el('tr', {}, ...head.map((h) => el('th', { scope: 'col' }, h)))),
    el('tbody', {}, ...rows));
  return el('div', { className: 'table-scroll', role: 'region', 'aria-label': label, tabindex: '0' },
    table);
}

// Renewals per hour: one bar per hour, successes below, failures above,
// drawn with DOM calls; the same figures follow as a table.
function refreshPlot(network, name) {
  const hours = Array.isArray(network?.refreshes?.hours) ? network.refreshes.hours : [];
  const ok = hours.reduce((n, h) => n + (Number(h?.ok) || 0), 0);
  const failed = hours.reduce((n, h) => n + (Number(h?.failed) || 0), 0);
  const top = Math.max(1, ...hours.map((h) => (Number(h?.ok) || 0) + (Number(h?.failed) || 0)));
  const width = 240;
  const height = 60;
  const step = width / Math.max(1, hours.length);
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', `0 0 ${width} ${height}`);
  svg.setAttribute('class', 'refresh-plot');
  svg.setAttribute('role', 'img');
  svg.setAttribute('aria-label',
    `Renewals at ${name} per hour over the last day: ${ok} succeeded, ${failed} failed`);
  const axis = document.createElementNS(SVG, 'line');
  for (const [k, v] of [['x1', 0], ['y1', height - 0.5], ['x2', width], ['y2', height - 0.5]]) {
    axis.setAttribute(k, String(v));
  }
  axis.setAttribute('class', 'axis');
  svg.append(axis);
  hours.forEach((hour, i) => {
    const okHeight = ((Number(hour?.ok) || 0) / top) * (height - 2);
    const failedHeight = ((Number(hour?.failed) || 0) / top) * (height - 2);
    for (const [cls, y, h] of [['ok', height - 1 - okHeight, okHeight],
      ['failed', height - 1 - okHeight - failedHeight, failedHeight]]) {
      if (h <= 0) continue;
      const bar = document.createElementNS(SVG, 'rect');
      bar.setAttribute('x', String(i * step + 1));
      bar.setAttribute('y', String(y));
      bar.setAttribute('width', String(Math.max(1, step - 2)));
      bar.setAttribute('height', String(h));
      bar.setAttribute('class', cls);
      svg.append(bar);
    }
  });
  const figures = el('details', { className: 'plot-figures' },
    el('summary', {}, 'Hourly figures'),
    tableRegion(`Renewals at ${name} per hour`, ['Hour', 'Succeeded', 'Failed'],
      hours.map((h) => el('tr', {}, el('td', {}, time(Number(h?.hour))),
        el('td', {}, number(Number(h?.ok))), el('td', {}, number(Number(h?.failed)))))));
  return el('figure', { className: 'plot' },
    el('figcaption', {}, 'Renewals per hour, last day: ', foreign(name)), svg, figures);
}

export class AdminView {
  // `navigate(route)` opens a route as a history entry; `failed(result,
  // box)` reports a failed call; `withProgress` runs a call with the
  // progress line; `sameSession()` tells a stale answer.
  constructor({ navigate, failed, withProgress, sameSession }) {
    this.navigate = navigate;
    this.failed = failed;
    this.withProgress = withProgress;
    this.sameSession = sameSession;
    this.next = '';
    this.route = null;
    $('admin-search').addEventListener('submit', (event) => this.onSearch(event));
    $('admin-more').addEventListener('click', () => this.more());
    $('admin-back').addEventListener('click', () => this.navigate({ name: 'admin', screen: 'summary', user: '' }));
    $('admin-dialog').addEventListener('close', () => this.onConfirm());
  }

  // Everything shown goes when the session ends.
  clear() {
    $('admin-content').replaceChildren();
    $('admin-status').hidden = true;
    $('admin-status').replaceChildren();
    $('admin-more').hidden = true;
    $('admin-search').reset();
    const dialog = $('admin-dialog');
    delete dialog.dataset.user;
    delete dialog.dataset.socialType;
    delete dialog.dataset.unlinkId;
    if (dialog.open) dialog.close();
  }

  async open(route) {
    this.route = route;
    this.clear();
    $('admin-title').textContent = TITLES[route.screen] ?? TITLES.summary;
    $('admin-back').hidden = route.screen === 'summary';
    const listing = route.screen === 'attention' || route.screen === 'revocations';
    $('admin-search').hidden = !listing;
    $('admin-search-user').value = route.user ?? '';
    if (route.screen === 'summary') return this.summary();
    if (route.screen === 'user') return this.accounts(route.user);
    this.next = '';
    return this.page(true);
  }

  async summary() {
    const current = this.sameSession();
    const result = await this.withProgress('admin-summary', 'Loading the summary', () => api.adminSummary());
    if (result.skipped || !current()) return;
    if (this.failed(result, $('admin-status'))) return;
    const networks = Array.isArray(result.value?.networks) ? result.value.networks : [];
    const go = (screen) => ({ name: 'admin', screen, user: '' });
    const rows = networks.map((n) => {
      const name = textOf(n?.social_type);
      const r = n?.refreshes ?? {};
      return el('tr', {},
        el('th', { scope: 'row' }, foreign(name)),
        el('td', {}, number(n?.linked)),
        el('td', {}, screenLink(number(n?.needs_attention), go('attention'), this.navigate,
          `${number(n?.needs_attention)} needing attention at ${name}: the list`)),
        el('td', {}, screenLink(`${number(n?.revocations?.pending)} / ${number(n?.revocations?.failed)}`,
          go('revocations'), this.navigate,
          `${number(n?.revocations?.pending)} pending and ${number(n?.revocations?.failed)} failed revocations at ${name}: the list`)),
        el('td', {}, `${number(r?.hour?.ok)} / ${number(r?.hour?.failed)}`),
        el('td', {}, `${number(r?.day?.ok)} / ${number(r?.day?.failed)}`),
        el('td', {}, `${number(n?.deliveries?.pending)} / ${number(n?.deliveries?.dead)}`));
    });
    $('admin-content').replaceChildren(
      tableRegion('Networks', ['Network', 'Linked', 'Needing attention',
        'Revocations pending / failed', 'Renewals last hour ok / failed',
        'Renewals last day ok / failed', 'Event deliveries pending / dead'], rows),
      el('div', { className: 'plots' },
        ...networks.map((n) => refreshPlot(n, textOf(n?.social_type)))));
  }

  async page(first) {
    const { screen, user } = this.route;
    const current = this.sameSession();
    const result = await this.withProgress(`admin-${screen}`, 'Loading the list',
      () => api.adminList(screen, user, first ? '' : this.next));
    if (result.skipped || !current()) return;
    if (this.failed(result, $('admin-status'))) return;
    const entries = Array.isArray(result.value?.entries) ? result.value.entries : [];
    this.next = typeof result.value?.next === 'string' ? result.value.next : '';
    let body = $('admin-content').querySelector('tbody');
    if (first || body === null) {
      const head = screen === 'attention'
        ? ['User', 'Network', 'Since', 'Reason']
        : ['User', 'Network', 'Unlinked', 'Revocation', 'Attempts', 'Action'];
      $('admin-content').replaceChildren(tableRegion('The list', head, []));
      body = $('admin-content').querySelector('tbody');
      if (entries.length === 0) {
        $('admin-content').append(el('p', { className: 'hint' }, user ? 'None for this user.' : 'None.'));
      }
    }
    for (const entry of entries) {
      const name = textOf(entry?.user);
      const userCell = name
        ? screenLink(name, { name: 'admin', screen: 'user', user: name }, this.navigate,
          `${name}: their accounts`)
        : `#${number(entry?.uid)}`;
      const cells = screen === 'attention'
        ? [time(entry?.since), `${number(entry?.reason?.code)}${entry?.reason?.status ? ` (HTTP ${number(entry.reason.status)})` : ''}`]
        : [time(entry?.at), textOf(entry?.revocation), number(entry?.attempts)];
      const network = textOf(entry?.social_type);
      const action = screen === 'revocations'
        ? [el('td', {}, entry?.revocation === 'pending' && Number.isInteger(entry?.id)
          ? el('button', {
            type: 'button',
            className: 'secondary',
            'aria-label': `Try the revocation of ${name}’s account at ${network} again now`,
            onClick: () => this.confirmRetry(entry.id, name, network),
          }, 'Try again')
          : '—')]
        : [];
      body.append(el('tr', {}, el('td', {}, userCell), el('td', {}, foreign(network)),
        ...cells.map((c) => el('td', {}, c)), ...action));
    }
    $('admin-more').hidden = this.next === '';
  }

  more() {
    if (this.next !== '') this.page(false);
  }

  onSearch(event) {
    event.preventDefault();
    const user = $('admin-search-user').value.trim();
    this.navigate({ name: 'admin', screen: this.route?.screen ?? 'attention', user });
  }

  async accounts(user) {
    $('admin-title').replaceChildren('Accounts of ', foreign(user));
    const current = this.sameSession();
    const result = await this.withProgress('admin-user', 'Loading the accounts', () => api.adminAccounts(user));
    if (result.skipped || !current()) return;
    if (this.failed(result, $('admin-status'))) return;
    const accounts = Array.isArray(result.value?.accounts) ? result.value.accounts : [];
    const rows = accounts.map((a) => {
      const network = textOf(a?.social_type);
      return el('tr', {},
        el('td', {}, foreign(network)),
        el('td', {}, foreign(textOf(a?.social_id))),
        el('td', {}, a?.state === 'needs_attention' ? 'Needs attention' : 'Linked'),
        el('td', {}, time(a?.linked_at)),
        el('td', {}, el('button', {
          type: 'button',
          className: 'danger',
          'aria-label': `Unlink ${user}’s account at ${network}`,
          onClick: () => this.confirmUnlink(user, network),
        }, 'Unlink')));
    });
    $('admin-content').replaceChildren(
      tableRegion('Accounts', ['Network', 'Account', 'State', 'Linked', 'Action'], rows));
    if (accounts.length === 0) $('admin-content').append(el('p', { className: 'hint' }, 'No account linked.'));
  }

  confirmRetry(unlinkId, user, socialType) {
    const dialog = $('admin-dialog');
    dialog.dataset.unlinkId = String(unlinkId);
    $('admin-dialog-title').textContent = 'Try the revocation again?';
    $('admin-dialog-confirm').textContent = 'Try again';
    $('admin-dialog-text').replaceChildren('Ask ', foreign(socialType),
      ' now to revoke the access of the account ', foreign(user), ' unlinked?');
    dialog.returnValue = '';
    dialog.showModal();
  }

  confirmUnlink(user, socialType) {
    const dialog = $('admin-dialog');
    $('admin-dialog-title').textContent = 'Unlink this account?';
    $('admin-dialog-confirm').textContent = 'Unlink';
    dialog.dataset.user = user;
    dialog.dataset.socialType = socialType;
    $('admin-dialog-text').replaceChildren('Unlink the account of ', foreign(user), ' at ',
      foreign(socialType), '? Its access is revoked at the network, and the user has to link it again.');
    dialog.returnValue = '';
    dialog.showModal();
  }

  async onConfirm() {
    const dialog = $('admin-dialog');
    const { user, socialType, unlinkId } = dialog.dataset;
    delete dialog.dataset.user;
    delete dialog.dataset.socialType;
    delete dialog.dataset.unlinkId;
    if (dialog.returnValue !== 'confirm') return;
    const current = this.sameSession();
    if (unlinkId) {
      const tried = await this.withProgress('admin-retry', 'Trying the revocation',
        () => api.adminRetry(Number(unlinkId)));
      if (tried.skipped || !current()) return;
      if (this.failed(tried, $('admin-status'))) return;
      await this.page(true);
      const box = $('admin-status');
      box.className = 'notice ok';
      box.replaceChildren(el('p', { className: 'sentence' },
        `Tried again: the revocation is ${textOf(tried.value?.revocation) || 'unknown'}.`));
      box.hidden = false;
      box.focus();
      return;
    }
    if (!user || !socialType) return;
    const result = await this.withProgress('admin-unlink', 'Unlinking', () => api.adminUnlink(user, socialType));
    if (result.skipped || !current()) return;
    if (this.failed(result, $('admin-status'))) return;
    await this.accounts(user);
    const box = $('admin-status');
    box.className = 'notice ok';
    box.replaceChildren(el('p', { className: 'sentence' }, 'Unlinked the account of ', foreign(user),
      ' at ', foreign(socialType), '.'));
    box.hidden = false;
    box.focus();
  }
}
