#pragma once
// Scripts the window runs in its page.

namespace platform::page_scripts {

// Added at document start of every load of our own page, before any other script. Answers
// travel as JSON text (the web view's own value transfer does not keep the keys of an object
// in order); the page's `postMessage` on the "murlin" handler still resolves with the value.
inline constexpr const char* kBridge = R"JS((function () {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murlin;
  if (!handler || handler.__murlinJson) return;
  var post = handler.postMessage.bind(handler);
  Object.defineProperty(handler, 'postMessage', {
    value: function (message) {
      return post(message).then(function (text) {
        return typeof text === 'string' ? JSON.parse(text) : text;
      });
    }
  });
  Object.defineProperty(handler, '__murlinJson', { value: true });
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
    "if (typeof window.__murlin_event === 'function') "
    "window.__murlin_event(name, JSON.parse(payload));";

}  // namespace platform::page_scripts
