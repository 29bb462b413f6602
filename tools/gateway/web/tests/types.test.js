// Every documented use type-checks with `tsc --strict`: the browser's WebSocket class, ws's class
// in Node, and node.js's TCP and UDP (examples/), and every JavaScript example of the documents
// (docs/gateway.md, docs/clients.md, README.md), as a JavaScript file checked by tsc. The sources
// are copied beside the dev dependencies, so that `ostavin` and `ostavin/node` resolve as they do
// for a game that installed the package.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { cpSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { repositoryRoot, resolveDevDependency } from './support.js';

const webFolder = join(dirname(fileURLToPath(import.meta.url)), '..');
const typescriptFolder = dirname(resolveDevDependency('typescript/package.json'));
const nodeModules = dirname(typescriptFolder);

let folder;
let documentedCount = 0;
before(() => {
  folder = mkdtempSync(join(tmpdir(), 'ostavin-types-'));
  for (const name of ['package.json', 'ostavin.js', 'ostavin.d.ts', 'node.js', 'node.d.ts', 'examples']) {
    cpSync(join(webFolder, name), join(folder, name), { recursive: true });
  }
  symlinkSync(nodeModules, join(folder, 'node_modules'));
  // The documents' examples: in the browser's project those that import 'ostavin', in Node's
  // those that import 'ostavin/node'.
  const documented = { browser: [], node: [] };
  const documents = [join(repositoryRoot, 'docs', 'gateway.md'), join(repositoryRoot, 'docs', 'clients.md'), join(webFolder, 'README.md')];
  for (const document of documents) {
    for (const [, code] of readFileSync(document, 'utf8').matchAll(/```js\n([\s\S]*?)```/g)) {
      const kind = code.includes("from 'ostavin/node'") ? 'node' : code.includes("from 'ostavin'") ? 'browser' : null;
      if (!kind) continue;
      const file = `documented-${documented.browser.length + documented.node.length}.mjs`;
      writeFileSync(join(folder, 'examples', file), `// @ts-check\n${code}`);
      documented[kind].push(file);
    }
  }
  for (const kind of ['browser', 'node']) {
    const project = JSON.parse(readFileSync(join(folder, 'examples', `tsconfig.${kind}.json`), 'utf8'));
    project.compilerOptions.allowJs = project.compilerOptions.checkJs = true;
    project.files.push(...documented[kind]);
    writeFileSync(join(folder, 'examples', `tsconfig.${kind}.json`), JSON.stringify(project));
  }
  documentedCount = documented.browser.length + documented.node.length;
});

test('the documents have JavaScript examples to check', () => assert.ok(documentedCount >= 4, `${documentedCount}`));
after(() => rmSync(folder, { recursive: true, force: true }));

function typeCheck(project) {
  return spawnSync(process.execPath, [join(typescriptFolder, 'bin', 'tsc'), '-p', project], { cwd: folder, encoding: 'utf8' });
}

for (const project of ['examples/tsconfig.browser.json', 'examples/tsconfig.node.json']) {
  test(`tsc --strict --noEmit -p ${project}`, () => {
    const result = typeCheck(project);
    assert.equal(result.status, 0, result.stdout + result.stderr);
  });
}

test('a misuse is caught: a send with its arguments swapped', () => {
  writeFileSync(join(folder, 'examples', 'wrong.ts'), "import { Client } from 'ostavin';\nnew Client().sendChannelMessage('lobby', 0, 'x');\n");
  writeFileSync(join(folder, 'examples', 'tsconfig.wrong.json'), JSON.stringify({ extends: './tsconfig.browser.json', files: ['wrong.ts'] }));
  const result = typeCheck('examples/tsconfig.wrong.json');
  assert.notEqual(result.status, 0);
  assert.match(result.stdout, /wrong\.ts\(2,\d+\): error TS2345/);
});
