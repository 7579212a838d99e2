import { describe, expect, it, vi } from 'vitest';
import { file_name_from_content_disposition, parse_subscription_userinfo, usage_values } from './userinfo';

describe('usage header', () => {
  it.each([
    { header: 'upload=100; download=200; total=1000; expire=1000', used: 300, total: 1000, expire: 1_000_000 },
    { header: '', used: 2, total: 1, expire: 1000 },
    // No blank after the semicolon: one piece "upload" = "1;download", so upload reads 1, download is absent.
    { header: 'upload=1;download=2', used: 2, total: 1, expire: 1000 },
    { header: 'upload=5; download=7', used: 12, total: 1, expire: 1000 },
    { header: 'expire=0; total=0', used: 2, total: 0, expire: 0 },
    // Blanks around keys and values are trimmed; two blanks after ";" still split (the extra one is trimmed).
    { header: ' upload = 10 ;  download=20; total= 30 ', used: 30, total: 30, expire: 1000 },
    // Keys are case-sensitive: upper-case keys are other keys, ignored.
    { header: 'UPLOAD=100; Download=200; TOTAL=5; expire=2', used: 2, total: 1, expire: 2000 },
    // Bad numbers: no leading digits gives NULL (NaN); leading digits and hexadecimal parse.
    { header: 'upload=abc; download=1; total=12GB; expire=0x10', used: NaN, total: 12, expire: 16_000 },
    { header: 'upload=-5; download=+7; total=1e3; expire=1.9', used: 2, total: 1, expire: 1000 },
    // Empty values and keys are skipped; a later piece wins; "a=b=c" keeps "b".
    { header: 'upload=; =9; download=3; download=4; total=8=9', used: 5, total: 8, expire: 1000 },
    { header: 'total=1125899906842624; expire=32503680000', used: 2, total: 1125899906842624, expire: 32503680000000 },
  ])('$header', ({ header, used, total, expire }) => {
    const v = usage_values(parse_subscription_userinfo(header));
    expect(v).toEqual({ used_bytes: used, total_bytes: total, expire_ms: expire });
  });

  it('treats an unparsable header as absent', () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(parse_subscription_userinfo(null as unknown as string)).toEqual({ upload: '1', download: '1', total: '1', expire: '1' });
    expect(err).toHaveBeenCalledWith('Error parsing subscription userinfo:', expect.anything());
  });
});

describe('file name of the answer', () => {
  it.each([
    { header: 'attachment; filename=My%20Sub.json', name: 'My Sub.json' },
    { header: 'attachment; filename="My%20Sub.json"', name: 'My Sub.json' },
    { header: "attachment; filename='a;b.json'; size=3", name: 'a;b.json' },
    { header: 'attachment; filename=%E9%85%8D%E7%BD%AE', name: '配置' },
    { header: 'attachment', name: undefined },
    { header: 'attachment; filename=', name: undefined },
    { header: 'attachment; filename=""', name: undefined },
    // The extended form is decoded as its charset says, and wins over the plain one wherever it stands.
    { header: "attachment; filename*=UTF-8''My%20Provider", name: 'My Provider' },
    { header: "attachment; filename=plain.json; filename*=UTF-8''%E4%B8%AD%E6%96%87.json", name: '中文.json' },
    { header: "attachment; filename*=utf-8'en'caf%C3%A9; filename=plain.json", name: 'café' },
    { header: "attachment; filename*=ISO-8859-1''%A3%20rates", name: '£ rates' },
    // An extended value that cannot be decoded leaves the plain one.
    { header: "attachment; filename*=UTF-8''bad%ZZ; filename=plain.json", name: 'plain.json' },
    { header: "attachment; filename*=UTF-8''%FF%FE; filename=plain.json", name: 'plain.json' },
    { header: "attachment; filename*=KOI8-R''%C1; filename=plain.json", name: 'plain.json' },
    // A malformed escape gives no name rather than an error.
    { header: 'attachment; filename=a%zz', name: undefined },
    { header: 'attachment; filename="100%.json"', name: undefined },
  ])('$header', ({ header, name }) => {
    expect(file_name_from_content_disposition(header)).toBe(name);
  });
});
