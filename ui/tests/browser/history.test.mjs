import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot } from './harness.mjs';
import { expectText, fake, pagesForThisFile, waitForWorkingView } from './fake-bridge.mjs';

const open = pagesForThisFile();

const NOW = Date.parse('2026-03-02T10:00:01Z');
const ENTRIES = [
  { id: 3, text: 'Buy oat milk and bread on the way home.', createdAt: NOW - 30_000, sourceType: 'microphone', sourceName: '', durationMs: 4_200 },
  { id: 2, text: `Quarterly planning notes: ${'budget'.repeat(40)}`, createdAt: NOW - 3 * 3_600_000, sourceType: 'imported_file', sourceName: 'planning.m4a', durationMs: 187_000 },
  { id: 1, text: 'Call the dentist.', createdAt: NOW - 2 * 86_400_000, sourceType: 'microphone', sourceName: null, durationMs: 0 },
];

const items = (page) => page.getByTestId('history-item');

describe('history tab', () => {
  test('lists entries, searches after 300 ms, deletes and refetches', async () => {
    const { page } = await open({
      clock: true,
      answers: {
        get_transcription_history: { value: ENTRIES },
        search_transcription_history: { value: [ENTRIES[0]] },
      },
    });
    await waitForWorkingView(page);
    await items(page).nth(2).waitFor();
    const metas = await items(page).locator('.meta-line').allTextContents();
    assert.deepEqual(metas, ['Microphone4 sJust now', 'planning.m4a3 m 7 s3h ago', 'Microphone2d ago']);
    const preview = await items(page).nth(1).locator('.history-text').textContent();
    assert.equal(Array.from(preview).length, 151);
    assert.ok(preview.endsWith('…'));
    await screenshot(page, 'history');

    const search = page.getByLabel('Search transcriptions');
    await search.pressSequentially(' mil', { delay: 10 });
    await page.clock.runFor(250);
    assert.equal((await fake.calls(page, 'search_transcription_history')).length, 0);
    await search.press('k');
    await page.clock.runFor(299);
    assert.equal((await fake.calls(page, 'search_transcription_history')).length, 0);
    await page.clock.runFor(2);
    assert.deepEqual((await fake.calls(page, 'search_transcription_history')).map((c) => c.args), [{ query: 'milk' }]);
    await expectText(items(page).locator('.history-text'), ENTRIES[0].text);

    await fake.set(page, 'delete_transcription_entry', { defer: true });
    const del = items(page).getByRole('button', { name: 'Delete transcription' });
    await del.click();
    await expectText(del, 'Deleting…');
    assert.equal(await del.isDisabled(), true);
    await fake.resolve(page, 'delete_transcription_entry', null);
    await page.getByText('No matches for that search.').waitFor();
    assert.deepEqual((await fake.calls(page, 'delete_transcription_entry'))[0].args, { id: 3 });

    await fake.set(page, 'search_transcription_history', { value: [] });
    await fake.emit(page, 'history-updated', null);
    await page.getByText('No matches for that search.').waitFor();
    const searches = await fake.calls(page, 'search_transcription_history');
    assert.equal(searches.length, 2);
    assert.deepEqual(searches[1].args, { query: 'milk' });

    await page.getByRole('button', { name: 'Clear search' }).click();
    await page.clock.runFor(300);
    await items(page).nth(2).waitFor();
    await page.close();
  });

  test('a failed delete refreshes the list; a failed fetch keeps the old one', async () => {
    const { page } = await open({
      answers: {
        get_transcription_history: { value: ENTRIES },
        delete_transcription_entry: { error: 'Entry with id 1 not found' },
      },
    });
    await waitForWorkingView(page);
    await items(page).nth(2).waitFor();
    await fake.set(page, 'get_transcription_history', { value: ENTRIES.slice(0, 2) });
    const del = items(page).nth(2).getByRole('button', { name: 'Delete transcription' });
    await del.click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="history-item"]').length === 2);

    await fake.set(page, 'get_transcription_history', { error: 'database is locked' });
    await fake.emit(page, 'history-updated', null);
    await page.getByText('Failed to load history: database is locked').waitFor();
    assert.equal(await items(page).count(), 2);
    await page.close();
  });

  test('an outdated answer is dropped', async () => {
    const { page } = await open({ answers: { get_transcription_history: { defer: true } } });
    await waitForWorkingView(page);
    await page.getByText('Loading history…').waitFor();
    await fake.emit(page, 'history-updated', null);
    assert.deepEqual(await fake.pending(page), ['get_transcription_history', 'get_transcription_history']);
    // The newer fetch answers first; the older one's later answer is dropped.
    await fake.resolveNewest(page, 'get_transcription_history', ENTRIES);
    await items(page).nth(2).waitFor();
    await fake.resolve(page, 'get_transcription_history', []);
    // A failed fetch keeps the list it has: whatever the dropped answer would have left.
    await fake.set(page, 'get_transcription_history', { error: 'database is locked' });
    await fake.emit(page, 'history-updated', null);
    await page.getByText('Failed to load history: database is locked').waitFor();
    assert.equal(await items(page).count(), 3);
    await page.close();
  });

  test('entry text holding markup is shown as text', async () => {
    const hostile = '<img src=x onerror="window.__injected = true">';
    const { page } = await open({
      answers: { get_transcription_history: { value: [{ ...ENTRIES[0], text: hostile, sourceName: '<b>x</b>.wav' }] } },
    });
    await waitForWorkingView(page);
    await expectText(items(page).locator('.history-text'), hostile);
    await expectText(items(page).locator('.meta-source'), '<b>x</b>.wav');
    assert.equal(await page.locator('#root img, #root b').count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    await page.close();
  });
});
