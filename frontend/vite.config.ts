import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants as zlibConstants, gzipSync } from 'node:zlib';

// The server serves the same index.html for the base path and for every deep
// link under it (/BASE/containers/ID/logs), and the base path is chosen when
// the server starts. So the page cannot name its assets with fixed or
// relative addresses: the server writes the base path into the page it
// serves, and a small inline loader loads the entry script and its style
// sheet from there.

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
        const loader = `<script>${loaderSource.replace('__BK_ASSETS__', assets).trim()}</script>`;
        return stripped.replace('</head>', `  ${loader}\n</head>`);
      },
    },
  };
}

// The server sends the best copy a browser accepts: a gzip (level 9) and a
// brotli (quality 11) copy are written beside every text asset of the
// build, each only when it is smaller than the file.
const compressible = /\.(?:js|mjs|css|html|svg|json|txt|map|wasm|ico|xml)$/;

function precompressed(): Plugin {
  let outDir = 'dist';
  const walk = (dir: string): string[] =>
    readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
      e.isDirectory() ? walk(join(dir, e.name)) : e.isFile() ? [join(dir, e.name)] : [],
    );
  return {
    name: 'berth-keeper-precompressed',
    apply: 'build',
    configResolved(config) {
      outDir = config.build.outDir;
    },
    closeBundle() {
      for (const file of walk(outDir)) {
        if (!compressible.test(file) || statSync(file).size < 256) continue;
        const data = readFileSync(file);
        const gz = gzipSync(data, { level: 9 });
        const br = brotliCompressSync(data, {
          params: {
            [zlibConstants.BROTLI_PARAM_QUALITY]: zlibConstants.BROTLI_MAX_QUALITY,
            [zlibConstants.BROTLI_PARAM_SIZE_HINT]: data.length,
          },
        });
        if (gz.length < data.length) writeFileSync(`${file}.gz`, gz);
        if (br.length < data.length) writeFileSync(`${file}.br`, br);
      }
    },
  };
}

export default defineConfig({
  base: './',
  plugins: [baseAwareIndex(), precompressed()],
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
