// The page's calls against the back end's real command table (exported from the C++ table by the
// build), and the shell's refusal texts that the fake bridge gives from that table.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { NOT_IN_BACK_END_YET, pageCommandTable, readExportedTable, shellRefusal } from '../command-table.mjs';
import { callProblems, collectPageCalls, uiRoot } from './page-calls.mjs';

const exported = readExportedTable();
const table = pageCommandTable(exported);

describe("the page's calls", () => {
  test('name only commands the back end holds, with the keys each reads', () => {
    const calls = collectPageCalls();
    // Sanity: the collector sees the page's calls, not nothing.
    assert.ok(calls.some((c) => c.name === 'transcribe_imported_audio'));
    assert.ok(calls.some((c) => c.name === 'get_transcription_history'));
    assert.deepEqual(callProblems(calls, table), []);
    const waiting = Object.keys(NOT_IN_BACK_END_YET).filter((name) => !(name in exported.commands));
    if (waiting.length > 0) console.log(`# not in the back end yet: ${waiting.join(', ')}`);
  });

  test('a misspelt name, a wrong or missing key and an unreadable name are found', () => {
    const dir = mkdtempSync(join(tmpdir(), 'murlin-page-calls-'));
    try {
      const file = join(dir, 'calls.ts');
      writeFileSync(
        file,
        `import { invoke, PluginCommand } from ${JSON.stringify(join(uiRoot, 'src', 'bridge'))};
import * as bridge from ${JSON.stringify(join(uiRoot, 'src', 'bridge'))};
const picked: string = 'start_recording';
export async function calls(limit?: number) {
  await invoke('stop_recordin');
  await invoke('transcribe_imported_audio', { pth: '/a.wav' });
  await invoke('get_transcription_history', { limit: 100 });
  await invoke('delete_transcription_entry', limit === undefined ? {} : { id: limit });
  await invoke('search_transcription_history', { query: limit === undefined ? undefined : 'x' } as { query?: string });
  await invoke(picked);
  await invoke('plugin:dialog|opne');
  await invoke(PluginCommand.dialogOpen, { options: {} });
  await bridge.invoke('is_recordin');
}
`,
      );
      const problems = callProblems(collectPageCalls([file], { moduleResolution: 100 /* bundler */, module: 99 /* esnext */ }), table);
      assert.deepEqual(
        problems.map((p) => p.replace(/^.*calls\.ts/, 'calls.ts')),
        [
          `calls.ts:5: stop_recordin is not in the back end's command table`,
          `calls.ts:6: transcribe_imported_audio reads no key pth`,
          `calls.ts:6: transcribe_imported_audio needs path`,
          `calls.ts:8: delete_transcription_entry needs id`,
          `calls.ts:9: search_transcription_history needs query, which the call may leave out`,
          `calls.ts:10: cannot tell which command invoke(picked) calls (give it a literal name)`,
          `calls.ts:11: plugin:dialog|opne is not granted to the page`,
          `calls.ts:13: is_recordin is not in the back end's command table`,
        ],
      );
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe("the shell's refusals, from the exported table", () => {
  const missing = (cmd, key) => `invalid args \`${key}\` for command \`${cmd}\`: command ${cmd} missing required key ${key}`;
  const invalid = (cmd, key, detail) => `invalid args \`${key}\` for command \`${cmd}\`: ${detail}`;
  const cases = [
    ['start_recordin', {}, 'Command start_recordin not found'],
    ['Start_recording', {}, 'Command Start_recording not found'],
    ['start_recording', {}, null],
    ['get_transcription_history', {}, null],
    ['get_transcription_history', { limit: null }, null],
    ['get_transcription_history', { limit: 100 }, null],
    ['get_transcription_history', { limit: -5 }, null],
    ['get_transcription_history', { limit: '100' }, invalid('get_transcription_history', 'limit', 'invalid type: string "100", expected i64')],
    ['get_transcription_history', { limit: 1.5 }, invalid('get_transcription_history', 'limit', 'invalid type: floating point `1.5`, expected i64')],
    ['delete_transcription_entry', {}, missing('delete_transcription_entry', 'id')],
    ['delete_transcription_entry', { id: null }, invalid('delete_transcription_entry', 'id', 'invalid type: null, expected i64')],
    ['delete_transcription_entry', { id: true }, invalid('delete_transcription_entry', 'id', 'invalid type: boolean `true`, expected i64')],
    ['search_transcription_history', { query: 5 }, invalid('search_transcription_history', 'query', 'invalid type: integer `5`, expected a string')],
    ['search_transcription_history', { query: 'say "hi"' }, null],
    ['save_transcription_entry', { text: ['a'] }, invalid('save_transcription_entry', 'text', 'invalid type: sequence, expected a string')],
    ['update_settings', {}, missing('update_settings', 'updates')],
    ['update_settings', { updates: [] }, invalid('update_settings', 'updates', 'invalid type: array, expected struct SettingsUpdate')],
    ['update_settings', { updates: { onboardingCompleted: true } }, null],
    ['transcribe_imported_audio', { options: {} }, missing('transcribe_imported_audio', 'path')],
    ['transcribe_imported_audio', { path: '/a.wav', options: 'x' }, invalid('transcribe_imported_audio', 'options', 'invalid type: expected an object')],
    ['transcribe_imported_audio', { path: '/a.wav', options: null }, null],
    ['transcribe_imported_audio', { path: '/a.wav' }, null],
    ['plugin:dialog|open', {}, null],
    ['plugin:dialog|opne', {}, 'plugin:dialog|opne not allowed'],
    ['plugin:window|title', {}, 'plugin:window|title is not available'],
  ];
  for (const [cmd, args, expected] of cases) {
    test(`${cmd} ${JSON.stringify(args)}`, () => {
      assert.equal(shellRefusal(table, cmd, args), expected);
    });
  }
});
