// Reads one JSON string per line and prints how the WHATWG URL parser of
// Node reads it: "fail", or protocol, hostname, credentials, root path,
// query given, fragment given, separated by tabs.
const lines = require('fs').readFileSync(0, 'utf8').split('\n').filter((l) => l.length > 0);
for (const line of lines) {
  const text = JSON.parse(line);
  let u;
  try {
    u = new URL(text);
  } catch (e) {
    console.log('fail');
    continue;
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') {
    console.log('fail');
    continue;
  }
  const beforeHash = u.href.split('#')[0];
  const query = u.search !== '' || beforeHash.endsWith('?');
  const fragment = u.hash !== '' || u.href.endsWith('#');
  let host = u.hostname;
  if (host.startsWith('[')) host = host.slice(1, -1);
  console.log([u.protocol.slice(0, -1), host, u.username !== '' || u.password !== '' ? 1 : 0,
               u.pathname === '/' ? 1 : 0, query ? 1 : 0, fragment ? 1 : 0].join('\t'));
}
