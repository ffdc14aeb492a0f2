import { resolve } from 'node:path';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    target: 'es2022',
    sourcemap: false,
    // Served from memory by the shell: no module preload polyfill needed.
    modulePreload: { polyfill: false },
    // Every asset is a file of the embedded table (the logo mark too), never
    // an address made of its bytes.
    assetsInlineLimit: 0,
    rollupOptions: {
      input: {
        index: resolve(__dirname, 'index.html'),
        manual: resolve(__dirname, 'manual/index.html'),
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    // Limits against a hang, not a measure of speed: the suite also runs on
    // loaded machines beside native builds (speed belongs in bench/).
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
