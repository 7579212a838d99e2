/**
 * Texts of the update row that the shared message tables do not hold yet, in the same two
 * languages; the tables can take them over under the same keys.
 */

import { current_language } from '../utils/i18n';

const TEXTS = {
  en: { update_check_failed: 'Update check failed' },
  zh: { update_check_failed: '检查更新失败' },
} as const;

export type UpdateTextKey = keyof (typeof TEXTS)['en'];

export function update_text(key: UpdateTextKey): string {
  return TEXTS[current_language()][key];
}
