/**
 * Message lookup and the page's language. `current_language` is one per page: "en" when the page
 * loads, then whatever `load_language` or `reload_language` read. The tables never change while
 * the program runs.
 */

import { invoke } from '../bridge';
import { MESSAGE_TABLES, type Language, type MessageKey } from './message-tables';
import { page_state } from './page-state';
import { read_setting, write_setting, SETTING_KEYS } from './settings-store';

export type { Language, MessageKey } from './message-tables';

export type PlaceholderValues = Record<string, string | number | boolean | null | undefined>;

const page = page_state('language', () => ({ language: 'en' as Language }));

export function current_language(): Language {
  return page.language;
}


function escapeRegExp(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/**
 * The text of `key` in the page's language, with placeholders filled in. The second argument is
 * either the fallback text or the placeholder values; with values, the third may be the fallback.
 * A key the table lacks gives the fallback when one is given and not empty, else the key itself,
 * after a console warning. The other language's table is never consulted.
 */
export function translate(key: MessageKey | (string & {}), values?: PlaceholderValues | string, fallback?: string): string {
  let placeholders: PlaceholderValues | undefined;
  if (typeof values === 'string') fallback = values;
  else placeholders = values;

  const table: Readonly<Record<string, string>> = MESSAGE_TABLES[page.language];
  let text = Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
  if (text === undefined) {
    console.warn(`Translation for "${key}" not found in "${page.language}"`);
    text = fallback ? fallback : key;
  }
  if (placeholders) {
    for (const [name, value] of Object.entries(placeholders)) {
      const pattern = new RegExp(`\\{\\{\\s*${escapeRegExp(name)}\\s*\\}\\}`, 'g');
      const replacement = String(value);
      // A function replacer inserts the value literally: "$&" and the like stay as they are.
      text = text.replace(pattern, () => replacement);
    }
  }
  return text;
}

/**
 * The language to use: the stored choice, else the operating system's locale ("zh" when it
 * starts with "zh", else "en"). Nothing is stored. A stored value other than "en" or "zh" (only
 * a hand-edited file holds one) counts as no choice.
 */
export async function stored_language(): Promise<Language> {
  const stored = await read_setting(SETTING_KEYS.language);
  if (stored === 'en' || stored === 'zh') return stored;
  const locale = await invoke('plugin:os|locale');
  return typeof locale === 'string' && locale.startsWith('zh') ? 'zh' : 'en';
}

export async function write_language(lang: Language): Promise<void> {
  await write_setting(SETTING_KEYS.language, lang);
}

/** Sets the page's language from the store; a failure leaves "en" and never escapes. */
export async function load_language(): Promise<Language> {
  try {
    page.language = await stored_language();
  } catch (err) {
    console.error('Failed to initialize language:', err);
    page.language = 'en';
  }
  return page.language;
}

/** Like `load_language`, but a failure reaches the caller (the language switch stops there). */
export async function reload_language(): Promise<Language> {
  page.language = await stored_language();
  return page.language;
}
