// Opt-in analytics against a collector on 127.0.0.1 started here. The page is built once more
// with that collector as its analytics endpoint (the endpoint is a build setting).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, startServer } from './harness.mjs';
import { expectText, fake, openPage, waitForWorkingView } from './fake-bridge.mjs';

const uiDir = join(dirname(fileURLToPath(import.meta.url)), '..', '..');

/** Records every request; answers 200 with CORS headers, or holds POSTs unanswered when `hang` is set. */
function startCollector() {
  const collector = { requests: [], hang: false, closedUnanswered: 0 };
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      collector.requests.push({ method: req.method, path: req.url, contentType: req.headers['content-type'], body: body ? JSON.parse(body) : null });
      res.setHeader('Access-Control-Allow-Origin', '*');
      res.setHeader('Access-Control-Allow-Headers', 'content-type');
      res.setHeader('Access-Control-Allow-Methods', 'POST');
      if (req.method === 'POST' && collector.hang) {
        res.on('close', () => {
          if (!res.writableEnded) collector.closedUnanswered += 1;
        });
        return;
      }
      res.writeHead(200, { 'content-type': 'application/json' }).end('{"status":1}');
    });
  });
  return new Promise((resolveStart) => {
    server.listen(0, '127.0.0.1', () => {
      collector.url = `http://127.0.0.1:${server.address().port}`;
      collector.posts = () => collector.requests.filter((r) => r.method === 'POST');
      collector.close = () => {
        server.closeAllConnections();
        return new Promise((r) => server.close(r));
      };
      resolveStart(collector);
    });
  });
}

let collector;
let server;
let browser;
let distDir;

before(async () => {
  collector = await startCollector();
  distDir = mkdtempSync(join(tmpdir(), 'murlin-ui-analytics-'));
  const built = spawnSync(process.execPath, [join(uiDir, 'node_modules', 'vite', 'bin', 'vite.js'), 'build', '--outDir', distDir, '--emptyOutDir', '--logLevel', 'error'], {
    cwd: uiDir,
    env: { ...process.env, VITE_MURLIN_ANALYTICS_ENDPOINT: `${collector.url}/` },
    encoding: 'utf8',
  });
  assert.equal(built.status, 0, built.stderr);
  server = await startServer(distDir);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  await collector?.close();
  if (distDir) rmSync(distDir, { recursive: true, force: true });
});

const consentBox = (page) => page.getByTestId('analytics-card').getByRole('checkbox', { name: 'Share setup milestones' });
const storage = (page) =>
  page.evaluate(() => ({
    consent: localStorage.getItem('murlin_activation_analytics_consent'),
    id: localStorage.getItem('murlin_posthog_distinct_id'),
    marker: localStorage.getItem('murlin_install_complete_captured'),
  }));

async function waitForPosts(count) {
  const deadline = Date.now() + 10000;
  while (collector.posts().length < count && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  assert.equal(collector.posts().length, count);
}

async function openSettings(page) {
  await waitForWorkingView(page);
  await page.getByRole('tab', { name: 'Settings' }).click();
  await page.getByTestId('analytics-card').waitFor();
}

async function micCheck(page) {
  const card = page.getByTestId('mic-check-card');
  await card.getByRole('button', { name: 'Start Mic Check' }).click();
  await card.getByRole('button', { name: 'Stop Mic Check' }).click();
  await expectText(card.locator('.badge'), 'Idle');
}

const FIXED = { app_surface: 'desktop', $process_person_profile: false, $geoip_disable: true };

describe('opt-in analytics', () => {
  test('consent off sends nothing; consent on sends install_complete once with only the allowed properties', async () => {
    collector.requests.length = 0;
    const { page } = await openPage(browser, server, { answers: { models_need_download: { value: true } } });
    const pageRequests = [];
    page.on('request', (request) => pageRequests.push(new URL(request.url())));

    // A download, a microphone check and a dictation without consent.
    await page.getByRole('button', { name: 'Download Models' }).click();
    await fake.emit(page, 'model-download-state', { type: 'Complete' });
    await openSettings(page);
    await micCheck(page);
    await page.locator('#recordButton').click();
    await expectText(page.locator('#recordButton'), 'Stop Recording');
    await fake.emit(page, 'transcription-partial', { text: 'hello', is_final: true, aggregate: 'hello' });
    await page.locator('#recordButton').click();
    await expectText(page.locator('#recordButton'), 'Start Recording');
    assert.deepEqual(await storage(page), { consent: null, id: null, marker: null });

    await consentBox(page).check();
    await waitForPosts(1);
    // Whatever the page did before consent would have reached the collector first.
    assert.deepEqual(
      collector.requests.map((r) => r.method).filter((m) => m !== 'OPTIONS'),
      ['POST'],
    );
    const capturePosts = pageRequests.filter((url) => url.pathname.startsWith('/capture'));
    assert.deepEqual(capturePosts.map((url) => url.origin), [collector.url], 'the only capture went to the collector');
    const [install] = collector.posts();
    assert.equal(install.path, '/capture/');
    assert.equal(install.contentType, 'application/json');
    assert.deepEqual(Object.keys(install.body), ['api_key', 'event', 'distinct_id', 'properties']);
    assert.equal(install.body.event, 'install_complete');
    assert.equal(install.body.api_key.length, 47);
    assert.match(install.body.distinct_id, /^desktop:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.deepEqual(install.body.properties, { ...FIXED, trigger: 'first_startup' });
    await page.waitForFunction(() => localStorage.getItem('murlin_install_complete_captured') === 'true');
    const stored = await storage(page);
    assert.deepEqual(stored, { consent: 'true', id: install.body.distinct_id, marker: 'true' });

    // The milestones after consent, without extra properties.
    await micCheck(page);
    await waitForPosts(2);
    assert.deepEqual(collector.posts()[1].body, { ...install.body, event: 'mic_check_complete', properties: FIXED });

    // A restart sends no second install event: the next request is the next milestone.
    await page.reload();
    await fake.set(page, 'models_need_download', { value: true });
    await waitForWorkingView(page);
    await fake.emit(page, 'model-download-state', { type: 'Complete' });
    await waitForPosts(3);
    assert.deepEqual(
      collector.posts().map((r) => r.body.event),
      ['install_complete', 'mic_check_complete', 'model_download_complete'],
    );
    await page.close();
  });

  test('opting out aborts a request in flight and forgets the identifier and the marker', async () => {
    collector.requests.length = 0;
    collector.hang = true;
    try {
      const { page, messages } = await openPage(browser, server);
      await page.evaluate(() => localStorage.clear());
      await openSettings(page);
      const failed = [];
      page.on('requestfailed', (request) => failed.push(new URL(request.url()).pathname));
      await consentBox(page).check();
      await waitForPosts(1);
      const { id } = await storage(page);
      assert.match(id, /^desktop:/);

      await consentBox(page).uncheck();
      assert.deepEqual(await storage(page), { consent: 'false', id: null, marker: null });
      const deadline = Date.now() + 10000;
      while (collector.closedUnanswered < 1 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      assert.equal(collector.closedUnanswered, 1, 'the collector saw the request dropped');
      assert.deepEqual(failed, ['/capture/']);
      assert.ok(messages.some((m) => m.startsWith('warning: Analytics capture failed:')));

      // Opting in again starts over with a new identifier.
      collector.hang = false;
      await consentBox(page).check();
      await waitForPosts(2);
      const second = collector.posts()[1].body;
      assert.equal(second.event, 'install_complete');
      assert.notEqual(second.distinct_id, id);
      await page.close();
    } finally {
      collector.hang = false;
    }
  });
});
