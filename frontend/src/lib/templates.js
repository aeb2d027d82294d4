// The template table and the composition of the directive sent with a question.
import DIRECTIVES from './directives.json';

export const TEMPLATES = [
  { id: 'npc', label: 'NPC', icon: '◈',
    placeholder: 'Generate a rival faction agent who has infiltrated the local medical establishment...',
    hint: 'Faction, role, personality hook, abilities' },
  { id: 'encounter', label: 'Encounter', icon: '⚔',
    placeholder: 'An enemy strike team intercepts the party at a hospital...',
    hint: 'Location, antagonists, complications, stakes' },
  { id: 'item', label: 'Item / Device', icon: '◉',
    placeholder: 'A surveillance device disguised as an everyday object...',
    hint: 'Function, mechanics, cost, limitations' },
  { id: 'hook', label: 'Plot Hook', icon: '◎',
    placeholder: 'Something is disrupting the flow of power in the university district...',
    hint: 'Inciting incident, factions involved, mystery angle' },
  { id: 'location', label: 'Location', icon: '◍',
    placeholder: 'A secret facility disguised as a legitimate business...',
    hint: 'Purpose, atmosphere, key NPCs, secrets' },
  { id: 'recap', label: 'Session Recap', icon: '◌',
    placeholder: 'Paste your session notes here and get a polished recap...',
    hint: 'Raw notes → narrative summary with continuity hooks' },
  { id: 'freeform', label: 'Freeform', icon: '◬',
    placeholder: 'Ask Tomeva anything about your library...',
    hint: 'Natural language query across all indexed books' },
];

export const GENERIC_DIRECTIVES = DIRECTIVES.generic;
export const SYSTEM_DIRECTIVES = DIRECTIVES.systems;

export const templateRecord = (id) => TEMPLATES.find((t) => t.id === id) ?? null;
/** The icon lists show for a template; "◬" for an id without a record. */
export const templateIcon = (id) => templateRecord(id)?.icon ?? '◬';

/** The game system of a selection of books, by their names. */
export function detectGameSystem(names) {
  const text = names.map((n) => String(n).toLowerCase()).join(' ');
  if (text.includes('shadowrun')) return 'shadowrun5e';
  if (text.includes('pzo') || text.includes('pathfinder')) return 'pathfinder1e';
  const dnd = ['dungeons', "player's handbook", 'dungeon master', 'monster manual', 'pinebrook', 'peril in pinebrook'];
  if (dnd.some((m) => text.includes(m))) return 'dnd5e';
  return 'generic';
}

const JOINING_WORD = /(?<![\p{L}\p{N}_])(and|with|who|that)(?![\p{L}\p{N}_])/iu;

/** How detailed a question is, from 0 (sparse) to 1 (detailed). */
export function specificityScore(question) {
  const trimmed = question.trim();
  const n = trimmed === '' ? 0 : trimmed.split(/\s+/u).length;
  let s = Math.min(n / 20, 1);
  if (/[.!?]/.test(question) || n > 8) s = Math.min(s + 0.2, 1);
  if (/[,;]/.test(question) || JOINING_WORD.test(question)) s = Math.min(s + 0.1, 1);
  return s;
}

const STRUCTURED = new Set(['npc', 'encounter', 'item', 'hook', 'location', 'recap']);

/** The directive sent with a question: a built-in or user text, then the question. */
export function composeDirective(template, question, bookNames, userDirectives = {}) {
  const user = Object.hasOwn(userDirectives ?? {}, template) ? userDirectives[template] : null;
  const system = bookNames.length > 0 ? detectGameSystem(bookNames) : 'generic';
  const builtIn = SYSTEM_DIRECTIVES[system]?.[template] ?? GENERIC_DIRECTIVES[template] ?? null;
  const pair = user ?? builtIn;
  if (!pair) return question;
  const h = specificityScore(question);
  if (!STRUCTURED.has(template) && h >= 0.85) return question;
  const kind = h < 0.5 ? 'full' : 'light';
  let text = pair[kind];
  if (user && !text) text = builtIn?.[kind];
  if (!text) return question;
  if (text.trimEnd().endsWith(':')) return text + question;
  return `${text}\n\nQuery: ${question}`;
}
