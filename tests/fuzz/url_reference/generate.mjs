// Generates the URL reference cases once: random URL-like strings and what the WHATWG URL parser of
// Node.js makes of them (the serialisation without credentials, and the origin), or that it refuses
// them. Our parser does not keep credentials, so they are cleared before serialising. blob: URLs
// are left out: their origin is the inner URL's, which the desktop never asks for.
//
//   node tests/fuzz/url_reference/generate.mjs > tests/fuzz/url_reference/cases.jsonl

const pieces = [
  'http', 'https', 'HTTPS', 'ws', 'wss', 'ftp', 'file', 'vantorix', 'app', 'mailto', 'x-y+z.1', '',
  ':', '//', '/', '\\', '///', '\\\\', '?', '#', '@', ':@', 'user:pass@', '[', ']', '[::1]', '[::ffff:1.2.3.4]',
  '[2001:DB8::1]', '[::', '::1', 'localhost', 'LOCALHOST', 'vantorix.com', 'Vantorix.COM', 'evil.example',
  'localhost.', '127.0.0.1', '0x7f.1', '0177.0.0.1', '4294967295', '4294967296', '1.2.3', '1.2.3.4.5',
  '256.0.0.1', ':0', ':80', ':443', ':3000', ':65535', ':65536', ':08080', ':-1', ':x', 'b%C3%BCcher',
  'bücher', 'xn--bcher-kva', '%41', '%2e', '%2E%2e', '%', '%zz', '%00', '.', '..', './', '../', 'a', 'b', 'c',
  ' ', '\t', '\n', '\r', '\x00', '\x01', '\x7f', 'é', '€', '😀', '\u00ad', 'ß', 'İ', '\ufeff', '|', '^', '<',
  '>', '"', '`', '{', '}', "'", '!', '$', '&', '=', '+', ',', ';', '*', '(', ')', '~', '_', '-', 'auth',
  'token=', 'desktop_state=', 'C:', 'c|', '%2f', '\u3002', '\uff0e', '%E3%80%82', 'a..b', '-a', 'a-',
];

let seed = 0x5eed1234;
function random() {
  // xorshift32: reproducible across Node versions.
  seed ^= seed << 13; seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5; seed >>>= 0;
  return seed / 4294967296;
}
function pick(list) { return list[Math.floor(random() * list.length)]; }

function candidate() {
  const shape = random();
  if (shape < 0.7) {
    // scheme, separator, authority-ish pieces, path-ish pieces
    let s = pick(['http', 'https', 'HTTP', 'ws', 'wss', 'ftp', 'vantorix', 'app', 'file', 'mailto', 'x']) + pick([':', '://', ':/', ':\\\\', ':///', '://']);
    const n = 1 + Math.floor(random() * 6);
    for (let i = 0; i < n; ++i) s += pick(pieces);
    return s;
  }
  let s = '';
  const n = 1 + Math.floor(random() * 10);
  for (let i = 0; i < n; ++i) s += pick(pieces);
  return s;
}

const seen = new Set();
const edge = [
  'https://vantorix.com', 'http://localhost:3000/a?b#c', 'https://user:pass@vantorix.com/',
  'https://vantorix.com@evil.example/', 'http://[::1]:8080/', 'http://0x7f.1/', 'vantorix://auth?token=x',
  'vantorix:/auth', 'vantorix:auth', 'app://localhost/', 'http:\\\\h\\a', 'https://h/a/%2e%2E',
  'https://xn--bcher-kva.de/', 'https://bücher.de/', 'http://127.0.0.1./', 'https://h:0443/',
];
const out = [];
function record(input) {
  if (seen.has(input) || input.startsWith('blob:') || /^\s*blob:/i.test(input)) return;
  seen.add(input);
  let entry;
  try {
    const url = new URL(input);
    url.username = '';
    url.password = '';
    entry = { input, href: url.href, origin: url.origin };
  } catch {
    entry = { input, error: true };
  }
  out.push(JSON.stringify(entry));
}
for (const e of edge) record(e);
while (out.length < 6000) record(candidate());
process.stdout.write(out.join('\n') + '\n');
