import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';

export default defineConfig({
  plugins: [svelte()],
  // The window serves the built files from its own scheme, so asset URLs stay relative.
  base: './',
  clearScreen: false,
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // Everything the page needs is in files: the content security policy allows no inline script.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
  },
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.ts'],
    restoreMocks: true,
    // Module transforms are slow on a loaded machine; the first import of a file pays for them.
    testTimeout: 30_000,
    hookTimeout: 60_000,
    setupFiles: ['tests/unit/warm-up.ts'],
  },
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
});
