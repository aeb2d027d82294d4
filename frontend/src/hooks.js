// The window opens the page as /index.html; it is the one route "/".
export function reroute({ url }) {
  if (url.pathname === '/index.html') return '/';
}
