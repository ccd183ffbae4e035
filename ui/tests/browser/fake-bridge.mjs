import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { pageCommandTable, shellRefusal } from '../command-table.mjs';
import { launchBrowser, startServer } from './harness.mjs';
// A fake of the shell's side of the bridge, installed before the page's own script runs.
// Commands are answered from a table; tests push events through the page function the shell calls.
// Like the shell, it refuses what the back end's command table refuses (an unknown name, a missing
// or ill-typed argument) with the shell's own texts, taken from the exported table.

export const DEFAULT_ANSWERS = {
  get_settings: { value: { autostartEnabled: false, notificationsSilenced: false, onboardingCompleted: true, logPath: '/tmp/murlin.log' } },
  get_autostart_status: { value: false },
  get_hotkey_status: { value: { ok: true, message: 'Ctrl + Space hotkey ready', accelerator: 'Ctrl + Space' } },
  is_recording: { value: false },
  is_sherpa_ready: { value: true },
  get_transcription_history: { value: [] },
  'plugin:window|is_focused': { value: true },
  'plugin:window|is_visible': { value: true },
  'plugin:notification|is_permission_granted': { value: true },
  // Models, shortcut and settings changes.
  models_need_download: { value: false },
  download_models: { value: null },
  set_hotkey_capture_active: { value: null },
};

// Runs inside the page (serialised as source): keep it self-contained. `refusal(table, cmd, args)`
// is the shell's refusal of a call, or null.
function installFakeBridge(answers, table, refusal) {
  const fake = {
    calls: [],
    refusals: [],
    answers,
    pending: [],
    set(cmd, answer) {
      fake.answers[cmd] = answer;
    },
    // Settles the oldest waiting call of `cmd`, or the newest one.
    settle(cmd, outcome, newest = false) {
      const index = newest ? fake.pending.findLastIndex((p) => p.cmd === cmd) : fake.pending.findIndex((p) => p.cmd === cmd);
      if (index < 0) throw new Error(`no pending call of ${cmd}`);
      const [call] = fake.pending.splice(index, 1);
      if ('error' in outcome) call.reject(outcome.error);
      else call.resolve(outcome.value);
    },
    emit(name, payload) {
      window.__murlin_event(name, payload);
    },
    count(cmd) {
      return fake.calls.filter((c) => c.cmd === cmd).length;
    },
  };
  window.__fake = fake;
  window.webkit = {
    messageHandlers: {
      murlin: {
        postMessage(text) {
          const { cmd, args } = JSON.parse(text);
          fake.calls.push({ cmd, args });
          const refused = refusal(table, cmd, args);
          if (refused !== null) {
            fake.refusals.push({ cmd, args, refused });
            return Promise.reject(refused);
          }
          const answer = fake.answers[cmd];
          if (answer && answer.defer) return new Promise((resolve, reject) => fake.pending.push({ cmd, args, resolve, reject }));
          if (answer && 'error' in answer) return Promise.reject(answer.error);
          return Promise.resolve(answer ? answer.value : null);
        },
      },
    },
  };
}

/** Opens the built page with the fake bridge; `answers` override the defaults. */
export async function openPage(browser, server, { answers = {}, query = '', clock = false, viewport } = {}) {
  const page = await browser.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const messages = [];
  page.on('console', (msg) => messages.push(`${msg.type()}: ${msg.text()}`));
  page.on('pageerror', (error) => messages.push(`pageerror: ${error.message}`));
  const table = pageCommandTable();
  const allAnswers = { ...structuredClone(DEFAULT_ANSWERS), ...answers };
  await page.addInitScript({
    content: `(${installFakeBridge})(${JSON.stringify(allAnswers)}, ${JSON.stringify(table)}, ${shellRefusal});`,
  });
  if (clock) {
    // Time stands still unless the test moves it with page.clock.runFor.
    await page.clock.install({ time: new Date('2026-03-02T10:00:00Z') });
    await page.clock.pauseAt(new Date('2026-03-02T10:00:01Z'));
  }
  await page.goto(server.url + query);
  return { page, messages };
}

export async function waitForWorkingView(page) {
  await page.locator('body[data-startup-checks-pending="false"]').waitFor({ state: 'attached' });
  await page.getByRole('region', { name: 'Recording console' }).waitFor();
}

export const fake = {
  emit: (page, name, payload) => page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]),
  resolve: (page, cmd, value) => page.evaluate(([c, v]) => window.__fake.settle(c, { value: v }), [cmd, value]),
  resolveNewest: (page, cmd, value) => page.evaluate(([c, v]) => window.__fake.settle(c, { value: v }, true), [cmd, value]),
  reject: (page, cmd, error) => page.evaluate(([c, e]) => window.__fake.settle(c, { error: e }), [cmd, error]),
  set: (page, cmd, answer) => page.evaluate(([c, a]) => window.__fake.set(c, a), [cmd, answer]),
  calls: (page, cmd) => page.evaluate((c) => window.__fake.calls.filter((x) => !c || x.cmd === c), cmd),
  pending: (page) => page.evaluate(() => window.__fake.pending.map((p) => p.cmd)),
  refusals: (page) => page.evaluate(() => window.__fake.refusals),
};

// The window is in the background, so the page's notifications are shown.
export const BACKGROUND = { 'plugin:window|is_focused': { value: false }, 'plugin:window|is_visible': { value: true } };

/** The notifications the page has raised, as [title, body]. */
export const notifications = async (page) =>
  (await fake.calls(page, 'plugin:notification|notify')).map((c) => [c.args.options.title, c.args.options.body]);

export async function waitForNotifications(page, count) {
  await page.waitForFunction((n) => window.__fake.count('plugin:notification|notify') >= n, count);
  return notifications(page);
}

/** Waits (polling from the test side, so a faked page clock does not matter) for a locator's text. */
export async function expectText(locator, expected, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let actual;
  for (;;) {
    actual = await locator.textContent({ timeout: timeoutMs });
    if (actual === expected || Date.now() > deadline) break;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.equal(actual, expected);
}

// One static server and one browser for the whole test file; returns `open(options)`, which
// opens a page with the fake bridge (options as for openPage).
export function pagesForThisFile() {
  let server;
  let browser;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return (options) => openPage(browser, server, options);
}
