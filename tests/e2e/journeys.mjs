// Journeys through the real murlin binary and its real page, driven by WebKitWebDriver on a
// throw-away desktop session (run inside scripts/desktop-session by run_journey.sh).
//
//   node journeys.mjs JOURNEY
//
// Environment: MURLIN_BINARY, MURLIN_APP_ID, JOURNEY_FIXTURES (made by make_journey_fixtures),
// JOURNEY_SCREENSHOTS (folder for the key moments' screenshots), MURLIN_TEST_DIALOG_ANSWER_FILE
// (the file the app reads as the file dialog's answer in automation mode). The download journey
// sets MURLIN_TEST_MANIFEST_URL (the manifest the app fetches in automation mode) to its own
// loopback release server. The devices journey changes the session's sound server as it goes.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer } from 'node:net';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const env = process.env;
const binary = env.MURLIN_BINARY;
const appId = env.MURLIN_APP_ID;
const fixtures = env.JOURNEY_FIXTURES;
const screenshots = env.JOURNEY_SCREENSHOTS;
const answerFile = env.MURLIN_TEST_DIALOG_ANSWER_FILE;
const sessionDir = env.MURLIN_SESSION_DIR;
const expected = readFileSync(join(fixtures, 'expected.txt'), 'utf8').trim();
const importExpected = readFileSync(join(fixtures, 'import-expected.txt'), 'utf8').trim();
const configDir = join(env.XDG_CONFIG_HOME, appId);

let failures = 0;
function check(what, condition, detail = '') {
  if (condition) {
    console.log(`ok: ${what}`);
  } else {
    failures += 1;
    console.log(`FAILED: ${what}${detail ? ` (${detail})` : ''}`);
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Whether a wait came true: false (with its reason printed) when it timed out.
const came = (wait) => wait.then(() => true, (error) => {
  console.log(error.message);
  return false;
});

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The WebKitWebDriver process, on a free loopback port.
async function startDriver() {
  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', 'ignore', 'inherit'] });
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; i += 1) {
    try {
      await fetch(`${url}/status`);
      return { driver, url };
    } catch {
      await sleep(100);
    }
  }
  throw new Error('WebKitWebDriver did not answer');
}

// The murlin processes of this desktop session.
function ourApps() {
  const out = spawnSync('pgrep', ['-x', 'murlin'], { encoding: 'utf8' }).stdout ?? '';
  return out.split('\n').filter(Boolean).map(Number).filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`MURLIN_SESSION_DIR=${sessionDir}`);
    } catch {
      return false;
    }
  });
}

class App {
  constructor(url) {
    this.url = url;
  }

  // A driver request. Without a `signal` of its own, one that gets no answer within 90 s fails
  // the journey after printing the main-thread stack of each app of this session, so that a
  // hang shows where it waits instead of running into the test's own time limit.
  async call(method, path, body, signal = undefined) {
    const limited = signal === undefined;
    if (env.JOURNEY_VERBOSE) console.error(`> ${method} ${path} ${body === undefined ? '' : JSON.stringify(body).slice(0, 120)}`);
    let response;
    try {
      response = await fetch(this.url + path, {
        method,
        headers: { 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: signal ?? AbortSignal.timeout(90000),
      });
    } catch (error) {
      if (limited && error.name === 'TimeoutError') {
        for (const pid of ourApps()) {
          const stack = spawnSync('gdb', ['-p', String(pid), '-batch', '-ex', 'thread 1', '-ex', 'bt'], { encoding: 'utf8', timeout: 30000 });
          console.log(`murlin ${pid}, main thread:\n${stack.stdout ?? ''}${stack.stderr ?? ''}`);
        }
      }
      throw new Error(`${method} ${path}: ${error.message}`);
    }
    const json = await response.json();
    if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value ?? json)}`);
    return json.value;
  }

  // A WebDriver session: the driver starts the binary with --automation.
  async start() {
    const session = await this.call('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } } },
    });
    this.session = `/session/${session.sessionId}`;
    await this.waitFor('the page is ready', () => document.body.dataset.appReady === 'true', 30);
  }

  // Ends the session and the app it started.
  async stop() {
    await this.call('DELETE', this.session).catch(() => {});
    this.session = undefined;
    const deadline = Date.now() + 5000;
    while (ourApps().length > 0 && Date.now() < deadline) await sleep(100);
    for (const pid of ourApps()) process.kill(pid, 'SIGKILL');
  }

  // Runs `fn` in the page with `args`; its value (a promise is awaited) comes back.
  async run(fn, ...args) {
    return this.call('POST', `${this.session}/execute/sync`, { script: `return (${fn}).apply(null, arguments);`, args });
  }

  // Polls `fn` in the page until it returns a truthy value; fails the journey after `seconds`.
  async waitFor(what, fn, seconds = 20, ...args) {
    const deadline = Date.now() + seconds * 1000;
    let value;
    while (Date.now() < deadline) {
      value = await this.run(fn, ...args);
      if (value) return value;
      await sleep(150);
    }
    throw new Error(`timed out waiting for ${what} (last value ${JSON.stringify(value)})`);
  }

  async element(xpath) {
    const found = await this.call('POST', `${this.session}/element`, { using: 'xpath', value: xpath });
    return Object.values(found)[0];
  }

  // A real click (the driver's pointer) on the button with this text.
  async clickButton(label) {
    const id = await this.element(`//button[normalize-space()=${JSON.stringify(label)}]`);
    await this.call('POST', `${this.session}/element/${id}/click`, {});
  }

  async clickCheckbox(label) {
    const id = await this.element(`//label[normalize-space()=${JSON.stringify(label)}]/input`);
    await this.call('POST', `${this.session}/element/${id}/click`, {});
  }

  async type(xpath, text) {
    const id = await this.element(xpath);
    await this.call('POST', `${this.session}/element/${id}/value`, { text });
  }

  async keys(actions) {
    await this.call('POST', `${this.session}/actions`, { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await this.call('DELETE', `${this.session}/actions`).catch(() => {});
  }

  // The view's picture through the driver. The driver answers only after the view's next
  // repaint, and a still page never repaints (the request then hangs): a 1-pixel, almost
  // transparent mark in the corner changes every frame for up to 2 s first. When the driver
  // still does not answer within 8 s, the X screen's picture instead, with a note.
  async screenshot(name) {
    mkdirSync(screenshots, { recursive: true });
    const file = join(screenshots, `${name}.png`);
    try {
      await this.run(() => {
        const mark = document.createElement('div');
        mark.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;opacity:0.01;pointer-events:none;z-index:2147483647';
        document.body.appendChild(mark);
        const end = performance.now() + 2000;
        const step = (now) => {
          mark.style.background = mark.style.background === 'black' ? 'white' : 'black';
          if (now < end) requestAnimationFrame(step);
          else mark.remove();
        };
        requestAnimationFrame(step);
      });
      const png = await this.call('GET', `${this.session}/screenshot`, undefined, AbortSignal.timeout(8000));
      writeFileSync(file, Buffer.from(png, 'base64'));
    } catch (error) {
      console.log(`note: the driver's screenshot failed (${error.message}); took the X screen instead`);
      spawnSync('import', ['-window', 'root', file], { timeout: 10000 });
    }
  }

  async buttonEnabled(label) {
    return this.run((text) => {
      const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === text);
      return Boolean(b && !b.disabled);
    }, label);
  }

  async waitForButton(label, seconds = 30) {
    await this.waitFor(`the enabled button "${label}"`, (text) => {
      const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === text);
      return Boolean(b && !b.disabled);
    }, seconds, label);
  }

  transcript() {
    return this.run(() => {
      const out = document.querySelector('[aria-label="Transcription output"]');
      return out && !out.querySelector('.placeholder') ? out.textContent : '';
    });
  }

  historyTexts() {
    return this.run(() => [...document.querySelectorAll('[data-testid=history-item] .history-text')].map((p) => p.textContent));
  }
}

// The first start shows the welcome guide: skip it; the recorder is then ready once warmed up.
async function skipGuideAndWarmUp(app) {
  await app.waitFor('the guide or the working view', () =>
    [...document.querySelectorAll('button')].some((b) => ['Skip guide', 'Start Recording'].includes(b.textContent.trim())), 30);
  if (await app.buttonEnabled('Skip guide')) await app.clickButton('Skip guide');
  await app.waitForButton('Start Recording', 60);
}

function clipboardNow() {
  const out = spawnSync('xclip', ['-o', '-selection', 'clipboard'], { encoding: 'utf8', timeout: 5000 });
  return out.status === 0 ? out.stdout : null;
}

// The clipboard once it holds `want` (it is set just after the page shows the text), else its last value.
async function clipboard(want) {
  const deadline = Date.now() + 5000;
  let value = clipboardNow();
  while (value !== want && Date.now() < deadline) {
    await sleep(100);
    value = clipboardNow();
  }
  return value;
}

// The transcript once the dictation has ended and the recorder offers "Start Recording" again
// (while it records, the card shows the words recognised so far).
function dictationTranscript(app) {
  return app.waitFor('the end of the dictation', () => {
    const ready = [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Start Recording' && !b.disabled);
    const out = document.querySelector('[aria-label="Transcription output"]');
    return ready && out && !out.querySelector('.placeholder') ? out.textContent : '';
  }, 30);
}

// Polls `condition` every 200 ms for up to `seconds`; whether it held.
async function waitUntil(condition, seconds) {
  const deadline = Date.now() + seconds * 1000;
  while (Date.now() < deadline) {
    if (condition()) return true;
    await sleep(200);
  }
  return condition();
}

// The app's log file as it is now.
function logText() {
  try {
    return readFileSync(join(env.XDG_STATE_HOME ?? join(env.HOME, '.local', 'state'), appId, 'logs', 'Murlin.log'), 'utf8');
  } catch {
    return '';
  }
}

function play(file) {
  execFileSync('paplay', [file], { timeout: 60000 });
}

function answerDialog(value) {
  writeFileSync(answerFile, JSON.stringify(value));
}

async function openTab(app, label) {
  await app.clickButton(label);
}

// --- journeys ---------------------------------------------------------------------------

// One dictation through the window's buttons, with the speech+tones fixture played into the
// default source while it records; answers the transcript card's text once the stop has ended.
async function windowDictation(app) {
  await app.clickButton('Start Recording');
  await app.waitForButton('Stop Recording', 20);
  await sleep(300);
  play(join(fixtures, 'dictation.wav'));
  await sleep(500);
  await app.clickButton('Stop Recording');
  return dictationTranscript(app);
}

// Window dictation, an import through the page and the cancel of a long one, then history
// search and delete: one app start.
async function windowJourney(app) {
  await app.start();
  await skipGuideAndWarmUp(app);

  const text = await windowDictation(app);
  check('the transcript card shows exactly the dictation', text === expected, JSON.stringify(text));
  const copied = await clipboard(expected);
  check('the clipboard holds exactly the transcript', copied === expected, JSON.stringify(copied));
  const afterDictation = await app.waitFor('the history entry', () => {
    const items = [...document.querySelectorAll('[data-testid=history-item]')];
    return items.length > 0 ? items.map((li) => ({ text: li.querySelector('.history-text').textContent, source: li.querySelector('.meta-source').textContent })) : null;
  }, 10);
  check('the newest history entry is the dictation, from the microphone',
    afterDictation.length === 1 && afterDictation[0].text === expected && afterDictation[0].source === 'Microphone',
    JSON.stringify(afterDictation));
  await app.screenshot('dictation-transcript');

  // Import: the file dialog's answer comes from the test; the file name shows, then the text.
  await openTab(app, 'Import audio');
  answerDialog(join(fixtures, 'import.wav'));
  await app.clickButton('Browse audio files');
  await app.waitFor('the chosen file name', () => document.querySelector('[data-testid=import-file-name]')?.textContent === 'import.wav', 10);
  await app.clickButton('Transcribe file');
  const imported = await app.waitFor('the imported transcript', (want) => {
    const out = document.querySelector('[aria-label="Transcription output"]');
    return out && out.textContent === want ? out.textContent : '';
  }, 60, importExpected);
  check('the imported file is transcribed exactly', imported === importExpected);
  const afterImport = await app.waitFor('the import in the history', () => {
    const items = [...document.querySelectorAll('[data-testid=history-item]')];
    return items.length === 2 ? items.map((li) => ({ text: li.querySelector('.history-text').textContent, source: li.querySelector('.meta-source').textContent })) : null;
  }, 10);
  check('the import is the newest history entry, named by its file',
    afterImport[0].text === importExpected && afterImport[0].source === 'import.wav', JSON.stringify(afterImport));
  await app.screenshot('import-transcript');

  // A long import, cancelled while it runs: the console returns to idle and nothing is saved.
  answerDialog(join(fixtures, 'long.wav'));
  await app.clickButton('Browse audio files');
  await app.waitFor('the long file name', () => document.querySelector('[data-testid=import-file-name]')?.textContent === 'long.wav', 10);
  await app.clickButton('Transcribe file');
  await app.waitForButton('Cancel import', 10);
  await app.screenshot('import-running');
  await app.clickButton('Cancel import');
  await app.waitForButton('Transcribe file', 30);
  await sleep(500);
  const afterCancel = await app.historyTexts();
  check('a cancelled import saves nothing', afterCancel.length === 2, JSON.stringify(afterCancel));
  check('a cancelled import leaves the last transcript', (await app.transcript()) === importExpected);

  // History: search finds only the matching entry; delete it; the search then finds nothing.
  const word = importExpected.split(' ').at(-1);
  await app.type("//input[@type='search']", word);
  const onlyImport = await came(app.waitFor('the search result', (want) => {
    const texts = [...document.querySelectorAll('[data-testid=history-item] .history-text')].map((p) => p.textContent);
    return texts.length === 1 && texts[0] === want;
  }, 10, importExpected));
  check(`searching "${word}" finds only the import`, onlyImport);
  await app.screenshot('history-search');
  await app.clickButton('Delete');
  const noMatches = await came(app.waitFor('no matches', () => document.body.textContent.includes('No matches for that search.'), 10));
  check('after the delete the search finds nothing', noMatches);
  const clear = await app.element("//button[@aria-label='Clear search']");
  await app.call('POST', `${app.session}/element/${clear}/click`, {});
  const left = await app.waitFor('the whole history', () => {
    const texts = [...document.querySelectorAll('[data-testid=history-item] .history-text')].map((p) => p.textContent);
    return texts.length > 0 ? texts : null;
  }, 10);
  check('the rest of the history stays', left.length === 1 && left[0] === expected, JSON.stringify(left));
  await app.stop();
}

// Preferences survive a restart; a second launch brings the first window forward.
async function settingsJourney(app) {
  await app.start();
  await skipGuideAndWarmUp(app);
  await openTab(app, 'Settings');
  await app.waitFor('the preferences', () => document.querySelector('[data-testid=settings-card]') !== null, 10);
  await app.clickCheckbox('Silence notifications');
  await app.clickCheckbox('Launch on startup');
  const shown = await app.waitFor('both toggles on', () => {
    const boxes = [...document.querySelectorAll('[data-testid=settings-card] input[type=checkbox]')];
    return boxes.length === 2 && boxes.every((b) => b.checked && !b.disabled) ? true : null;
  }, 10);
  check('both preferences show as on', shown === true);
  await app.screenshot('settings-toggled');
  await app.stop();

  const autostart = join(env.XDG_CONFIG_HOME, 'autostart', `${appId}.desktop`);
  check('the launch-at-login entry exists', existsSync(autostart));

  await app.start();
  await app.waitForButton('Start Recording', 60);
  check('the guide does not come back', !(await app.buttonEnabled('Skip guide')));
  await openTab(app, 'Settings');
  const after = await app.waitFor('the stored preferences', () => {
    const labels = [...document.querySelectorAll('[data-testid=settings-card] label')];
    return labels.length === 2 ? Object.fromEntries(labels.map((l) => [l.textContent.trim(), l.querySelector('input').checked])) : null;
  }, 10);
  check('both preferences are still on after a restart',
    after['Launch on startup'] === true && after['Silence notifications'] === true, JSON.stringify(after));
  await app.screenshot('settings-after-restart');

  // Turn one off again and restart once more: off is kept too.
  await app.clickCheckbox('Silence notifications');
  await app.waitFor('the toggle off', () => {
    const box = [...document.querySelectorAll('[data-testid=settings-card] label')].find((l) => l.textContent.trim() === 'Silence notifications')?.querySelector('input');
    return box && !box.checked && !box.disabled;
  }, 10);

  // A second launch: the hidden first window comes back and takes the focus.
  const window = execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Murlin$'], { encoding: 'utf8' }).trim().split('\n')[0];
  execFileSync('xdotool', ['windowunmap', window]);
  await app.waitFor('the window hidden', () => document.visibilityState === 'hidden', 10);
  const second = spawnSync(binary, [], { encoding: 'utf8', timeout: 30000 });
  check('a second launch exits 0', second.status === 0, `status ${second.status}`);
  check('the first instance keeps running', ourApps().length === 1);
  await app.waitFor('the window visible again', () => document.visibilityState === 'visible', 10);
  const mapped = execFileSync('xwininfo', ['-id', window], { encoding: 'utf8' });
  check('the first window is shown again', mapped.includes('Map State: IsViewable'));
  await app.screenshot('second-launch');
  await app.stop();

  await app.start();
  await app.waitForButton('Start Recording', 60);
  await openTab(app, 'Settings');
  const last = await app.waitFor('the stored preferences', () => {
    const labels = [...document.querySelectorAll('[data-testid=settings-card] label')];
    return labels.length === 2 ? Object.fromEntries(labels.map((l) => [l.textContent.trim(), l.querySelector('input').checked])) : null;
  }, 10);
  check('a preference turned off stays off after a restart',
    last['Launch on startup'] === true && last['Silence notifications'] === false, JSON.stringify(last));
  await app.stop();
}

// A new shortcut captured from the keyboard and saved, then back to Control+Space, and a
// dictation started and stopped with Control+Space pressed by xdotool; then the page's web
// process killed during a capture, and Control+Space working again.
async function shortcutJourney(app) {
  await app.start();
  await skipGuideAndWarmUp(app);
  await openTab(app, 'Settings');
  const capture = async (keys, label) => {
    await app.clickButton('Change hotkey');
    await app.waitFor('the capture', () => document.querySelector('[data-testid=hotkey-card]')?.dataset.tone === 'warming', 10);
    const down = keys.map((value) => ({ type: 'keyDown', value }));
    const up = [...keys].reverse().map((value) => ({ type: 'keyUp', value }));
    await app.keys([...down, ...up]);
    await app.waitFor(`the captured ${label}`, (want) => document.querySelector('[data-testid=hotkey-main]')?.textContent.trim() === want, 10, label);
    await app.clickButton('Save hotkey');
    await app.waitFor(`${label} saved`, (want) => {
      const card = document.querySelector('[data-testid=hotkey-card]');
      return card?.dataset.tone === 'ready' && document.querySelector('[data-testid=hotkey-main]')?.textContent.trim() === want;
    }, 10, label);
  };
  const CONTROL = '\uE009';
  const ALT = '\uE00A';
  await capture([CONTROL, ALT, 'm'], 'Ctrl + Alt + M');
  const stored = readFileSync(join(configDir, 'hotkey.json'), 'utf8');
  check('the captured shortcut is stored', JSON.parse(stored).combo !== undefined && /m/i.test(JSON.parse(stored).combo), stored);
  await app.screenshot('shortcut-saved');
  await capture([CONTROL, ' '], 'Ctrl + Space');
  check('Control+Space is stored again', /space/i.test(JSON.parse(readFileSync(join(configDir, 'hotkey.json'), 'utf8')).combo));

  execFileSync('xdotool', ['key', 'ctrl+space']);
  await app.waitFor('recording by the shortcut', () =>
    [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Stop Recording'), 20);
  await sleep(300);
  play(join(fixtures, 'dictation.wav'));
  await sleep(500);
  execFileSync('xdotool', ['key', 'ctrl+space']);
  const text = await dictationTranscript(app);
  check('a Control+Space dictation gives exactly the spoken text', text === expected, JSON.stringify(text));
  const copied = await clipboard(expected);
  check('the clipboard holds it', copied === expected, JSON.stringify(copied));
  await app.screenshot('shortcut-dictation');

  // The page's web process dies while a new shortcut is being captured (the driver's session
  // ends with it): the window loads the page again, and Control+Space starts a dictation that
  // the page announces (the window is hidden, so it notifies).
  await app.clickButton('Change hotkey');
  await app.waitFor('the capture', () => document.querySelector('[data-testid=hotkey-card]')?.dataset.tone === 'warming', 10);
  spawnSync('dunstctl', ['close-all']);
  spawnSync('dunstctl', ['history-clear']);
  const webProcesses = ourApps().flatMap((pid) =>
    (spawnSync('pgrep', ['-P', String(pid), '-x', 'WebKitWebProces'], { encoding: 'utf8' }).stdout ?? '').split('\n').filter(Boolean));
  check('the page has one web process', webProcesses.length === 1, JSON.stringify(webProcesses));
  for (const pid of webProcesses) process.kill(Number(pid), 'SIGKILL');
  check('the ended web process is logged and the page loaded again',
    await waitUntil(() => logText().includes("[murlin][ERROR] The page's web process crashed; loading the page again"), 10));
  const window = execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Murlin$'], { encoding: 'utf8' }).trim().split('\n')[0];
  execFileSync('xdotool', ['windowunmap', window]);
  const logged = (text) => logText().split(text).length - 1;
  const startsBefore = logged('Recording starting');
  const stopsBefore = logged('Stop recording complete');
  execFileSync('xdotool', ['key', 'ctrl+space']);
  check('Control+Space starts a dictation after the page came back',
    await waitUntil(() => logged('Recording starting') > startsBefore, 10));
  const notified = () => {
    spawnSync('dunstctl', ['close-all']);
    return (spawnSync('dunstctl', ['history'], { encoding: 'utf8' }).stdout ?? '').includes('Listening for speech...');
  };
  check('the page came back and announces the dictation', await waitUntil(notified, 20));
  execFileSync('xdotool', ['key', 'ctrl+space']);
  check('the dictation ends', await waitUntil(() => logged('Stop recording complete') > stopsBefore, 30));
  await app.stop();
}

// One dictation of the recording whose last letters keep sounding after the speech under them,
// started and stopped by `toggle`, into an emptied transcript card: the text the card shows.
async function trailingDictation(app, toggle) {
  if (await app.buttonEnabled('Clear')) await app.clickButton('Clear');
  await app.waitFor('an empty transcript card', () => document.querySelector('[aria-label="Transcription output"] .placeholder') !== null, 10);
  await toggle();
  await app.waitForButton('Stop Recording', 20);
  await sleep(300);
  play(join(fixtures, 'trailing.wav'));
  await sleep(500);
  await toggle();
  return dictationTranscript(app);
}

// Where the microphone happens to start differs from one dictation to the next: the recording
// whose letters outlast the speech under them comes out exact five times through the window's
// button and five times through Control+Space.
async function dictationsJourney(app) {
  await app.start();
  await skipGuideAndWarmUp(app);
  const want = readFileSync(join(fixtures, 'trailing-expected.txt'), 'utf8').trim();
  const ways = [
    ['the window\'s button', async () => {
      const label = (await app.buttonEnabled('Start Recording')) ? 'Start Recording' : 'Stop Recording';
      await app.clickButton(label);
    }],
    ['Control+Space', async () => execFileSync('xdotool', ['key', 'ctrl+space'])],
  ];
  for (const [way, toggle] of ways) {
    for (let round = 1; round <= 5; round += 1) {
      const text = await trailingDictation(app, toggle);
      check(`dictation ${round} through ${way} gives exactly the spoken text`, text === want, JSON.stringify(text));
    }
  }
  await app.screenshot('dictations');
  await app.stop();
}

const NO_MICROPHONE = 'No microphone input device available. Connect a microphone in the host OS and try again.';

function pactl(...args) {
  return execFileSync('pactl', args, { encoding: 'utf8', timeout: 10000 });
}

// The text of the level check's meter ("Peak: N%") as a number.
const micPeak = () => Number(document.querySelector('[data-testid=mic-peak]')?.textContent.match(/\d+/)?.[0] ?? 0);

// A sound server without an output device. First a microphone only: the null sink (with its
// monitor) and the sine source unloaded, and a pipe source fed in real time as the one device,
// where a dictation gives exactly the spoken text and the level check shows the speech. Then no
// device at all, where the level check, Start Recording and Control+Space say that there is no
// microphone. The app keeps running throughout.
async function devicesJourney(app) {
  await app.start();
  await skipGuideAndWarmUp(app);
  pactl('unload-module', 'module-null-sink');
  pactl('unload-module', 'module-sine-source');
  const fifo = join(sessionDir, 'microphone.fifo');
  pactl('load-module', 'module-pipe-source', 'source_name=pipemic', `file=${fifo}`, 'format=s16le', 'rate=16000', 'channels=1');
  check('the server has a microphone and no output device',
    pactl('list', 'short', 'sinks').trim() === '' && pactl('list', 'short', 'sources').trim().split('\n').length === 1);
  const microphone = spawn(process.execPath, [join(dirname(fileURLToPath(import.meta.url)), 'pipe_microphone.mjs'), fifo],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const played = [];
  createInterface({ input: microphone.stdout }).on('line', (line) => played.push(line));
  // Says the file into the microphone; whether it was said in time.
  const speak = (file) => {
    const before = played.length;
    microphone.stdin.write(`${file}\n`);
    return waitUntil(() => played.length > before, 60);
  };
  const speech = join(fixtures, 'dictation.wav');

  await app.clickButton('Start Recording');
  await app.waitForButton('Stop Recording', 20);
  await sleep(300);
  check('the microphone says the dictation', await speak(speech));
  await sleep(500);
  await app.clickButton('Stop Recording');
  const text = await dictationTranscript(app);
  check('with a microphone only, a dictation gives exactly the spoken text', text === expected, JSON.stringify(text));

  await openTab(app, 'Settings');
  await app.clickButton('Start Mic Check');
  await app.waitForButton('Stop Mic Check', 10);
  const said = speak(speech);
  check('with a microphone only, the level check shows the speech', await came(app.waitFor('the meter moving', micPeak, 30)));
  await app.screenshot('microphone-only-mic-check');
  await said;
  await app.clickButton('Stop Mic Check');
  await app.waitForButton('Start Mic Check', 10);

  microphone.stdin.end();
  pactl('unload-module', 'module-pipe-source');
  check('the server has no device left', pactl('list', 'short', 'sources').trim() === '' && pactl('list', 'short', 'sinks').trim() === '');
  await app.clickButton('Start Mic Check');
  const micCheck = await app.waitFor('the level check\'s error', () => document.querySelector('[data-testid=mic-check-card] .text-error')?.textContent, 10);
  check('with no device, the level check says there is no microphone', micCheck === NO_MICROPHONE, JSON.stringify(micCheck));
  await app.clickButton('Start Recording');
  const started = await app.waitFor('the start\'s error', () => {
    const out = document.querySelector('[aria-label="Transcription output"]')?.textContent ?? '';
    return out.startsWith('Error: ') ? out : '';
  }, 10);
  check('with no device, Start Recording says there is no microphone', started === `Error: ${NO_MICROPHONE}`, JSON.stringify(started));
  await app.screenshot('no-device-start');
  execFileSync('xdotool', ['key', 'ctrl+space']);
  check('with no device, Control+Space says there is no microphone',
    await waitUntil(() => logText().includes(`Error starting recording: ${NO_MICROPHONE}`), 10));
  check('the app keeps running', ourApps().length === 1 && (await app.buttonEnabled('Start Recording')));
  await app.stop();
}

// The release server of the download journey, on a free loopback port: the fixture manifest
// with its "base_url" pointing back here, and the files it lists. A handler set for a path
// answers that path's next request instead (once).
async function startReleaseServer(folder) {
  const manifest = JSON.parse(readFileSync(join(folder, 'models', 'manifest.json'), 'utf8'));
  const files = new Map();
  for (const model of Object.values(manifest.models)) {
    for (const file of model.files) files.set(`/${file.path}`, readFileSync(join(folder, ...file.path.split('/'))));
  }
  const hits = new Map();
  const handlers = new Map();
  let origin = '';
  const server = createHttpServer((request, response) => {
    const path = new URL(request.url, origin).pathname;
    hits.set(path, (hits.get(path) ?? 0) + 1);
    const body = path === '/models/manifest.json' ? Buffer.from(JSON.stringify({ ...manifest, base_url: origin })) : files.get(path);
    if (!body) {
      response.writeHead(404).end();
      return;
    }
    const handler = handlers.get(path);
    handlers.delete(path);
    if (handler) handler(response, body);
    else response.writeHead(200, { 'content-length': body.length }).end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  return {
    manifest,
    manifestUrl: `${origin}/models/manifest.json`,
    hits: (path) => hits.get(path) ?? 0,
    handlers,
    close: () => {
      server.closeAllConnections();
      server.close();
    },
  };
}

const sha256 = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

// Records every "model-download-state" payload the page receives, in window.__downloadSteps,
// however often the page installs its event function.
async function recordDownloadSteps(app) {
  await app.run(() => {
    const steps = [];
    window.__downloadSteps = steps;
    let pageFunction = window.__murlin_event;
    Object.defineProperty(window, '__murlin_event', {
      configurable: true,
      get: () => (name, payload) => {
        if (name === 'model-download-state') steps.push(payload);
        return pageFunction?.(name, payload);
      },
      set: (fn) => {
        pageFunction = fn;
      },
    });
  });
}

// The steps received so far, from `from` on: consecutive reports of one file's download as one.
async function downloadSteps(app, from = 0) {
  const payloads = await app.run(() => window.__downloadSteps);
  const names = [];
  for (const { type, data } of payloads.slice(from)) {
    const name = ['Downloading', 'Verifying', 'Extracting'].includes(type) ? `${type} ${data.file_name}` : type;
    if (names.at(-1) !== name || type !== 'Downloading') names.push(name);
  }
  return { names, payloads: payloads.slice(from), count: payloads.length };
}

// Clicks "Retry Download" and waits for the run to end in the dialog's error (at most `seconds`):
// the message, the seconds it took and the run's steps.
async function retryUntilFailed(app, what, seconds) {
  const before = await downloadSteps(app);
  const started = Date.now();
  await app.clickButton('Retry Download');
  await app.waitFor(`the retry against ${what} to end`, (from) => window.__downloadSteps.slice(from).some((p) => p.type === 'Error'), seconds, before.count);
  const message = await app.waitFor(`the error of ${what} in the dialog`, () => document.querySelector('.download-alert-message')?.textContent ?? null, 10);
  const run = await downloadSteps(app, before.count);
  return { message, seconds: (Date.now() - started) / 1000, names: run.names };
}

// First start without models: the download dialog, a download from the loopback release server
// (the archive's transfer held mid-way for the progress; the detector corrupted on the first
// attempt, so its checksum fails). Retry meets the detector as a body that runs on past its
// size, then as a trickle of a byte every half second, each ending the run with its error in the
// dialog; the last Retry fetches it whole: "Complete". Then, without a restart, the warm-up runs
// again and a window dictation gives the exact text; once the app is started again, the models
// are found and transcribe an import.
async function downloadJourney(app, release) {
  const models = join(env.HOME, '.quenby', 'models');
  const expectedFiles = JSON.parse(readFileSync(join(fixtures, 'release', 'expected-models.json'), 'utf8'));
  const [archive] = release.manifest.models.transcription.files;
  const [detector] = release.manifest.models.vad.files;
  check('the home starts without a models folder', !existsSync(models));

  let openArchive;
  const archiveHeld = new Promise((resolve) => {
    openArchive = resolve;
  });
  release.handlers.set(`/${archive.path}`, async (response, bytes) => {
    response.writeHead(200, { 'content-length': bytes.length });
    const quarter = Math.floor(bytes.length / 4);
    response.write(bytes.subarray(0, quarter));
    await sleep(150);  // progress is reported at most every 100 ms: this piece brings one
    response.write(bytes.subarray(quarter, 2 * quarter));
    await archiveHeld;
    response.end(bytes.subarray(2 * quarter));
  });
  release.handlers.set(`/${detector.path}`, (response, bytes) => {
    const corrupted = Buffer.from(bytes);
    corrupted[corrupted.length - 1] ^= 0xff;
    response.writeHead(200, { 'content-length': corrupted.length }).end(corrupted);
  });

  try {
    await app.start();
    const dialog = await app.waitFor('the download dialog', () => {
      const title = document.getElementById('download-title');
      return title ? { title: title.textContent.trim(), text: title.closest('[role=dialog]').textContent } : null;
    }, 30);
    check('the first start shows the download dialog', dialog.title === 'Download Speech Models', JSON.stringify(dialog));
    check('the welcome guide waits beneath it', await app.buttonEnabled('Skip guide'));
    await recordDownloadSteps(app);
    await app.screenshot('download-dialog');
    await app.clickButton('Download Models');  // a real click: refused if anything covered the dialog

    const progress = await app.waitFor('the archive part-way', () => {
      const bar = document.querySelector('.download-dialog [role=progressbar]');
      return bar ? {
        percent: Number(bar.getAttribute('aria-valuenow')),
        model: document.querySelector('.download-model')?.textContent,
        file: document.querySelector('.download-file')?.textContent,
        size: document.querySelector('[data-testid=download-size]')?.textContent,
      } : null;
    }, 20);
    check('the dialog shows the archive part-way',
      progress.percent > 0 && progress.percent < 100 && progress.model === release.manifest.models.transcription.name && progress.file === archive.name,
      JSON.stringify(progress));
    await app.screenshot('download-progress');
  } finally {
    openArchive();
  }

  const failure = await app.waitFor('the checksum failure', () => document.querySelector('.download-alert-message')?.textContent ?? null, 30);
  check('a corrupted detector fails its checksum in the dialog',
    failure.startsWith('Checksum mismatch for ') && failure.includes(`expected ${detector.sha256}, got `), failure);
  check('a file failing its checksum is not put in place', !existsSync(join(models, detector.name)));
  check('nor kept in the downloads folder', !existsSync(join(models, 'downloads', detector.name)));
  await app.screenshot('download-failed');
  const first = await downloadSteps(app);
  check('the first run reports each step',
    JSON.stringify(first.names) === JSON.stringify(['FetchingManifest', 'CheckingLocal', `Downloading ${archive.name}`, `Verifying ${archive.name}`,
      `Extracting ${archive.name}`, `Downloading ${detector.name}`, `Verifying ${detector.name}`, 'Error']),
    JSON.stringify(first.names));
  check('the archive reported progress part-way before 100 %', first.payloads.some((p) =>
    p.type === 'Downloading' && p.data.file_name === archive.name && p.data.percentage > 0 && p.data.percentage < 100));

  await app.waitForButton('Retry Download', 10);
  release.handlers.set(`/${detector.path}`, (response, bytes) => {
    response.writeHead(200);  // no length: chunked, and it never ends
    response.on('error', () => {});
    const more = () => {
      while (!response.destroyed && response.write(bytes));
    };
    response.on('drain', more);
    more();
  });
  const longer = await retryUntilFailed(app, 'a body longer than the manifest states', 30);
  check('a body running past the manifest\'s size fails in the dialog',
    longer.message === `Download failed: the server sent more than the ${detector.size_bytes} bytes the manifest states`, longer.message);
  check('and leaves nothing in the downloads folder', readdirSync(join(models, 'downloads')).length === 0,
    JSON.stringify(readdirSync(join(models, 'downloads'))));
  await app.waitForButton('Retry Download', 10);

  release.handlers.set(`/${detector.path}`, (response, bytes) => {
    response.writeHead(200, { 'content-length': bytes.length });
    let sent = 0;
    const drip = setInterval(() => response.write(bytes.subarray(sent, ++sent)), 500);
    response.on('close', () => clearInterval(drip));
  });
  const trickle = await retryUntilFailed(app, 'a trickle', 90);
  console.log(`the trickle ended after ${trickle.seconds.toFixed(1)} s`);
  check('a trickle fails in the dialog with the rate', trickle.message === 'Download stream error: transfer too slow: under 1 KiB/s for 60 s', trickle.message);
  check('once the whole 60 s window has passed, and soon after it', trickle.seconds >= 60 && trickle.seconds < 90, String(trickle.seconds));
  check('the trickle was a download under way until then',
    JSON.stringify(trickle.names) === JSON.stringify(['FetchingManifest', 'CheckingLocal', `Downloading ${detector.name}`, 'Error']), JSON.stringify(trickle.names));
  await app.screenshot('download-too-slow');
  await app.waitForButton('Retry Download', 10);

  const lastFailure = await downloadSteps(app);
  await app.clickButton('Retry Download');
  await app.waitFor('the dialog to close', () => !document.getElementById('download-title') && !document.querySelector('[data-testid=model-check-layer]'), 30);
  const retry = await downloadSteps(app, lastFailure.count);
  check('the last retry fetches only the missing detector and reports "Complete"',
    JSON.stringify(retry.names) === JSON.stringify(['FetchingManifest', 'CheckingLocal', `Downloading ${detector.name}`, `Verifying ${detector.name}`, 'Complete']),
    JSON.stringify(retry.names));
  check('the server saw four manifests, one archive and four detectors',
    release.hits('/models/manifest.json') === 4 && release.hits(`/${archive.path}`) === 1 && release.hits(`/${detector.path}`) === 4,
    JSON.stringify([release.hits('/models/manifest.json'), release.hits(`/${archive.path}`), release.hits(`/${detector.path}`)]));
  const installed = Object.fromEntries(Object.keys(expectedFiles).map((file) =>
    [file, existsSync(join(models, file)) ? sha256(join(models, file)) : 'missing']));
  check('every model file is in place, byte for byte', JSON.stringify(installed) === JSON.stringify(expectedFiles), JSON.stringify(installed));
  const leftovers = existsSync(join(models, 'downloads')) ? readdirSync(join(models, 'downloads')) : [];
  check('the downloads folder keeps nothing', leftovers.length === 0, JSON.stringify(leftovers));

  // The guide comes up again once the dialog is gone; past it, the working view opens.
  await app.waitForButton('Skip guide', 10);
  await app.clickButton('Skip guide');
  await app.waitFor('the working view', () => document.querySelector('[data-testid=layout-grid]') !== null, 10);
  await app.screenshot('download-complete');

  // Without a restart, the warm-up runs again: its card goes away and the recorder unlocks.
  await openTab(app, 'Settings');
  await app.waitFor('the microphone check card', () => document.querySelector('[data-testid=mic-check-card]') !== null, 10);
  const warmedUp = await came(app.waitFor('the warm-up card to go away', () => document.querySelector('[data-testid=warmup-card]') === null, 60));
  check('the warm-up card goes away after the download', warmedUp);
  const unlocked = await came(app.waitForButton('Start Recording', 30));
  check('the record button reads "Start Recording" without a restart', unlocked);
  await app.screenshot('download-warmed-up');
  const dictated = await windowDictation(app);
  check('a window dictation right after the download gives exactly the spoken text', dictated === expected, JSON.stringify(dictated));
  await app.stop();

  // Started again, the app finds the downloaded models, warms up and transcribes with them.
  await app.start();
  await app.waitForButton('Start Recording', 60);
  check('no download dialog on the next start', !(await app.run(() => document.getElementById('download-title') !== null)));
  await openTab(app, 'Import audio');
  answerDialog(join(fixtures, 'import.wav'));
  await app.clickButton('Browse audio files');
  await app.waitFor('the chosen file name', () => document.querySelector('[data-testid=import-file-name]')?.textContent === 'import.wav', 10);
  await app.clickButton('Transcribe file');
  const text = await app.waitFor('the imported transcript', () => {
    const out = document.querySelector('[aria-label="Transcription output"]');
    return out && !out.querySelector('.placeholder') ? out.textContent : '';
  }, 60);
  check('the downloaded models transcribe an import exactly', text === importExpected, JSON.stringify(text));
  await app.screenshot('download-models-in-use');
  await app.stop();
}

const journeys = {
  window: windowJourney, settings: settingsJourney, shortcut: shortcutJourney, dictations: dictationsJourney, download: downloadJourney,
  devices: devicesJourney,
};

const name = process.argv[2];
if (!journeys[name]) {
  console.error(`unknown journey ${name}; one of ${Object.keys(journeys).join(', ')}`);
  process.exit(2);
}
// The app takes its environment from the driver: the release server comes first.
let release;
if (name === 'download') {
  release = await startReleaseServer(join(fixtures, 'release'));
  env.MURLIN_TEST_MANIFEST_URL = release.manifestUrl;
}
const { driver, url } = await startDriver();
const app = new App(url);
try {
  await journeys[name](app, release);
} catch (error) {
  failures += 1;
  console.log(`FAILED: ${error.message}`);
  if (app.session) await app.screenshot(`${name}-failure`).catch(() => {});
  if (app.session) await app.stop();
} finally {
  release?.close();
  driver.kill();
  for (const pid of ourApps()) process.kill(pid, 'SIGKILL');
}
if (existsSync(screenshots)) console.log(`screenshots: ${readdirSync(screenshots).filter((f) => f.endsWith('.png')).length} in ${screenshots}`);
process.exit(failures > 0 ? 1 : 0);
