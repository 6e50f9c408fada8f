// A static file server on 127.0.0.1 and an ephemeral port for the browser
// tests: web/ at /, the fixtures at /fixtures/, the engines at /node_modules/.
// Every request's path and the bytes sent are logged in `requests`, so that
// a test can tell what was fetched.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';

const types = {
  '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript',
  '.json': 'application/json', '.jpg': 'image/jpeg', '.png': 'image/png',
};

/**
 * `roots` maps path prefixes to folders, the longest prefix first; it is
 * read on every request, so a test may add to it (as `roots`) later.
 * @returns {Promise<{ url: string, roots: object, requests: { path: string, bytes: number }[], close: () => Promise<void> }>}
 */
export async function serve(roots) {
  const requests = [];
  const server = createServer(async (request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, 'http://x').pathname));
    const logged = { path, bytes: 0 };
    requests.push(logged);
    const prefix = Object.keys(roots).filter((p) => path.startsWith(p)).sort((a, b) => b.length - a.length)[0];
    try {
      if (prefix === undefined || path.includes('..')) throw new Error('outside');
      const body = await readFile(join(roots[prefix], path.slice(prefix.length)));
      response.writeHead(200, { 'content-type': types[extname(path)] ?? 'application/octet-stream' });
      logged.bytes = body.length;
      response.end(body);
    } catch {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    roots,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
