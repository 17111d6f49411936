// Joining the lines of a long text.

/**
 * Joins lines with `separator`. Concatenation is several times faster than `Array.join` on
 * the thousands of short strings that splitting a long answer gives.
 */
export function joinLines(lines: readonly string[], separator = '\n'): string {
  let out = '';
  for (let i = 0; i < lines.length; i++) out += i === 0 ? lines[i] : separator + lines[i];
  return out;
}

/** Splits at CRLF or LF; a lone CR stays in its line. */
export function splitLines(text: string): string[] {
  return text.includes('\r') ? text.split(/\r?\n/) : text.split('\n');
}
