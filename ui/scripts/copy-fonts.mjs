// Copies the two variable fonts (Latin subset) under the fixed names the stylesheet uses.
import { copyFileSync, mkdirSync, readFileSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const fonts = [
  ['@fontsource-variable/raleway/files/raleway-latin-wght-normal.woff2', 'raleway-v37-latin-variable.woff2'],
  ['@fontsource-variable/crimson-pro/files/crimson-pro-latin-wght-normal.woff2', 'crimson-pro-v28-latin-variable.woff2'],
];
const outDir = join(root, 'public', 'fonts');
mkdirSync(outDir, { recursive: true });
for (const [from, to] of fonts) {
  const source = join(root, 'node_modules', from);
  const target = join(outDir, to);
  if (existsSync(target) && readFileSync(target).equals(readFileSync(source))) continue;
  copyFileSync(source, target);
}
