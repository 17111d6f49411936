import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';
import { pageGuard } from './tools/pageGuard.ts';
import { pdfAssets } from './tools/pdfAssets.ts';

const root = fileURLToPath(new URL('.', import.meta.url));

// The unit tests run in VM contexts, where each worker builds its DOM once and every file
// still gets fresh globals and modules: less than half the time of a DOM built per file.
// Files whose code receives bytes from Node itself (fetch bodies from loopback stubs, Web
// Crypto digests) would see two realms there, where `instanceof ArrayBuffer` fails, so they
// run in child processes of one realm each.
const crossRealmTests = [
  'tests/unit/shared.test.tsx',
  'tests/unit/share/share.test.tsx',
  'tests/unit/drawers/skillImport.test.tsx',
];

export default defineConfig({
  // Relative asset addresses: the pages are served from the program's own origin, at any path.
  base: './',
  plugins: [react(), tailwindcss(), pdfAssets(), pageGuard()],
  // The benchmarks live beside the C++ ones, outside this folder.
  server: { fs: { allow: [root, resolve(root, '../bench/frontend')] } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The polyfill would be an inline script; every browser the pages run in has modulepreload.
    modulePreload: { polyfill: false },
    // The program packs the pages and serves them on the loopback address, so a large chunk
    // costs no download; the heavy libraries already load on demand in chunks of their own.
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      input: {
        main: resolve(root, 'index.html'),
        'document-preview': resolve(root, 'document-preview.html'),
      },
    },
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['tests/support/setup.ts'],
    globals: true,
    // The DOM tests share the machine with native builds; a slow render is not a failure.
    testTimeout: 30_000,
    projects: [
      {
        extends: true,
        test: {
          name: 'unit',
          pool: 'vmThreads',
          include: ['tests/unit/**/*.test.{ts,tsx}'],
          exclude: crossRealmTests,
        },
      },
      // The benchmarks keep child processes too, as they were measured.
      {
        extends: true,
        test: { name: 'unit-forks', include: crossRealmTests, benchmark: { include: ['../bench/frontend/**/*.bench.ts'] } },
      },
    ],
  },
});
