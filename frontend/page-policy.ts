/**
 * The Content-Security-Policy that every page of the application carries, as a `<meta>` element
 * the build puts at the top of index.html (the shell serves the files without headers of its own).
 *
 * The pages load only their own files; the only addresses they reach themselves are the engine's
 * control interface (the log and traffic streams); images may come from https (subscription
 * favicons) and data URLs. No frames, no plug-in objects, no inline or evaluated script.
 */
import type { Plugin } from 'vite';

/** The engine's control interface, as the page's streams address it. */
export const ENGINE_CONTROL_PORT = 9191;
export const ENGINE_CONTROL_ORIGINS = [`http://127.0.0.1:${ENGINE_CONTROL_PORT}`, `http://localhost:${ENGINE_CONTROL_PORT}`];

/**
 * The host-simulator build (browser tests) talks to its simulator over a WebSocket and reads the
 * streams of a stand-in engine on a port of the test's choosing, all on loopback.
 */
const HOSTSIM_CONNECT = ['ws://127.0.0.1:*', 'http://localhost:*', 'http://127.0.0.1:*'];

export function content_security_policy(opts: { hostsim: boolean }): string {
  const connect = ["'self'", ...ENGINE_CONTROL_ORIGINS, ...(opts.hostsim ? HOSTSIM_CONNECT : [])];
  return [
    "default-src 'self'",
    "img-src 'self' https: data:",
    `connect-src ${connect.join(' ')}`,
    "frame-src 'none'",
    "object-src 'none'",
    "base-uri 'self'",
    "form-action 'none'",
  ].join('; ');
}

/** Puts the policy first in the head of every built page, before any script or style sheet. */
export function pagePolicy(opts: { hostsim: boolean }): Plugin {
  return {
    name: 'tavrix-page-policy',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler: () => [
        {
          tag: 'meta',
          attrs: { 'http-equiv': 'Content-Security-Policy', content: content_security_policy(opts) },
          injectTo: 'head-prepend',
        },
      ],
    },
  };
}
