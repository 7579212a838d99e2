import { describe, expect, it } from 'vitest';
import { url_for_log } from './log-url';

describe('URLs in console lines', () => {
  it.each([
    // User information and fragment are left out; the host is lower-cased as the back end writes it.
    { url: 'https://user:pw@Example.com/a?token=x#frag', shown: 'https://example.com (path+query 10 chars)' },
    { url: 'http://127.0.0.1:8080/s/AbC', shown: 'http://127.0.0.1:8080 (path+query 6 chars)' },
    { url: 'file:///home/me/sub.json', shown: 'file:// (path+query 17 chars)' },
    { url: 'not a url?token=x', shown: '<unparsable URL, 17 chars>' },
  ])('$url', ({ url, shown }) => {
    expect(url_for_log(url)).toBe(shown);
  });
});
