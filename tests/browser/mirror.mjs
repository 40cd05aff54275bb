// A registry mirror's search API on 127.0.0.1 (the accelerator's mirror that
// image search asks first, named by BERTH_KEEPER_ULVANE_MIRROR_URL): answers
// GET /v2/search/repositories/?query=Q&page=P&page_size=N with the given
// repositories whose name holds Q, in Docker Hub's answer format.
//
//   const mirror = await startMirror([{ name: 'library/nginx', description: '...', stars: 20000, pulls: 1e9, official: true }]);
//   startServer({ env: { BERTH_KEEPER_ULVANE_MIRROR_URL: mirror.url } });
//   mirror.queries  // the query strings asked
//   await mirror.close();
import http from 'node:http';

export async function startMirror(repos) {
  const queries = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://mirror');
    if (url.pathname !== '/v2/search/repositories/') {
      res.writeHead(404, { 'Content-Type': 'application/json' });
      return res.end('{"message":"not found"}');
    }
    const q = url.searchParams.get('query') ?? '';
    queries.push(url.search);
    const page = Math.max(1, Number(url.searchParams.get('page')) || 1);
    const size = Math.max(1, Number(url.searchParams.get('page_size')) || 25);
    const hits = repos.filter((r) => r.name.includes(q));
    const body = {
      count: hits.length,
      results: hits.slice((page - 1) * size, page * size).map((r) => ({
        repo_name: r.name,
        short_description: r.description ?? '',
        star_count: r.stars ?? 0,
        pull_count: r.pulls ?? 0,
        is_official: !!r.official,
        is_automated: !!r.automated,
        last_updated: r.updated ?? '2026-01-05T10:00:00Z',
      })),
    };
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    queries,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
