/**
 * Texts of the repair dialog's confirmation that the shared message tables do not hold yet, in
 * the same two languages; the tables can take them over under the same keys.
 */

import { current_language } from '../utils/i18n';

const TEXTS = {
  en: {
    prestart_clean_up: 'Clean up',
    prestart_confirm_hint: 'These processes hold the proxy port. End them and connect?',
  },
  zh: {
    prestart_clean_up: '清理',
    prestart_confirm_hint: '以下进程占用了代理端口。结束这些进程并继续连接？',
  },
} as const;

export type PrestartTextKey = keyof (typeof TEXTS)['en'];

export function prestart_text(key: PrestartTextKey): string {
  return TEXTS[current_language()][key];
}
