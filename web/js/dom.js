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

// Characters a reader does not see: spaces, controls, format characters
// (zero-width spaces and joiners, direction marks and overrides), the other
// default-ignorable code points (Hangul fillers, variation selectors) and
// the blank Braille pattern.
const INVISIBLE = '\\p{White_Space}\\p{Cc}\\p{Cf}\\p{Default_Ignorable_Code_Point}\\u2800';
const ALL_INVISIBLE = new RegExp(`^[${INVISIBLE}]*$`, 'u');
const LEADING_INVISIBLE = new RegExp(`^[${INVISIBLE}]+`, 'u');

// A value from outside as display text: strings as they are (those with
// nothing visible as ''), numbers as digits, anything else as ''.
export function textOf(value) {
  if (typeof value === 'string') return ALL_INVISIBLE.test(value) ? '' : value;
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return '';
}

const graphemes = typeof Intl === 'object' && typeof Intl.Segmenter === 'function'
  ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null;

// The first character a reader sees in `name`, whole (an emoji with its
// modifiers and joiners, a letter with its accents), in capitals when that
// keeps it one character; '?' when nothing in it is visible.
export function initialOf(name) {
  const visible = typeof name === 'string' ? name.replace(LEADING_INVISIBLE, '') : '';
  if (visible === '') return '?';
  const first = graphemes?.segment(visible)[Symbol.iterator]().next().value?.segment ??
    String.fromCodePoint(visible.codePointAt(0));
  const upper = first.toUpperCase();
  return [...upper].length === [...first].length ? upper : first;
}

// Direction controls that open a scope, with what closes it: an embedding
// or override ends at U+202C (PDF), an isolate at U+2069 (PDI).
const EMBEDDING = 'e';
const ISOLATE = 'i';
const OPENS = new Map([['\u202a', EMBEDDING], ['\u202b', EMBEDDING], ['\u202d', EMBEDDING],
                       ['\u202e', EMBEDDING], ['\u2066', ISOLATE], ['\u2067', ISOLATE],
                       ['\u2068', ISOLATE]]);

// `text` with every direction scope it opens closed at its end, and the
// closers it has no opener for left out: set in the page's text, it can
// neither reach past its own end nor end a scope the page opened.
export function balanced(text) {
  const open = [];
  let out = '';
  for (const c of text) {
    const opens = OPENS.get(c);
    if (opens !== undefined) {
      open.push(opens);
    } else if (c === '\u202c') {
      if (open.at(-1) !== EMBEDDING) continue;
      open.pop();
    } else if (c === '\u2069') {
      const at = open.lastIndexOf(ISOLATE);
      if (at < 0) continue;
      open.length = at; // the isolate ends the embeddings opened inside it
    }
    out += c;
  }
  for (let i = open.length - 1; i >= 0; i -= 1) out += open[i] === EMBEDDING ? '\u202c' : '\u2069';
  return out;
}

// Text from a network within a sentence of the page, in its own <bdi>: its
// direction, whatever it is, never reorders the words around it.
export function foreign(text) {
  return el('bdi', {}, balanced(text));
}

// The same within an attribute or screen-reader text, where no element can
// go: between U+2068 (first strong isolate) and U+2069 (pop isolate).
export function isolated(text) {
  return `\u2068${balanced(text)}\u2069`;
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
