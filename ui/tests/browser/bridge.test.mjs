import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { fake, pagesForThisFile, waitForWorkingView } from './fake-bridge.mjs';

const open = pagesForThisFile();

// What the page's bridge gets back for one call, as the shell would answer it.
const call = (page, cmd, args) =>
  page.evaluate(
    ([c, a]) =>
      window.webkit.messageHandlers.murlin.postMessage(JSON.stringify({ cmd: c, args: a })).then(
        (value) => ({ value }),
        (error) => ({ error: String(error) }),
      ),
    [cmd, args],
  );

describe('the fake bridge answers as the shell does', () => {
  test("the page's start-up calls are all accepted; unknown names and bad arguments are refused", async () => {
    const { page } = await open();
    await waitForWorkingView(page);
    assert.deepEqual(await fake.refusals(page), []);
    assert.deepEqual(await call(page, 'stop_recordin', {}), { error: 'Command stop_recordin not found' });
    assert.deepEqual(await call(page, 'delete_transcription_entry', {}), {
      error: 'invalid args `id` for command `delete_transcription_entry`: command delete_transcription_entry missing required key id',
    });
    assert.deepEqual(await call(page, 'get_transcription_history', { limit: '100' }), {
      error: 'invalid args `limit` for command `get_transcription_history`: invalid type: string "100", expected i64',
    });
    assert.deepEqual(await call(page, 'plugin:shell|execute', {}), { error: 'plugin:shell|execute not allowed' });
    assert.deepEqual(await call(page, 'get_transcription_history', { limit: 100 }), { value: [] });
    await page.close();
  });
});
