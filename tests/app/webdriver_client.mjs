// A small WebDriver client for the real app: starts a session in which WebKitWebDriver launches
// the murlin binary with --automation, runs page scripts until one answers what is awaited, and
// ends the session.
//
//   node webdriver_client.mjs DRIVER_URL MURLIN_BINARY SCRIPT UNTIL SECONDS
//
// SCRIPT is the body of a function run in the page (its return value is printed as JSON);
// UNTIL is a JavaScript expression over `value` that ends the wait when true. Prints the last
// value as one JSON line; exits 0 when UNTIL held, 1 when the time ran out, 2 on a driver error.
const [driverUrl, binary, script, until, seconds] = process.argv.slice(2);

async function call(method, path, body) {
  const response = await fetch(driverUrl + path, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await response.json();
  if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value ?? json)}`);
  return json.value;
}

const done = new Function('value', `return (${until});`);
let session;
try {
  session = await call('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } } },
  });
} catch (error) {
  console.error(String(error));
  process.exit(2);
}
const id = session.sessionId;
let value = null;
let met = false;
const deadline = Date.now() + Number(seconds) * 1000;
try {
  while (Date.now() < deadline) {
    value = await call('POST', `/session/${id}/execute/sync`, { script, args: [] });
    if (done(value)) {
      met = true;
      break;
    }
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
} catch (error) {
  console.error(String(error));
} finally {
  await call('DELETE', `/session/${id}`).catch(() => {});
}
console.log(JSON.stringify(value));
process.exit(met ? 0 : 1);
