import { describe, test, expect } from 'vitest';
import { specificityScore } from '$lib/templates.js';

describe('specificityScore', () => {
  test.each([
    ['', 0],
    ['a goblin shaman boss', 0.2],
  ])('%j scores %d', (q, s) => expect(specificityScore(q)).toBe(s));
});
