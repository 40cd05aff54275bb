import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { loaderRouteSource, patternsInSource } from './src/lib/routepattern';

// The server serves the same index.html for the base path and for every deep
// link under it (/BASE/containers/ID/logs), and the base path is chosen when
// the server starts. So the page cannot name its assets with fixed or
// relative addresses: a small inline loader works out the base from the
// address bar and loads the entry script and its style sheet from there.
// Where the app's own route starts in an address: from the patterns of the
// route table (read from its text: the table's module loads the pages).
const routeTable = readFileSync(fileURLToPath(new URL('./src/lib/routes.ts', import.meta.url)), 'utf8');
const loaderRoute = JSON.stringify(loaderRouteSource(patternsInSource(routeTable)));

const loaderSource = readFileSync(fileURLToPath(new URL('./src/loader.js', import.meta.url)), 'utf8')
  .replace(/^\s*\/\/.*\n/gm, '')
  .replace(/^\s+/gm, '');

function baseAwareIndex(): Plugin {
  return {
    name: 'berth-keeper-base-aware-index',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, ctx) {
        const bundle = ctx.bundle ?? {};
        const entry = Object.values(bundle).find((c) => c.type === 'chunk' && c.isEntry);
        if (!entry || entry.type !== 'chunk') throw new Error('no entry chunk in the bundle');
        const css = [...(entry.viteMetadata?.importedCss ?? [])];
        // Drop the tags Vite injected with page-relative addresses.
        const stripped = html
          .replace(/\s*<script type="module"[^>]*><\/script>/g, '')
          .replace(/\s*<link rel="(?:stylesheet|modulepreload)"[^>]*>/g, '');
        const assets = JSON.stringify({ js: entry.fileName, css });
        const loader = `<script>${loaderSource.replace('__BK_ASSETS__', assets).replace('__BK_ROUTE__', loaderRoute).trim()}</script>`;
        return stripped.replace('</head>', `  ${loader}\n</head>`);
      },
    },
  };
}

export default defineConfig({
  base: './',
  plugins: [baseAwareIndex()],
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2020',
    sourcemap: false,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 700,
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
