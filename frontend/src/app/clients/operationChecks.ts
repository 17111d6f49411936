// Argument rules shared by the skill, MCP server and memory clients. Each check fails with
// "Invalid <label>: <message>" before any command is sent.
import { z } from '../../shared/schemaConfig';
import { requireText } from './scheduler';

const NAME = /^[a-z0-9][a-z0-9_-]{1,63}$/;
export const NAME_RULE_MESSAGE = "use lowercase letters, numbers, '-' or '_'";
export const ALIAS_LENGTH_MESSAGE = 'must be at most 64 characters';
export const ALIAS_CHARS_MESSAGE = 'must not contain control characters, path separators, or start with @';
const ALIAS_MAX = 64;

const invalid = (label: string, message: string) => new Error(`Invalid ${label}: ${message}`);

/** A skill or server name: trimmed, lower-cased, 2 to 64 of a-z 0-9 _ -, starting with a letter or digit. */
export function checkName(value: unknown, label: string): string {
  const name = requireText(value, label).toLowerCase();
  if (!NAME.test(name)) throw invalid(label, NAME_RULE_MESSAGE);
  return name;
}

/** An optional target name: blank is absent, else the name rule. */
export function checkTargetName(value: unknown, label: string): string | undefined {
  if (value == null || (typeof value === 'string' && value.trim() === '')) return undefined;
  return checkName(value, label);
}

/** A path: trimmed, not empty. */
export function checkPath(value: unknown, label: string): string {
  return requireText(value, label);
}

// Codes 0-31 and 127-159.
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

/** A skill alias: trimmed, empty allowed, at most 64 code points, no "@" start, separators or control characters. */
export function checkAlias(value: unknown, label = 'skill alias'): string {
  const alias = typeof value === 'string' ? value.trim() : '';
  if ([...alias].length > ALIAS_MAX) throw invalid(label, ALIAS_LENGTH_MESSAGE);
  if (alias.startsWith('@') || alias.includes('/') || alias.includes('\\') || CONTROL.test(alias)) {
    throw invalid(label, ALIAS_CHARS_MESSAGE);
  }
  return alias;
}

/** An optional UI language: trimmed, lower-cased, one of zh, en, ja. */
export function checkUiLanguage(value: unknown, label: string): 'zh' | 'en' | 'ja' | undefined {
  if (value == null) return undefined;
  const language = typeof value === 'string' ? value.trim().toLowerCase() : '';
  if (language === 'zh' || language === 'en' || language === 'ja') return language;
  throw invalid(label, 'expected one of zh, en, ja');
}

/** A count in an answer: a non-negative integer. */
export const count = z.number().int().min(0);
// A text that may be missing or null, read as ''.
export const emptyText = z.string().nullish().transform((v) => v ?? '');
