// Building page elements from values that come from outside (a network, a
// user). Text only ever goes in as text nodes and attributes are set one by
// one, so nothing a network sends is ever parsed as markup.

// el('li', {className: 'x', dataset: {id: '1'}}, 'text', childElement, ...)
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null) continue;
    if (key === 'className') {
      node.className = value;
    } else if (key === 'dataset') {
      Object.assign(node.dataset, value);
    } else if (key === 'onClick') {
      node.addEventListener('click', value);
    } else if (key === 'onSubmit') {
      node.addEventListener('submit', value);
    } else {
      node.setAttribute(key, String(value));
    }
  }
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// A value from outside as display text: strings as they are, numbers as
// digits, anything else as ''.
export function textOf(value) {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return '';
}

const IMAGE_DATA_URL = /^data:image\/(png|jpeg|gif|webp);base64,[A-Za-z0-9+/=]+$/;

// The picture URL when it is safe to load: http(s) or a relative address on
// this host, or an inline raster image; otherwise null. Script URLs, SVG
// (which can carry script) and every other scheme are dropped.
export function safeImageUrl(value) {
  if (typeof value !== 'string' || value.length === 0 || value.length > 8192) return null;
  if (value.startsWith('data:')) return IMAGE_DATA_URL.test(value) ? value : null;
  let url;
  try {
    url = new URL(value, window.location.origin);
  } catch {
    return null;
  }
  if (url.protocol !== 'https:' && url.protocol !== 'http:') return null;
  return url.href;
}
