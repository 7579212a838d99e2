import js from '@eslint/js';
import compat from 'eslint-plugin-compat';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

// APIs newer than Chromium 102 that the browser-compatibility check cannot see through types.
const TOO_NEW = [
  ['Array', 'toSorted'],
  ['Array', 'toReversed'],
  ['Array', 'toSpliced'],
  ['Array', 'with'],
  ['URL', 'canParse'],
  ['AbortSignal', 'timeout'],
  ['AbortSignal', 'any'],
  ['Promise', 'withResolvers'],
  ['Object', 'groupBy'],
  ['Map', 'groupBy'],
  ['Array', 'fromAsync'],
];
const NEWER_METHODS = ['toSorted', 'toReversed', 'toSpliced', 'checkVisibility'];

export default tseslint.config(
  { ignores: ['dist', 'dist-hostsim', 'node_modules'] },
  {
    files: ['src/**/*.{ts,tsx}'],
    extends: [js.configs.recommended, ...tseslint.configs.recommended, compat.configs['flat/recommended']],
    languageOptions: { globals: globals.browser },
    settings: { browsers: ['chrome 102'], polyfills: [] },
    plugins: { 'react-hooks': reactHooks },
    rules: {
      ...reactHooks.configs.recommended.rules,
      'no-restricted-properties': [
        'error',
        ...TOO_NEW.map(([object, property]) => ({ object, property, message: 'not in Chromium 102' })),
      ],
      'no-restricted-syntax': [
        'error',
        ...NEWER_METHODS.map((m) => ({
          selector: `CallExpression[callee.property.name="${m}"]`,
          message: `${m}() is not in Chromium 102`,
        })),
        { selector: 'ForOfStatement[await=true]', message: 'for await over streams is not in Chromium 102' },
      ],
      'no-throw-literal': 'off',
    },
  },
  {
    files: ['src/**/*.test.{ts,tsx}', 'src/test-support/**'],
    rules: { 'compat/compat': 'off' },
  },
  {
    files: ['vite.config.ts', 'eslint.config.js', 'scripts/**/*.mjs', 'test-host/**/*.{ts,mjs}'],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    languageOptions: { globals: globals.node },
  },
);
