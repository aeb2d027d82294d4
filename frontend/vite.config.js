import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vite';
import { fileURLToPath } from 'node:url';

const repo = fileURLToPath(new URL('..', import.meta.url));

export default defineConfig({
  plugins: [sveltekit()],
  build: { chunkSizeWarningLimit: 1200 },
  server: { fs: { allow: [repo] } },
  test: {
    dir: `${repo}tests/frontend`,
    include: ['**/*.test.js'],
    environment: 'happy-dom',
  },
});
