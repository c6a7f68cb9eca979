// Building page elements from values that come from outside (a network, a
// user). Text only ever goes in as text nodes and attributes are set one by
// one, so nothing a network sends is ever parsed as markup.

// el('li', {className: 'x', dataset: {id: '1'}}, 'text', childElement, ...)
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'className') {
      node.className = value;
    } else if (key === 'dataset') {
      Object.assign(node.dataset, value);
    } else if (key === 'onClick') {
      node.addEventListener('click', value);
    } else if (key === 'onSubmit') {
      node.addEventListener('submit', value);
    } else {
      node.setAttribute(key, value === true ? '' : String(value));
    }
  }
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// Text that only screen readers read, completing a short visible label
// ("Send message" + " to Ann"), so the visible words stay the start of the
// control's name.
export function hidden(text) {
  return el('span', { className: 'visually-hidden' }, text);
}

// A value from outside as display text: strings as they are (blank ones as
// ''), numbers as digits, anything else as ''.
export function textOf(value) {
  if (typeof value === 'string') return value.trim() === '' ? '' : value;
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return '';
}

const MAX_URL = 2048;

// A picture URL from a network when it is safe to load: an absolute https
// address on another host than this page's. Anything else (a path on this
// host, which would be fetched with the user's cookies; another scheme such
// as javascript: or data:; a relative or malformed address) gives null.
export function safePictureUrl(value) {
  if (typeof value !== 'string' || value.length === 0 || value.length > MAX_URL) return null;
  if (!/^https:\/\//i.test(value)) return null;
  let url;
  try {
    url = new URL(value);
  } catch {
    return null;
  }
  // Not this host on any port or scheme: the browser would send it the
  // user's cookies.
  if (url.protocol !== 'https:' || url.hostname === window.location.hostname) return null;
  if (url.username !== '' || url.password !== '') return null;
  return url.href;
}

// A network's icon from the host's networks list: an absolute https address
// as for pictures, or a versioned file of this page ("/v/..."), which the
// host only names when it serves it.
export function safeIconUrl(value) {
  if (typeof value === 'string' && /^\/v\/[0-9a-f]+\/[^/]/.test(value) &&
      !value.includes('..') && !value.includes('\\')) {
    return value;
  }
  return safePictureUrl(value);
}
