#pragma once
// Scripts the window runs in its page.

namespace platform::page_scripts {

// The first message of our page's bridge script: it is answered, once per document, with the
// token that the page's later messages carry. Messages without it (other frames) are refused.
inline constexpr const char* kHelloCommand = "plugin:bridge|hello";

// How many events the page holds for names it does not listen to yet.
inline constexpr int kHeldEventLimit = 256;

// Added at document start of every load of our own page, in its top frame only, before any
// other script.
// Commands: the handler's `postMessage` is wrapped so that every message travels inside an
// envelope {token, message} with the token the shell answered to this document's hello.
// Answers travel as JSON text (the web view's own value transfer does not keep the keys of an
// object in order); the page's `postMessage` still resolves with the value.
// Events: the shell calls `__murlin_deliver(name, payloadText)`. Events of a name the page has
// not subscribed yet are held (the newest kHeldEventLimit, in order); the page's
// `__murlin_subscribe(name)` marks the name subscribed and answers its held payloads in order.
// Events of subscribed names go to `window.__murlin_event(name, payload)`.
inline constexpr const char* kBridge = R"JS((function () {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murlin;
  if (!handler || handler.__murlinJson) return;
  var post = handler.postMessage.bind(handler);
  var parse = function (text) { return typeof text === 'string' ? JSON.parse(text) : text; };
  var token = post(JSON.stringify({ cmd: 'plugin:bridge|hello', args: {} })).then(parse);
  token.catch(function () {});
  Object.defineProperty(handler, 'postMessage', {
    value: function (message) {
      var text = typeof message === 'string' ? message : JSON.stringify(message);
      return token.then(function (t) {
        return post(JSON.stringify({ token: t, message: text === undefined ? null : text }));
      }).then(parse);
    }
  });
  Object.defineProperty(handler, '__murlinJson', { value: true });

  var limit = 256;
  var held = [];
  var subscribed = Object.create(null);
  Object.defineProperty(window, '__murlin_deliver', {
    value: function (name, payloadText) {
      var payload = JSON.parse(payloadText);
      if (subscribed[name]) {
        if (typeof window.__murlin_event === 'function') window.__murlin_event(name, payload);
        return;
      }
      held.push([name, payload]);
      if (held.length > limit) held.shift();
    }
  });
  Object.defineProperty(window, '__murlin_subscribe', {
    value: function (name) {
      name = String(name);
      subscribed[name] = true;
      var out = [];
      held = held.filter(function (entry) {
        if (entry[0] !== name) return true;
        out.push(entry[1]);
        return false;
      });
      return out;
    }
  });
})();)JS";

// Added at document start of every load of our own page: installs the standard web
// `Notification` object on top of the notification plug-in commands. While the permission
// still reads "default" it asks "plugin:notification|is_permission_granted" and sets it to
// "granted", "denied", or (null answer) "default".
inline constexpr const char* kNotification = R"JS((function () {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murlin;
  if (!handler) return;
  function invoke(cmd, args) {
    return handler.postMessage(JSON.stringify({ cmd: cmd, args: args || {} }));
  }
  var permissionValue = 'default';
  var permissionSettable = false;
  function setPermission(value) {
    permissionSettable = true;
    try { window.Notification.permission = value; } finally { permissionSettable = false; }
  }
  function Notification(title, options) {
    if (!(this instanceof Notification)) throw new TypeError("Failed to construct 'Notification': Please use the 'new' operator.");
    var opts = Object.assign({}, options || {}, { title: String(title) });
    this.title = opts.title;
    this.body = opts.body === undefined ? '' : String(opts.body);
    invoke('plugin:notification|notify', { options: opts }).catch(function (error) {
      console.warn('Notification failed:', error);
    });
  }
  Notification.requestPermission = function (callback) {
    return invoke('plugin:notification|request_permission', {}).then(function (value) {
      setPermission(value);
      if (typeof callback === 'function') callback(value);
      return value;
    });
  };
  Object.defineProperty(Notification, 'permission', {
    enumerable: true,
    get: function () { return permissionValue; },
    set: function (value) {
      if (!permissionSettable) throw new Error('Readonly property');
      permissionValue = value;
    }
  });
  Object.defineProperty(window, 'Notification', { value: Notification, writable: true, configurable: true });
  if (window.Notification.permission === 'default') {
    invoke('plugin:notification|is_permission_granted', {}).then(function (granted) {
      setPermission(granted === null || granted === undefined ? 'default' : (granted ? 'granted' : 'denied'));
    }).catch(function () {});
  }
})();)JS";

// Body of the function called for every event, with the arguments `name` (a string) and
// `payload` (the payload's JSON text). The payload is never part of the script text.
inline constexpr const char* kDeliverEvent =
    "if (typeof window.__murlin_deliver === 'function') window.__murlin_deliver(name, payload);";

}  // namespace platform::page_scripts
