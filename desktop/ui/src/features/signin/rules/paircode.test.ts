import { describe, expect, it } from 'vitest';
import { canSubmitCode, pairParts, parsePairInput } from './paircode';

const KEY = 'ab'.repeat(32);

describe('pairing code field', () => {
  it.each([
    ['k7qd m2xp', 'K7QD-M2XP', null, true],
    ['k7qd-m2x', 'K7QD-M2X', null, false],
    ['ab1', 'AB1', null, false],
    ['abcd', 'ABCD', null, false],
    ['ABCD-EFGH-IJ', 'ABCD-EFGH', null, true],
    ['  а-b_c!d e f g h', 'BCDE-FGH', null, false],
    [`abcd-efgh.${KEY}`, `ABCD-EFGH.${KEY}`, KEY, true],
    [`ABCD-EFGH.${KEY.toUpperCase()}`, `ABCD-EFGH.${KEY}`, KEY, true],
    // a key being typed stays, and the code waits for it to be whole
    ['abcd-efgh.abc123', 'ABCD-EFGH.abc123', null, false],
    ['ABCD-EFGH.', 'ABCD-EFGH.', null, false],
    [`ABCD-EFGH.${KEY}ff`, `ABCD-EFGH.${KEY}`, KEY, true],
    [`  ABCD-EFGH.${KEY}\n`, `ABCD-EFGH.${KEY}`, KEY, true],
    [`.${KEY}`, `.${KEY}`, KEY, false],
  ])('%j shows %j', (typed, shown, key, ok) => {
    const p = parsePairInput(typed);
    expect(p.display).toBe(shown);
    expect(p.key).toBe(key);
    expect(canSubmitCode(p)).toBe(ok);
    // the shown text reads back as itself, so editing it keeps both parts
    expect(parsePairInput(p.display)).toEqual(p);
  });

  it.each([
    ['abcd-efgh', 'Код: ABCD-EFGH', /^Ключ шифрования: нет/],
    ['abcd', 'Код: 4 из 8 знаков', /^Ключ шифрования: нет/],
    ['abcd-efgh.abab', 'Код: ABCD-EFGH', /^Ключ шифрования: 4 из 64 знаков/],
    [`abcd-efgh.${KEY}`, 'Код: ABCD-EFGH', /^Ключ шифрования: abab…abab — целиком$/],
  ])('%j names both parts', (typed, code, key) => {
    const parts = pairParts(parsePairInput(typed));
    expect(parts.code).toBe(code);
    expect(parts.key).toMatch(key);
  });
});
