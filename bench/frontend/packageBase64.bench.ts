// The Base64 text of a 20 MiB skill package before it is staged. Target: at most 150 ms.
import { test } from 'vitest';
import { bytesToBase64 } from '../../frontend/src/app/deepLinks';

const SIZE = 20 * 1024 * 1024;

test('Base64 text of a 20 MiB package', () => {
  const bytes = new Uint8Array(SIZE);
  for (let i = 0; i < SIZE; i++) bytes[i] = (i * 2654435761) >>> 24;
  const runs: number[] = [];
  let length = 0;
  for (let r = 0; r < 5; r++) {
    const start = performance.now();
    length = bytesToBase64(bytes).length;
    runs.push(performance.now() - start);
  }
  runs.sort((a, b) => a - b);
  console.log(`package base64: ${SIZE} bytes -> ${length} chars; median ${runs[2]!.toFixed(1)} ms, best ${runs[0]!.toFixed(1)} ms (target <= 150 ms)`);
});
