import { minifySync, type Plugin } from 'vite';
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

const loaderSource = readFileSync(fileURLToPath(new URL('./src/loader.js', import.meta.url)), 'utf8');

// The loader as sent: minified, since the page it is in is sent as it is
// (the server writes the base path into it).
function minifiedLoader(assets: string): string {
  const out = minifySync('loader.js', loaderSource.replace('__BK_ASSETS__', assets));
  if (out.errors.length) throw new Error(`loader.js: ${out.errors.map((e) => e.message).join('; ')}`);
  return out.code.trim();
}

type Bundle = Record<string, { type: string; fileName: string; facadeModuleId?: string | null; imports?: string[]; viteMetadata?: { importedCss?: Set<string> } }>;

// The files of the chunks of these modules and of what they import, less
// the entry's own.
function moduleFiles(bundle: Bundle, entry: Bundle[string], modules: string[]): string[] {
  const files = new Set<string>();
  const add = (name: string) => {
    const c = bundle[name];
    if (!c || c.type !== 'chunk' || c === entry || files.has(c.fileName)) return;
    files.add(c.fileName);
    c.viteMetadata?.importedCss?.forEach((f) => files.add(f));
    c.imports?.forEach(add);
  };
  for (const m of modules) {
    const c = Object.values(bundle).find((x) => x.type === 'chunk' && x.facadeModuleId?.endsWith(m));
    if (!c) throw new Error(`no chunk of ${m} in the bundle`);
    add(c.fileName);
  }
  return [...files];
}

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
        // A terminal opened by its address (the heaviest page, and one that
        // opens often from a bookmark) has its code asked for with the app's.
        const terminal = moduleFiles(bundle, entry, ['/src/pages/ContainerDetail.tsx', '/src/pages/Terminal.tsx', '/src/i18n/en/pages.ts']);
        const assets = JSON.stringify({ js: entry.fileName, css, terminal });
        const loader = `<script>${minifiedLoader(assets)}</script>`;
        return stripped.replace('</head>', `  ${loader}\n</head>`);
      },
    },
  };
}

// The server sends the best copy a browser accepts: a gzip (level 9) and a
// brotli (quality 11) copy are written beside every text asset of the
// build, each only when it is smaller than the file. Not beside the index
// page: the server writes the base path into it and sends it as it is.
const compressible = /\.(?:js|mjs|css|svg|json|txt|map|wasm|ico|xml)$/;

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
