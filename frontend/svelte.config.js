import adapter from '@sveltejs/adapter-static';

/** @type {import('@sveltejs/kit').Config} */
export default {
  kit: {
    adapter: adapter({ pages: 'build', assets: 'build', fallback: undefined, strict: true }),
    // The window shell lists the boot script's hash in its security policy.
    csp: { mode: 'hash' },
    output: { bundleStrategy: 'split' },
  },
};
