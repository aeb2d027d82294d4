import { describe, test, expect } from 'vitest';
import {
  specificityScore, detectGameSystem, composeDirective, GENERIC_DIRECTIVES, SYSTEM_DIRECTIVES, TEMPLATES,
} from '$lib/templates.js';

const words = (n, extra = '') => [...Array(n)].map((_, i) => `w${i}`).join(' ') + extra;

describe('specificityScore', () => {
  test.each([
    ['empty', '', 0],
    ['blanks only', '   \n\t ', 0],
    ['four plain words', 'a goblin shaman boss', 0.2],
    ['four words, "?" and "and"', 'goblins and kobolds allied?', 0.5],
    ['seven words with "with"', 'a knight with w3 w4 w5 w6', 0.35 + 0.1],
    ['eight words with "with"', 'a knight with w3 w4 w5 w6 w7', 0.5],
    ['eleven words with a comma', words(10, ', w10'), 0.55 + 0.2 + 0.1],
    ['twelve plain words', words(12), 0.8],
    ['thirteen plain words', words(13), 0.65 + 0.2],
    ['joining word inside another word', 'Andrew whoever thatch withers', 0.2],
    ['joining word in capitals', 'orcs AND trolls', 0.15 + 0.1],
    ['a semicolon', 'orcs; trolls', 0.1 + 0.1],
    ['capped at one', words(40, '.'), 1],
  ])('%s', (_, q, score) => expect(specificityScore(q)).toBe(score));

  test('thirteen plain words reach the 0.85 threshold in double arithmetic', () => {
    expect(specificityScore(words(13))).toBeGreaterThanOrEqual(0.85);
  });
});

describe('detectGameSystem', () => {
  test.each([
    [['Shadowrun 5th Edition Core', 'Pathfinder Core Rulebook'], 'shadowrun5e'],
    [['PZO1110 Core Rulebook'], 'pathfinder1e'],
    [["Player's Handbook"], 'dnd5e'],
    [['Player’s Handbook'], 'generic'],
    [['Monster Manual 2014'], 'dnd5e'],
    [['Dungeon Master Guide'], 'dnd5e'],
    [['A Peril in Pinebrook'], 'dnd5e'],
    [['Dungeons & Dragons Basic', 'Pathfinder Bestiary'], 'pathfinder1e'],
    [['Mage: The Ascension'], 'generic'],
    [[], 'generic'],
  ])('%j is %s', (names, system) => expect(detectGameSystem(names)).toBe(system));

  test('names are joined, so a rule may match across two books', () => {
    expect(detectGameSystem(['Secrets of the', 'Pinebrook Woods'])).toBe('dnd5e');
  });
});

describe('composeDirective', () => {
  const sparse = 'a goblin shaman boss';
  const detailed = 'A grizzled dwarven smith who forges cursed blades, with a secret debt to a thieves guild.';
  const dnd = ["Player's Handbook"];
  const g = GENERIC_DIRECTIVES;
  const s = SYSTEM_DIRECTIVES;

  test.each([
    ['npc, D&D book: system text runs into the question', 'npc', sparse, dnd, s.dnd5e.npc.full + sparse],
    ['item, D&D book: generic text, then "Query: "', 'item', sparse, dnd, `${g.item.full}\n\nQuery: ${sparse}`],
    ['no books: generic pairs', 'npc', sparse, [], g.npc.full + sparse],
    ['system encounter full ends in "Query: "', 'encounter', sparse, ['Shadowrun'], s.shadowrun5e.encounter.full + sparse],
    ['system encounter light ends in a full stop', 'encounter', detailed, ['Shadowrun'],
      `${s.shadowrun5e.encounter.light}\n\nQuery: ${detailed}`],
    ['dnd5e freeform full ends without a colon', 'freeform', sparse, dnd, `${s.dnd5e.freeform.full}\n\nQuery: ${sparse}`],
    ['freeform at 0.85 or more: bare question', 'freeform', words(13), dnd, words(13)],
    ['npc at 0.85 or more: light text', 'npc', words(10, ', w10'), [], g.npc.light + words(10, ', w10')],
    ['freeform at 0.8: light text', 'freeform', words(12), [], `${g.freeform.light}\n\nQuery: ${words(12)}`],
    ['template outside the table: bare question', 'rules', sparse, dnd, sparse],
  ])('%s', (_, template, q, names, expected) => expect(composeDirective(template, q, names, {})).toBe(expected));

  test('a user pair wins over the system pair; its empty text falls back to the next source', () => {
    const user = { npc: { full: 'Make an NPC:', light: '' } };
    expect(composeDirective('npc', sparse, dnd, user)).toBe(`Make an NPC:${sparse}`);
    expect(composeDirective('npc', detailed, dnd, user)).toBe(s.dnd5e.npc.light + detailed);
    expect(composeDirective('hook', detailed, dnd, user)).toBe(`${g.hook.light}\n\nQuery: ${detailed}`);
    const userHook = { hook: { full: 'Hooks only', light: '' } };
    expect(composeDirective('hook', sparse, [], userHook)).toBe(`Hooks only\n\nQuery: ${sparse}`);
  });
});

describe('directive texts', () => {
  // Lengths in UTF-16 code units: any edit of a text shows here.
  const LENGTHS = [
    ['generic', 'npc', 1909, 963],
    ['generic', 'encounter', 1266, 607],
    ['generic', 'item', 865, 350],
    ['generic', 'hook', 310, 158],
    ['generic', 'location', 313, 151],
    ['generic', 'recap', 337, 158],
    ['generic', 'freeform', 417, 167],
    ['dnd5e', 'npc', 2143, 671],
    ['dnd5e', 'encounter', 537, 213],
    ['dnd5e', 'freeform', 1005, 306],
    ['pathfinder1e', 'npc', 1265, 431],
    ['pathfinder1e', 'encounter', 503, 171],
    ['pathfinder1e', 'freeform', 953, 308],
    ['shadowrun5e', 'npc', 1263, 545],
    ['shadowrun5e', 'encounter', 666, 215],
    ['shadowrun5e', 'freeform', 421, 238],
  ];
  const pairOf = (source, t) => (source === 'generic' ? GENERIC_DIRECTIVES[t] : SYSTEM_DIRECTIVES[source][t]);

  test('seven generic pairs, one per template, and nine game-system pairs', () => {
    expect(Object.keys(GENERIC_DIRECTIVES)).toEqual(TEMPLATES.map((t) => t.id));
    expect(Object.keys(SYSTEM_DIRECTIVES)).toEqual(['dnd5e', 'pathfinder1e', 'shadowrun5e']);
    for (const sys of Object.values(SYSTEM_DIRECTIVES)) expect(Object.keys(sys)).toEqual(['npc', 'encounter', 'freeform']);
  });

  test.each(LENGTHS)('%s %s: full %d, light %d characters', (source, t, full, light) => {
    const pair = pairOf(source, t);
    expect([pair.full.length, pair.light.length]).toEqual([full, light]);
    for (const text of [pair.full, pair.light]) {
      expect(text).not.toMatch(/\\n|\\u0022/);
      expect(text).not.toMatch(/^\s/);
    }
  });

  test('endings the composition relies on', () => {
    for (const [source, t] of LENGTHS) {
      const pair = pairOf(source, t);
      if (t === 'npc') {
        expect(pair.full.endsWith('NPC request: ')).toBe(true);
        expect(pair.light.endsWith('NPC request: ')).toBe(true);
      }
      if (t === 'encounter' && source !== 'generic') {
        expect(pair.full.endsWith('\n\nQuery: ')).toBe(true);
        expect(pair.light.endsWith('.')).toBe(true);
      }
    }
    expect(SYSTEM_DIRECTIVES.dnd5e.freeform.full).toContain('"[From 5e rules:]"');
    expect(GENERIC_DIRECTIVES.npc.full).toContain('\n  - If the NPC type is FROM THE SAME');
  });
});
