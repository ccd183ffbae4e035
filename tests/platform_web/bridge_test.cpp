// The window and its page in a real WebKitGTK web view (run inside scripts/desktop-session):
// commands and their answers, events, the plug-in grant, the page's Notification object,
// navigation away from our own content, the clipboard and the remembered window size.
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "asset_test_support.hpp"
#include "platform/app_config.hpp"
#include "platform/gtk_clipboard.hpp"
#include "platform/main_thread.hpp"
#include "platform/main_window.hpp"
#include "platform/window_state.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;

// Most of these tests load a tiny page from an in-memory site whose script picks a scenario from
// the query string, posts commands as JSON text, gathers the answers and sends them back in one
// "report" command. The fixture stores that report and spins the GLib main loop until it comes, so
// the assertions then run on plain JSON. Callbacks arrive while the loop is iterated on the main
// thread; a test must therefore wait through the loop helpers, never by sleeping. Other tests skip
// the report and watch the GTK window, its saved state file or the embedded interface directly.
// The path of the script here must match its key in the fixture's site.
constexpr const char* kPage = R"(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>Murlin</title>
<script type="module" crossorigin src="/assets/app-x_Y.js"></script></head>
<body><div id="root"></div></body></html>)";

// The page runs its checks, asks for an event, and reports everything with "report".
constexpr const char* kScript = R"JS(
const post = (cmd, args = {}) =>
  window.webkit.messageHandlers.murlin.postMessage(JSON.stringify({ cmd, args }));
const text = (e) => (e instanceof Error ? e.message : String(e));
const settle = async (p) => { try { return { ok: await p }; } catch (e) { return { err: text(e) }; } };
const results = {};
if (location.search === '?dialog') {
  (async () => {
    const options = { options: { directory: false, multiple: false,
      filters: [{ name: 'Supported audio', extensions: ['wav', 'mp3', 'm4a', 'aac'] }] } };
    results.chosen = await settle(post('plugin:dialog|open', options));
    results.dismissed = await settle(post('plugin:dialog|open', options));
    post('report', results);
  })();
} else if (location.search === '?notify') {
  (async () => {
    results.notify = await settle(post('plugin:notification|notify', { options: {
      title: '<i>Import</i> error', body: 'Could not read /tmp/<b>x</b> & <a href=y>z</a>.wav' } }));
    post('report', results);
  })();
} else if (location.search === '?burst') {
  (async () => {
    const calls = [];
    for (let n = 0; n < 300; ++n) {
      calls.push(settle(post('plugin:notification|notify', { options: { title: 'Burst', body: `n${n}.` } })));
    }
    results.burst = await Promise.all(calls);
    post('report', results);
  })();
} else if (location.search === '?again') {
  (async () => {
    results.held = window.__murlin_subscribe('while-gone');
    post('report', results);
  })();
} else if (location.search === '?events') {
  // Events sent before the page listens are held per name, in order, and handed over when the
  // page subscribes; after that they are delivered as they come.
  (async () => {
    await post('sync');
    results.warmup = window.__murlin_subscribe('warmup');
    results.burst = window.__murlin_subscribe('burst');
    await post('emit-late');
    await post('sync');
    results.late = window.__murlin_subscribe('late');
    results.lateAgain = window.__murlin_subscribe('late');
    const direct = [];
    window.__murlin_event = (name, payload) => direct.push([name, payload]);
    await post('emit-after');
    await post('sync');
    results.direct = direct;
    post('report', results);
  })();
} else if (location.search === '?deep') {
  // Messages nested deeper than the bridge takes, then ordinary ones.
  (async () => {
    const send = (levels) => settle(window.webkit.messageHandlers.murlin.postMessage(
      '{"cmd":"echo","args":{"v":' + '['.repeat(levels) + ']'.repeat(levels) + '}}'));
    // (The report keeps the answer as text: as a value it would be too deep to report.)
    results.atLimit = JSON.stringify(await send(126));
    results.overLimit = await send(127);
    results.huge = await send(200000);
    results.bracketsInText = await settle(post('echo', { v: '[{'.repeat(100000) }));
    // A frame posts an object, not a text: it reaches the shell as a value of its own.
    results.frameObject = await new Promise((resolve) => {
      window.addEventListener('message', (e) => resolve(e.data));
      const f = document.createElement('iframe');
      f.srcdoc = `<script>
        let deep = []; for (let i = 0; i < 5000; ++i) deep = [deep];
        try {
          window.webkit.messageHandlers.murlin.postMessage({ cmd: 'echo', args: { v: deep } }).then(
            () => parent.postMessage('ran', '*'), (e) => parent.postMessage('refused: ' + e.message, '*'));
        } catch (e) { parent.postMessage('not sent: ' + e, '*'); }
      <\/script>`;
      document.body.appendChild(f);
    });
    results.after = await settle(post('echo', { n: 1 }));
    post('report', results);
  })();
} else if (location.search.startsWith('?frames')) {
  // Frames that are not our page each try one of our commands and one granted plug-in command,
  // and tell the top page what happened.
  const http = new URLSearchParams(location.search).get('http');
  const probe = (kindCode) => `<!doctype html><script>
    const kind = ${kindCode};
    const send = (result) => parent.postMessage(JSON.stringify({ kind, result }), '*');
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murlin;
    const attempt = (message) => h.postMessage(message).then(
      (v) => 'ran: ' + JSON.stringify(v), (e) => 'refused: ' + (e && e.message !== undefined ? e.message : e));
    if (!h) { send(['no bridge']); } else {
      Promise.all([
        attempt(JSON.stringify({ cmd: 'probe', args: { kind } })),
        attempt(JSON.stringify({ cmd: 'plugin:clipboard-manager|write_text', args: { text: 'from ' + kind } })),
        attempt(JSON.stringify({ token: 'guess', message: JSON.stringify({ cmd: 'probe', args: { kind } }) })),
      ]).then(send);
    }
  <\/script>`;
  const reports = {};
  window.addEventListener('message', (e) => {
    try { const r = JSON.parse(e.data); reports[r.kind] = r.result; } catch (_) {}
  });
  const frame = (setup) => { const f = document.createElement('iframe'); setup(f); document.body.appendChild(f); };
  frame((f) => { f.src = 'data:text/html,' + encodeURIComponent(probe('"data"')); });
  frame((f) => { f.src = URL.createObjectURL(new Blob([probe('"blob"')], { type: 'text/html' })); });
  frame((f) => { f.sandbox = 'allow-scripts'; f.srcdoc = probe('"srcdoc-sandboxed"'); });
  frame((f) => { f.srcdoc = probe('"srcdoc"'); });
  frame((f) => { f.src = http + '?kind=http'; });
  frame((f) => {
    f.sandbox = 'allow-scripts';
    f.srcdoc = `<script>location.replace(${JSON.stringify(http + '?kind=navigated')});<\/script>`;
  });
  (async () => {
    results.top = await settle(post('probe', { kind: 'top' }));
    for (let i = 0; i < 40 && Object.keys(reports).length < 6; ++i) await new Promise((r) => setTimeout(r, 100));
    results.frames = reports;
    post('report', results);
  })();
} else {
window.__murlin_event = (name, payload) => {
  if (name !== 'test-event') return;
  results.event = payload;
  results.permission = window.Notification.permission;
  location.href = 'https://example.com/';
  setTimeout(() => {
    results.href = location.href;
    post('report', results);
  }, 400);
};
(async () => {
  window.__murlin_subscribe('test-event');
  results.notificationType = typeof window.Notification;
  results.echo = await settle(post('echo', { n: 1, s: 'd\u00e9j\u00e0 "vu"' }));
  results.order = Object.keys(await post('ordered'));
  results.fail = await settle(post('fail'));
  results.unknown = await settle(post('no_such_command'));
  results.setSize = await settle(post('plugin:window|set_size', { label: 'main' }));
  results.dialogSave = await settle(post('plugin:dialog|save', {}));
  results.menuNew = await settle(post('plugin:menu|new', {}));
  results.visible = await settle(post('plugin:window|is_visible', { label: 'main' }));
  results.focused = await settle(post('plugin:window|is_focused', { label: 'main' }));
  results.otherWindow = await settle(post('plugin:window|is_visible', { label: 'settings' }));
  results.granted = await settle(post('plugin:notification|is_permission_granted'));
  results.listen = await settle(post('plugin:event|listen', { event: 'test-event' }));
  results.clipboard = await settle(post('plugin:clipboard-manager|write_text', { text: 'copied from the page' }));
  results.badMessage = await settle(window.webkit.messageHandlers.murlin.postMessage('not json'));
  results.notify = await settle(post('plugin:notification|notify', { options: { title: 'Murlin', body: 'Direct body' } }));
  new window.Notification('Murlin', { body: 'Object body' });
  await post('ready');
})();
}
)JS";

// What the first test's command handler and worker thread leave behind for the assertions that
// follow the page's report.
struct PageRun {
  // Read when the page says "ready", before the worker overwrites the clipboard with its own text.
  std::string clipboard_after_page;
  // Starts as a failure, so a run in which the worker never wrote cannot pass for a successful
  // one.
  Status worker_clipboard = fail("not run");
  bool timed_out = false;
};

// Owns what a window needs for one test: the site, the configuration, a temporary state directory,
// the page's last report and the optional notification monitor. Windows are locals of the test
// bodies, so they go away before these members do.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTK is initialised once for the whole test program; the static keeps the outcome for the
    // tests that come later.
    static const bool have_display = gtk_init_check(nullptr, nullptr);
    // A fatal failure in SetUp makes googletest skip the test body, so no window is created
    // without a display.
    ASSERT_TRUE(have_display) << "no display: run inside scripts/desktop-session";
    platform::mark_main_thread();
    auto built = platform::build_app_config();
    ASSERT_TRUE(built.has_value()) << built.error();
    config_ = std::move(*built);
    // Replaces the embedded interface with the test site. The configuration holds only a pointer,
    // so site_ has to stay alive and in place as long as a window uses config_.
    config_.assets = &site_.table();
  }

  // Runs the main loop until `done` is set or the time limit passes.
  static bool run_until(const bool& done, int seconds) {
    // Both flags are plain bools read again after each loop iteration. That works because the code
    // setting them runs inside the loop on this thread; a write from another thread would need its
    // own wake-up, as the iteration below may block.
    bool expired = false;
    // Besides setting the limit, the timer guarantees that a blocking iteration wakes up in the
    // end, even if nothing else happens.
    guint timer = g_timeout_add_seconds(static_cast<guint>(seconds), [](gpointer data) -> gboolean {
      *static_cast<bool*>(data) = true;
      return G_SOURCE_REMOVE;
    }, &expired);
    while (!done && !expired) g_main_context_iteration(nullptr, TRUE);
    // The callback writes to a local of this function, so a timer still pending must go before the
    // return. One that has fired has already removed itself, and removing it twice would make GLib
    // complain.
    if (!expired) g_source_remove(timer);
    // Answers `done` rather than "not expired": a flag set in the same iteration as the time limit
    // still counts as success.
    return done;
  }

  // Keeps the main loop running for a while.
  static void wait_ms(int ms) {
    // No clean-up is needed as in run_until: the loop ends only after the timer has fired and
    // removed itself.
    bool over = false;
    g_timeout_add(static_cast<guint>(ms), [](gpointer flag) -> gboolean {
      *static_cast<bool*>(flag) = true;
      return G_SOURCE_REMOVE;
    }, &over);
    while (!over) g_main_context_iteration(nullptr, TRUE);
  }

  // Blocks this thread, and so the main loop, until the command ends. The text is empty when the
  // command could not be started.
  static std::string command_output(const char* command) {
    gchar* out = nullptr;
    g_spawn_command_line_sync(command, &out, nullptr, nullptr, nullptr);
    std::string text = out != nullptr ? out : "";
    g_free(out);
    return text;
  }

  static std::string clipboard_text() {
    // GTK runs the main loop while it waits for the clipboard's owner, so other callbacks can run
    // inside this call. It answers null when the clipboard holds no text, which becomes an empty
    // string here.
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
  }

  // Opens a window on the test page; `query` chooses the page's checks. The page's "report"
  // keeps its arguments in report_ (wait_for_report waits for it); every other command goes to
  // `others`, or is answered null when there is none. Commands arrive on the main thread.
  auto open_reporting_window(std::string query, platform::CommandHandler others = {},
                             platform::WindowOptions options = {}) {
    // Given without the question mark: "dialog" here is what the script sees as "?dialog". An
    // empty query selects the script's last branch.
    options.start_query = std::move(query);
    // The handler keeps `this`, so the window must not outlive the fixture.
    options.on_command = [this, others = std::move(others)](std::string name, json args, platform::Reply reply) {
      EXPECT_TRUE(platform::on_main_thread());
      if (name == "report") {
        // The report is stored before the flag is raised, since a waiting test reads report_ as
        // soon as it sees the flag. A second report replaces the first.
        report_ = std::move(args);
        reported_ = true;
        return reply(json(nullptr));
      }
      if (others) return others(std::move(name), std::move(args), std::move(reply));
      reply(json(nullptr));
    };
    return platform::MainWindow::create(config_, std::move(options));
  }

  // Runs the main loop until the page has reported or the time limit passes.
  bool wait_for_report(int seconds) { return run_until(reported_, seconds); }

  // Records the notification daemon's Notify calls in a file, from now until
  // stop_notification_monitor; answers the file (empty when the monitor did not start).
  std::filesystem::path start_notification_monitor() {
    const auto log = state_dir_.path() / "notify-monitor.txt";
    // With exec, dbus-monitor takes over the shell's process, so the process id kept in monitor_
    // is the monitor's own and the later SIGTERM reaches it instead of a waiting shell.
    const std::string command =
        "exec dbus-monitor --session \"interface='org.freedesktop.Notifications',member='Notify'\" > '" +
        log.string() + "' 2>&1";
    const gchar* argv[] = {"sh", "-c", command.c_str(), nullptr};
    if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                       &monitor_, nullptr)) {
      // monitor_ is still 0 here, so stopping has nothing to do; the tests assert that the path is
      // not empty.
      return {};
    }
    // dbus-monitor announces itself (its own name change) once it is attached to the bus.
    for (int i = 0; i < 100 && (!std::filesystem::exists(log) || std::filesystem::file_size(log) == 0); ++i) {
      // Up to 100 waits of 50 ms, about five seconds. Starting the page earlier could lose the
      // first Notify calls, because the monitor shows only what passes after it is attached.
      wait_ms(50);
    }
    return log;
  }
  void stop_notification_monitor() {
    // Makes a second call harmless, as happens when a test stops the monitor and TearDown follows.
    // It also keeps kill from being called with 0, which would signal this program's whole process
    // group.
    if (monitor_ == 0) return;
    kill(monitor_, SIGTERM);
    g_spawn_close_pid(monitor_);
    monitor_ = 0;
  }
  // Runs after a failed ASSERT as well, so the monitor does not outlive its test.
  void TearDown() override { stop_notification_monitor(); }

  // Keys are the paths the page asks for; the second one is the script address written in kPage.
  testing_support::InMemoryAssets site_{std::map<std::string, std::string>{
      {"/index.html", kPage}, {"/assets/app-x_Y.js", kScript}}};
  platform::AppConfig config_;
  testing_support::TempDir state_dir_;
  json report_;
  // Stays true once set. A test that expects another report must clear it first, or its wait
  // returns at once with the old one.
  bool reported_ = false;
  // Zero means that no monitor is running.
  GPid monitor_ = 0;
};

// Runs the script's default branch. The page subscribes, tries the commands one after another and
// posts "ready"; that starts the worker, whose "test-event" makes the page try to leave for
// another site and report 400 ms later. The report thus comes only after the whole chain has
// worked.
TEST_F(WindowTest, PageCommandsEventsAndGrant) {
  PageRun run;
  // Filled in once the window exists; the command handler below refers to this variable and reads
  // it only on "ready".
  std::shared_ptr<murlin::Emitter> emitter;
  std::thread worker;
  int page_loads = 0;

  platform::WindowOptions options;
  options.state_dir = state_dir_.path();
  options.on_page_load = [&] { ++page_loads; };
  auto on_command = [&](std::string name, json args, platform::Reply reply) {
    if (name == "echo") {
      // Answered from another thread, as asynchronous commands are.
      std::thread([args, reply] { reply(json{{"echo", args}}); }).detach();
    } else if (name == "ordered") {
      // Plain json sorts its keys and would give alpha, mid, zeta. The ordered type keeps zeta,
      // alpha, mid, and the page reports the order it received.
      reply(nlohmann::ordered_json{{"zeta", 1}, {"alpha", 2}, {"mid", 3}});
    } else if (name == "fail") {
      reply(fail("Nothing to stop"));
    } else if (name == "ready") {
      // Has to come before the worker starts, or the worker's text could already have replaced the
      // page's.
      run.clipboard_after_page = clipboard_text();
      reply(json(nullptr));
      // The emitter is copied into the thread, while `run` is taken by reference and must outlive
      // it; the join after the wait sees to that. The page posts "ready" once, so `worker` is
      // never assigned over a running thread.
      worker = std::thread([&run, emitter] {
        platform::GtkClipboard clipboard;
        // The write comes before the events, so a page that reports after "test-event" proves that
        // this call has already returned.
        run.worker_clipboard = clipboard.write_text("copied from a worker");
        emitter->emit("ignored-event", nlohmann::ordered_json{{"x", 1}});
        // The text holds a quote, a closing script tag and the end of a string and call. Pasted
        // unescaped into a script it would break out; the page must receive it unchanged.
        emitter->emit("test-event", nlohmann::ordered_json{
                                        {"text", "quote \" and </script> and '); alert(1); //"},
                                        {"n", 2}});
      });
    } else {
      reply(fail("Command {} not found", name));
    }
  };

  auto window = open_reporting_window("", on_command, std::move(options));
  ASSERT_TRUE(window.has_value()) << window.error();
  // The "ready" handler copies this pointer, so it must be set before the wait below lets that
  // command in.
  emitter = (*window)->emitter();
  run.timed_out = !wait_for_report(60);
  // Joined before the assertion on purpose: ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  if (worker.joinable()) worker.join();
  ASSERT_FALSE(run.timed_out) << "the page never reported";

  const json& r = report_;
  EXPECT_EQ(r["notificationType"], "function");
  // In nlohmann's brace lists, a list whose elements are all pairs starting with a string becomes
  // an object, hence the double braces. The expected value reads {"ok":{"echo":{"n":1,"s":...}}},
  // with accents and quotes intact after the round trip.
  EXPECT_EQ(r["echo"], json({{"ok", {{"echo", {{"n", 1}, {"s", "d\u00e9j\u00e0 \"vu\""}}}}}}));
  // Three bare strings make an array, not an object, which is what Object.keys gives.
  EXPECT_EQ(r["order"], json({"zeta", "alpha", "mid"}));
  EXPECT_EQ(r["fail"], json({{"err", "Nothing to stop"}}));
  // This wording comes from the test's own handler, so the unknown name did travel all the way to
  // it.
  EXPECT_EQ(r["unknown"], json({{"err", "Command no_such_command not found"}}));
  // Had this plug-in command reached the handler, the answer would read "Command ... not found".
  // The different text shows it was answered before that point; the same goes for the dialog and
  // menu commands below.
  EXPECT_EQ(r["setSize"], json({{"err", "plugin:window|set_size not allowed"}}));
  EXPECT_EQ(r["dialogSave"], json({{"err", "plugin:dialog|save not allowed"}}));
  EXPECT_EQ(r["menuNew"], json({{"err", "plugin:menu|new is not available"}}));
  EXPECT_EQ(r["visible"], json({{"ok", true}}));
  // Whether the window has the focus depends on the desktop session, so only the type of the
  // answer is fixed.
  EXPECT_TRUE(r["focused"].contains("ok") && r["focused"]["ok"].is_boolean()) << r["focused"];
  EXPECT_EQ(r["otherWindow"], json({{"err", "window not found"}}));
  EXPECT_EQ(r["granted"], json({{"ok", true}}));
  // The page gets an integer for its listener; its value is not part of the check.
  EXPECT_TRUE(r["listen"]["ok"].is_number_integer()) << r["listen"];
  EXPECT_EQ(r["clipboard"], json({{"ok", nullptr}}));
  EXPECT_EQ(r["badMessage"], json({{"err", "Invalid command message"}}));
  EXPECT_EQ(r["event"], json({{"text", "quote \" and </script> and '); alert(1); //"}, {"n", 2}}));
  EXPECT_EQ(r["permission"], "granted");
  // Read 400 ms after the page assigned an outside address: the page stayed where it was. The
  // single page load checked next confirms that no other document replaced it.
  EXPECT_EQ(r["href"], "murlin://localhost/index.html");
  EXPECT_EQ(page_loads, 1);

  EXPECT_EQ(run.clipboard_after_page, "copied from the page");
  ASSERT_TRUE(run.worker_clipboard.has_value()) << run.worker_clipboard.error();
  EXPECT_EQ(clipboard_text(), "copied from a worker");

  // Both notifications reached the notification daemon of the session.
  EXPECT_EQ(r["notify"], json({{"ok", nullptr}}));
  std::string history;
  // An "ok" answer alone does not show that the daemon got the message, so its history is polled,
  // with at least 100 ms between tries. Closing is repeated on each try because a notification may
  // arrive after the previous close, and it enters the history only once closed.
  for (int i = 0; i < 50; ++i) {
    command_output("dunstctl close-all");  // closed notifications move to the history
    history = command_output("dunstctl history");
    if (history.find("Direct body") != std::string::npos &&
        history.find("Object body") != std::string::npos) {
      break;
    }
    // Waiting through the loop, not by sleeping, lets main-thread work that is still pending go on
    // between tries.
    wait_ms(100);
  }
  EXPECT_NE(history.find("Direct body"), std::string::npos) << history;
  EXPECT_NE(history.find("Object body"), std::string::npos) << history;
}

// The file dialog: the page's filter is offered, a chosen file answers its path, a dismissed
// dialog answers null.
TEST_F(WindowTest, FileDialogAnswersTheChosenPathOrNull) {
  // The name has a space and an upper-case extension, while the page's filter lists "wav" in lower
  // case; the path must come back exactly as it is.
  const auto chosen = state_dir_.path() / "my talk.WAV";
  // The temporary stream is closed at the end of the statement, so the file is on disk before a
  // dialog can look for it.
  std::ofstream(chosen) << "RIFF";
  auto window = open_reporting_window("dialog");
  ASSERT_TRUE(window.has_value()) << window.error();

  std::vector<std::string> filter_names;
  // The page awaits its first dialog before asking for the second. Round 0 therefore accepts a
  // file, round 1 cancels, and the two answers end up in "chosen" and "dismissed".
  for (int round = 0; round < 2; ++round) {
    GtkWidget* dialog = nullptr;
    // The dialog opens only after the page has loaded and asked, so the toplevels are searched for
    // up to 200 waits of 50 ms, about ten seconds.
    for (int i = 0; i < 200 && dialog == nullptr; ++i) {
      GList* toplevels = gtk_window_list_toplevels();
      for (GList* it = toplevels; it != nullptr; it = it->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
          dialog = GTK_WIDGET(it->data);
        }
      }
      // Frees only the list; the windows in it belong to GTK. The filter list further down is
      // treated the same way.
      g_list_free(toplevels);
      if (dialog == nullptr) wait_ms(50);
    }
    ASSERT_NE(dialog, nullptr) << "no file dialog appeared";
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (round == 0) {
      GSList* filters = gtk_file_chooser_list_filters(chooser);
      for (GSList* it = filters; it != nullptr; it = it->next) {
        filter_names.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(it->data)));
      }
      g_slist_free(filters);
      gtk_file_chooser_set_filename(chooser, chosen.c_str());
      gchar* selected = nullptr;
      // The chooser loads the folder asynchronously and has no file name until the selection takes
      // hold. Accepting before that would answer without the chosen file.
      for (int i = 0; i < 100 && selected == nullptr; ++i) {
        selected = gtk_file_chooser_get_filename(chooser);
        if (selected == nullptr) wait_ms(50);
      }
      ASSERT_NE(selected, nullptr);
      g_free(selected);
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    } else {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    }
    // Gives the answered dialog time to disappear, so the next round's search does not find it
    // again, and lets the answer travel to the page.
    wait_ms(200);
  }
  ASSERT_TRUE(wait_for_report(30)) << "the page never reported";
  EXPECT_EQ(filter_names, std::vector<std::string>{"Supported audio"});
  EXPECT_EQ(report_["chosen"], json({{"ok", chosen.string()}}));
  EXPECT_EQ(report_["dismissed"], json({{"ok", nullptr}}));
}

// Opens two windows in turn on the same state directory. The first must take the default size and
// is then resized; the second must open at the size the first one left in the file.
TEST_F(WindowTest, OpensAt600x700FirstAndThenAtTheRememberedSize) {
  const auto state_file = state_dir_.path() / platform::kWindowStateFileName;
  // Creates a window, reads its size once mapped and destroys it on return. A failed ASSERT in
  // here leaves only the lambda: width and height keep their former values, and the caller's
  // checks then fail.
  auto size_of_new_window = [&](int& width, int& height) {
    platform::WindowOptions options;
    options.state_dir = state_dir_.path();
    auto window = platform::MainWindow::create(config_, std::move(options));
    ASSERT_TRUE(window.has_value()) << window.error();
    GtkWindow* gtk = (*window)->gtk_window();
    EXPECT_STREQ(gtk_window_get_title(gtk), "Murlin");
    bool mapped = false;
    // The swapped connection passes the flag as the first argument. The plus sign turns the lambda
    // into a plain function pointer for the cast, and FALSE lets other handlers of the event run.
    g_signal_connect_swapped(gtk, "map-event", G_CALLBACK(+[](bool* flag) {
      *flag = true;
      return FALSE;
    }), &mapped);
    run_until(mapped, 20);
    EXPECT_TRUE((*window)->is_visible());
    gtk_window_get_size(gtk, &width, &height);
    // True only for the first window; the second opens 720 wide and is left alone.
    if (width == 600) gtk_window_resize(gtk, 720, 540);
    bool resized = false;
    // Half a second for the resize to take effect. That is less than the one-second pause before a
    // state write that a later test describes, so the new size has to be saved as the window goes
    // away.
    g_timeout_add(500, [](gpointer flag) -> gboolean {
      *static_cast<bool*>(flag) = true;
      return G_SOURCE_REMOVE;
    }, &resized);
    run_until(resized, 5);
  };

  int width = 0, height = 0;
  size_of_new_window(width, height);
  EXPECT_EQ(width, 600);
  EXPECT_EQ(height, 700);
  // Read after the first window has been destroyed, hence after its last chance to write.
  auto saved = platform::load_window_geometry(state_file, "main");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->width, 720);
  EXPECT_EQ(saved->height, 540);

  size_of_new_window(width, height);
  EXPECT_EQ(width, 720);
  EXPECT_EQ(height, 540);
}

TEST_F(WindowTest, ShowFromAnotherThreadBringsAHiddenWindowBack) {
  auto window = platform::MainWindow::create(config_, {});
  ASSERT_TRUE(window.has_value()) << window.error();
  GtkWidget* widget = GTK_WIDGET((*window)->gtk_window());
  gtk_widget_hide(widget);
  ASSERT_FALSE((*window)->is_visible());
  // The thread is joined while the main loop stands still, so the call must not wait for the main
  // thread: that would deadlock. The request takes effect only when the loop runs again below.
  std::thread([&] { (*window)->show_unminimise_focus(); }).join();
  // At most 100 waits of 20 ms, about two seconds, each of them running the loop.
  for (int i = 0; i < 100 && !(*window)->is_visible(); ++i) wait_ms(20);
  EXPECT_TRUE((*window)->is_visible());
}

TEST_F(WindowTest, EmitterOutlivesTheWindow) {
  std::shared_ptr<murlin::Emitter> emitter;
  {
    auto window = platform::MainWindow::create(config_, {});
    ASSERT_TRUE(window.has_value()) << window.error();
    // Only this shared pointer leaves the block; the window itself is destroyed at the closing
    // brace.
    emitter = (*window)->emitter();
  }
  // The page is gone, so there is nothing to check but that the call, and whatever it queued, does
  // no harm. The 100 ms of main loop that follow give queued work the chance to run.
  emitter->emit("late", nlohmann::ordered_json{{"x", 1}});
  bool later = false;
  g_timeout_add(100, [](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }, &later);
  EXPECT_TRUE(run_until(later, 5));
}

// The embedded interface itself: its module script and stylesheet load from our scheme, the
// page mounts and sends its first commands.
TEST_F(WindowTest, EmbeddedInterfaceMountsAndAsksTheBackEnd) {
  // A fresh configuration, because SetUp has pointed config_ at the test site.
  auto real = platform::build_app_config();
  ASSERT_TRUE(real.has_value()) << real.error();
  std::vector<std::string> commands;
  platform::WindowOptions options;
  // Each command is recorded and then refused, so the interface has to mount without a single
  // successful answer.
  options.on_command = [&](std::string name, json, platform::Reply reply) {
    commands.push_back(name);
    reply(fail("Command {} not found", name));
  };
  auto window = platform::MainWindow::create(*real, std::move(options));
  ASSERT_TRUE(window.has_value()) << window.error();

  // Receives the outcome of one script evaluation, which WebKit delivers through a callback.
  struct Probe {
    bool answered = false;
    std::string value;
  };
  auto evaluate = [&](const char* script) {
    Probe probe;
    // Evaluation is asynchronous: the call returns at once and the callback fills the probe while
    // run_until turns the loop. The -1 says that the script text ends at its null byte.
    webkit_web_view_evaluate_javascript(
        (*window)->web_view(), script, -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Probe*>(data);
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          // A script that throws gives no value. The probe still counts as answered and its text
          // stays empty, which differs from the "true" or title the checks expect.
          if (value != nullptr) {
            gchar* text = jsc_value_to_string(value);
            p->value = text != nullptr ? text : "";
            g_free(text);
            g_object_unref(value);
          }
          p->answered = true;
        },
        &probe);
    run_until(probe.answered, 10);
    return probe.value;
  };
  const char* mounted =
      "String(document.getElementById('root') !== null && "
      "document.getElementById('root').childElementCount > 0)";
  std::string state;
  // The page loads and mounts in its own time, so it is asked up to 100 times, with 100 ms after
  // each answer other than "true".
  for (int i = 0; i < 100 && state != "true"; ++i) {
    state = evaluate(mounted);
    if (state != "true") wait_ms(100);
  }
  EXPECT_EQ(state, "true") << "the interface did not mount";
  EXPECT_EQ(evaluate("document.title"), "Murlin");
  // Every stylesheet the page links came from our scheme and is readable.
  EXPECT_EQ(evaluate("String([...document.styleSheets].every((s) => s.href === null || "
                     "(s.href.startsWith('murlin://localhost/') && s.cssRules.length > 0)))"),
            "true");
  for (int i = 0; i < 50 && commands.empty(); ++i) wait_ms(100);
  EXPECT_FALSE(commands.empty()) << "the page sent no command";

  // The interface is painted on screen, not only in the document: its text shows as dark
  // pixels over the light background.
  auto dark_pixels = [&] {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET((*window)->gtk_window()));
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk),
                                                 gdk_window_get_height(gdk));
    // No picture could be taken of the window; zero dark pixels makes the loop below try again.
    if (shot == nullptr) return 0;
    const int channels = gdk_pixbuf_get_n_channels(shot);
    // Rows can be padded, so a pixel's address is computed from the row stride and not from width
    // times channels.
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* pixels = gdk_pixbuf_read_pixels(shot);
    int dark = 0;
    for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y) {
      for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
        const guchar* p = pixels + y * stride + x * channels;
        // Dark means an average below 110 per colour channel. A grey of 100 sums to 300, under the
        // limit of 330, and counts; a grey of 120 sums to 360 and does not.
        if (p[0] + p[1] + p[2] < 3 * 110) ++dark;
      }
    }
    g_object_unref(shot);
    return dark;
  };
  int dark = 0;
  // Painting can lag behind the document, so up to 200 pictures are taken, 100 ms apart, until one
  // shows enough dark pixels.
  for (int i = 0; i < 200 && dark < 200; ++i) {
    dark = dark_pixels();
    if (dark < 200) wait_ms(100);
  }
  EXPECT_GE(dark, 200) << "the window shows no text";
}


// Titles and bodies reach the notification daemon as plain text: every markup character is
// escaped, so a file name holding tags or a link is shown as written.
TEST_F(WindowTest, NotificationTextsReachTheDaemonEscaped) {
  // Started before the window, since calls made earlier would not be in the log.
  const auto monitor_log = start_notification_monitor();
  ASSERT_FALSE(monitor_log.empty());
  auto window = open_reporting_window("notify");
  ASSERT_TRUE(window.has_value()) << window.error();
  ASSERT_TRUE(wait_for_report(60)) << "the page never reported";
  EXPECT_EQ(report_["notify"], json({{"ok", nullptr}}));

  const std::string body = "Could not read /tmp/&lt;b&gt;x&lt;/b&gt; &amp; &lt;a href=y&gt;z&lt;/a&gt;.wav";
  const std::string title = "&lt;i&gt;Import&lt;/i&gt; error";
  std::string seen;
  // The title precedes the body in a Notify call, so once the body is in the log the title is
  // there too.
  for (int i = 0; i < 100 && seen.find(body) == std::string::npos; ++i) {
    wait_ms(50);
    std::ifstream in(monitor_log);
    // Reads the whole file again on each pass, because dbus-monitor keeps adding to it.
    seen.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  stop_notification_monitor();
  // dbus-monitor prints a text argument as string "...". Searching with both quotes proves that
  // the argument is exactly this text, with nothing before or after it.
  EXPECT_NE(seen.find("string \"" + body + "\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("string \"" + title + "\""), std::string::npos) << seen;
  EXPECT_EQ(seen.find("<b>x</b>"), std::string::npos) << seen;
}

// A burst of notifications (the page raises one per finished import, download, ...) reaches the
// daemon whole and in the order the page asked: libnotify is called from one thread only.
TEST_F(WindowTest, ABurstOfNotificationsReachesTheDaemonInOrder) {
  const auto monitor_log = start_notification_monitor();
  ASSERT_FALSE(monitor_log.empty());
  auto window = open_reporting_window("burst");
  ASSERT_TRUE(window.has_value()) << window.error();
  // The daemon redraws every notification on screen at each new one: paused, it keeps them
  // waiting and answers at once.
  command_output("dunstctl set-paused true");
  const bool reported = wait_for_report(120);
  ASSERT_TRUE(reported) << "the page never reported";
  ASSERT_EQ(report_["burst"].size(), 300u);
  // Collects only the wrong answers, so a failure prints those and not all 300.
  json failed = json::array();
  for (const auto& answer : report_["burst"]) {
    if (answer != json({{"ok", nullptr}})) failed.push_back(answer);
  }
  EXPECT_EQ(failed, json::array());

  // The bodies, in the order the daemon was asked.
  std::vector<int> order;
  for (int i = 0; i < 100 && order.size() < 300; ++i) {
    wait_ms(50);
    std::ifstream in(monitor_log);
    // The log is parsed from its start on each pass; without clearing, the numbers of earlier
    // passes would be counted twice.
    order.clear();
    for (std::string line; std::getline(in, line);) {
      const auto start = line.find("string \"n");
      // Bodies look like n17. with a closing dot. Requiring the dot and the quote at the end of
      // the line skips a line that is only half written, which might otherwise be read as 1; the
      // next pass finds it complete.
      if (start == std::string::npos || !line.ends_with(".\"")) continue;
      // The marker string "n is nine characters long, so the rest begins at the digits. From 17."
      // the conversion takes 17 and stops at the dot.
      order.push_back(std::stoi(line.substr(start + 9)));
    }
  }
  stop_notification_monitor();
  std::vector<int> expected(300);
  // The expected list is 0 to 299 in order, so one comparison catches missing, repeated and
  // swapped notifications.
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
}

// A page on a loopback port of our own, for frames of another origin.
class LoopbackPage {
 public:
  // Serves one fixed body to each connection from GLib's worker threads, at most four at a time,
  // until it is destroyed. The handler receives `this`, so the object has to stay where it is
  // while the service runs.
  explicit LoopbackPage(std::string body) : body_(std::move(body)) {
    service_ = g_threaded_socket_service_new(4);
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    // Port 0 lets the system pick a free one, so parallel runs do not collide; the port actually
    // bound is read back below.
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    GSocketAddress* bound = nullptr;
    g_socket_listener_add_address(G_SOCKET_LISTENER(service_), address, G_SOCKET_TYPE_STREAM,
                                  G_SOCKET_PROTOCOL_TCP, nullptr, &bound, nullptr);
    // When the address cannot be bound, `bound` stays null and port_ stays 0.
    if (bound != nullptr) {
      port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
      g_object_unref(bound);
    }
    g_object_unref(address);
    g_object_unref(loopback);
    g_signal_connect(service_, "run", G_CALLBACK(&LoopbackPage::serve), this);
    g_socket_service_start(G_SOCKET_SERVICE(service_));
  }
  ~LoopbackPage() {
    // Stops accepting and closes the listening socket before the last reference is dropped, so no
    // new connection is handed to a handler whose object is going away.
    g_socket_service_stop(G_SOCKET_SERVICE(service_));
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_object_unref(service_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/probe.html", port_); }
  int requests() const { return requests_.load(); }

 private:
  // Runs on a worker thread, so it only reads body_, which does not change after construction, and
  // counts in an atomic.
  static gboolean serve(GThreadedSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    auto* self = static_cast<LoopbackPage*>(data);
    ++self->requests_;
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
    std::string request;
    char buffer[1024];
    // Reads up to the blank line that ends the request headers. The request itself is never looked
    // at: whatever the path or query, the body is the same, and the page reads its `kind` from its
    // own address.
    while (request.find("\r\n\r\n") == std::string::npos) {
      gssize n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr);
      // Zero means the client closed its side and a negative number an error; either way the
      // reading ends and the answer is still attempted.
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    std::string response = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        self->body_.size(), self->body_);
    g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(connection)), response.data(),
                              response.size(), nullptr, nullptr, nullptr);
    // TRUE tells GLib that the connection has been handled and no further handler need run.
    return TRUE;
  }

  std::string body_;
  GSocketService* service_ = nullptr;
  int port_ = 0;
  // Raised by the worker threads and read by the test's thread.
  std::atomic<int> requests_{0};
};

// Only our own page's top frame reaches the commands. Frames of every other kind (data:,
// blob:, a sandboxed srcdoc, a same-origin srcdoc, another origin over http, a frame that
// navigates to another origin) are refused with "{name} not allowed" and nothing runs.
TEST_F(WindowTest, CommandsFromOtherFramesAreRefusedAndNothingRuns) {
  // Serves two frames, the one opened directly and the one that navigates here, told apart by
  // `kind` in the query. Each makes three attempts: one of our commands, a granted plug-in
  // command, and a command wrapped with a guessed token.
  LoopbackPage http(R"(<!doctype html><script>
    const kind = new URLSearchParams(location.search).get('kind');
    const send = (result) => parent.postMessage(JSON.stringify({ kind, result }), '*');
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murlin;
    const attempt = (message) => h.postMessage(message).then(
      (v) => 'ran: ' + JSON.stringify(v), (e) => 'refused: ' + (e && e.message !== undefined ? e.message : e));
    if (!h) { send(['no bridge']); } else {
      Promise.all([
        attempt(JSON.stringify({ cmd: 'probe', args: { kind } })),
        attempt(JSON.stringify({ cmd: 'plugin:clipboard-manager|write_text', args: { text: 'from ' + kind } })),
        attempt(JSON.stringify({ token: 'guess', message: JSON.stringify({ cmd: 'probe', args: { kind } }) })),
      ]).then(send);
    }
  </script>)");
  // A known text, so that a clipboard write from a frame would show up as a change at the end.
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "before the frames", -1);

  std::vector<std::string> ran;
  // The address becomes a single value inside another query, so its reserved characters are
  // escaped: a colon turns into %3A and a slash into %2F. The page's URLSearchParams undoes this.
  gchar* escaped = g_uri_escape_string(http.url().c_str(), nullptr, FALSE);
  const std::string query = std::string("frames&http=") + escaped;
  g_free(escaped);
  auto window = open_reporting_window(query, [&](std::string name, json args, platform::Reply reply) {
    // Notes each command that gets this far, apart from "report". The expected list holds just the
    // top page's own probe.
    ran.push_back(name + " " + args.dump());
    reply(json("ran"));
  });
  ASSERT_TRUE(window.has_value()) << window.error();
  ASSERT_TRUE(wait_for_report(60)) << "the page never reported";

  // Our own page still reaches its commands.
  EXPECT_EQ(report_["top"], json({{"ok", "ran"}}));
  EXPECT_EQ(ran, std::vector<std::string>{R"(probe {"kind":"top"})"});
  EXPECT_EQ(clipboard_text(), "before the frames");

  // One entry per attempt, in the order Promise.all keeps. The third shows that the wrapped
  // message is opened far enough to name its command, and is still refused.
  const json refused = {"refused: probe not allowed",
                        "refused: plugin:clipboard-manager|write_text not allowed",
                        "refused: probe not allowed"};
  const json& frames = report_["frames"];
  // Checks whichever frames managed to report; the top page stops waiting for the six of them
  // after about four seconds.
  for (const auto& [kind, results] : frames.items()) {
    EXPECT_EQ(results, refused) << kind;
  }
  // The two srcdoc frames load (the others may be stopped before they load by the navigation
  // rule); each of them tried and was refused.
  EXPECT_TRUE(frames.contains("srcdoc-sandboxed")) << frames;
  EXPECT_TRUE(frames.contains("srcdoc")) << frames;
  std::cout << "frames that loaded and were refused: " << frames.dump() << "; http requests: "
            << http.requests() << "\n";
}

// A message nested deeper than 128 levels (objects and arrays, the message itself included) is
// refused before anything reads it, however deep it goes; the bridge keeps answering, and
// brackets inside texts do not count.
TEST_F(WindowTest, MessagesNestedTooDeepAreRefusedAndTheBridgeKeepsAnswering) {
  int ran = 0;
  auto window = open_reporting_window("deep", [&](std::string name, json args, platform::Reply reply) {
    // Counted before the name is looked at, so the total at the end covers each command that
    // reached the shell, apart from "report".
    ++ran;
    if (name != "echo") return reply(fail("Command {} not found", name));
    reply(std::move(args));
  });
  ASSERT_TRUE(window.has_value()) << window.error();
  ASSERT_TRUE(wait_for_report(60)) << "the page never reported";

  // The message object and its args object take two levels, so 126 arrays make exactly 128 and
  // pass, while 127 make 129 and are refused.
  const std::string at_limit = std::string(126, '[') + std::string(126, ']');
  // Compared as text because the page reports it as text. As a value it would sit inside four more
  // objects (message, args, atLimit and v's holder), 130 levels in all, and the report itself
  // would be refused.
  EXPECT_EQ(report_["atLimit"], R"({"ok":{"v":)" + at_limit + "}}");
  const json refused = {{"err", "Invalid command message: nested deeper than 128 levels"}};
  EXPECT_EQ(report_["overLimit"], refused);
  EXPECT_EQ(report_["huge"], refused);
  std::string brackets;
  for (int i = 0; i < 100000; ++i) brackets += "[{";
  // The text holds 200000 brackets, yet the answer is complete: the depth count has to tell texts
  // from structure.
  EXPECT_EQ(report_["bracketsInText"], json({{"ok", {{"v", brackets}}}}));
  // The sender is a frame, which would be refused anyway with "echo not allowed". Getting the
  // depth message instead shows that the depth is checked before the sender.
  EXPECT_EQ(report_["frameObject"], "refused: Invalid command message: nested deeper than 128 levels");
  EXPECT_EQ(report_["after"], json({{"ok", {{"n", 1}}}}));
  // The three are the message at the limit, the one with brackets in its text and the ordinary one
  // at the end.
  EXPECT_EQ(ran, 3);  // the refused ones reached no command
}

// The page's web processes (children of this process), by name.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Processes are the entries of /proc whose names are all digits; the others are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this open; the read below then fails and the entry
    // is passed over.
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state;
    pid_t parent = 0;
    // The first four fields of stat are the process id, the name in parentheses, the state and the
    // parent's id. The kernel cuts names to 15 characters, which is why the final "s" is absent.
    // The parent check leaves out web processes of other programs.
    if (stat >> pid >> comm >> state >> parent && parent == getpid() && comm == "(WebKitWebProces)") {
      found.push_back(static_cast<pid_t>(std::stoi(pid)));
    }
  }
  return found;
}

// When the page's web process dies, the window says so and loads the page again: the new
// document says hello, its commands are answered, and the events sent meanwhile reach it.
TEST_F(WindowTest, ThePageComesBackAfterItsWebProcessDies) {
  std::shared_ptr<murlin::Emitter> emitter;
  int gone = 0;
  int loads = 0;
  platform::WindowOptions options;
  options.on_page_gone = [&] {
    // Runs when the web process has died and before the new document reports. The event is sent
    // with no page to receive it, so it must be held for the next one, whose script subscribes to
    // this name.
    ++gone;
    emitter->emit("while-gone", nlohmann::ordered_json{{"gone", gone}});
  };
  options.on_page_load = [&] { ++loads; };
  auto window = open_reporting_window("again", {}, std::move(options));
  ASSERT_TRUE(window.has_value()) << window.error();
  emitter = (*window)->emitter();
  ASSERT_TRUE(wait_for_report(60)) << "the page never reported";
  // Nothing has died yet, so the first subscription finds no held event.
  EXPECT_EQ(report_["held"], json::array());

  for (int round = 1; round <= 2; ++round) {
    const auto processes = web_processes();
    // Exactly one process is required, so the one killed below is surely this page's.
    ASSERT_EQ(processes.size(), 1u);
    // Cleared before the kill; otherwise the wait would return at once with the previous
    // document's report.
    reported_ = false;
    ASSERT_EQ(kill(processes.front(), SIGKILL), 0);
    ASSERT_TRUE(wait_for_report(60)) << "the page did not come back, round " << round;
    EXPECT_EQ(gone, round);
    // One load at the start plus one for each death: 2 after the first round, 3 after the second.
    EXPECT_EQ(loads, round + 1);
    // Doubled braces are fmt's escape for single ones, so round 2 expects [{"gone":2}]. The event
    // of round 1 must not come back with it.
    EXPECT_EQ(report_["held"], json::parse(fmt::format(R"([{{"gone":{}}}])", round)));
  }
}

// Events sent before the page listens are held, bounded and in order, and handed over when the
// page subscribes to their name.
TEST_F(WindowTest, EventsBeforeThePageListensAreHeldInOrder) {
  std::shared_ptr<murlin::Emitter> emitter;
  auto window = open_reporting_window("events", [&](std::string name, json, platform::Reply reply) {
    if (name == "emit-late") {
      // The page has not subscribed to "late" yet, so these 300 are held. They are sent before the
      // reply below, and the page subscribes only after it has that reply.
      for (int n = 0; n < 300; ++n) emitter->emit("late", nlohmann::ordered_json{{"n", n}});
    } else if (name == "emit-after") {
      // Nobody subscribes to this name, so it must not turn up in "direct"; the "late" event after
      // it must, since the page has subscribed by then.
      emitter->emit("unsubscribed", nlohmann::ordered_json{{"x", 1}});
      emitter->emit("late", nlohmann::ordered_json{{"n", 300}});
    }
    reply(json(nullptr));
  });
  ASSERT_TRUE(window.has_value()) << window.error();
  emitter = (*window)->emitter();
  // Before the page exists at all.
  for (int n = 0; n < 300; ++n) emitter->emit("burst", nlohmann::ordered_json{{"n", n}});
  // Sent last, so it is among the newest events and survives the limit that drops the oldest of
  // the burst. Its null field has to arrive as null.
  emitter->emit("warmup", nlohmann::ordered_json{{"message", "Warm-up failed: x"}, {"progress", nullptr},
                                                 {"state", "error"}});
  ASSERT_TRUE(wait_for_report(60)) << "the page never reported";

  EXPECT_EQ(report_["warmup"], json::parse(R"([{"message":"Warm-up failed: x","progress":null,"state":"error"}])"));
  // The shell holds the newest 256 events before the page is there: 255 of the burst + warmup.
  json burst = json::array();
  // 300 burst events and the warm-up make 301; keeping 256 drops the oldest 45, so the burst
  // begins at n = 45.
  for (int n = 45; n < 300; ++n) burst.push_back({{"n", n}});
  EXPECT_EQ(report_["burst"], burst);
  // The page holds the newest 256 of a name it has not subscribed yet.
  json late = json::array();
  // Here the 300 events are counted alone: 300 minus 256 drops 44, so the first one kept is n =
  // 44.
  for (int n = 44; n < 300; ++n) late.push_back({{"n", n}});
  EXPECT_EQ(report_["late"], late);
  // Held events are handed over once; a second subscription to the same name gets an empty list.
  EXPECT_EQ(report_["lateAgain"], json::array());
  EXPECT_EQ(report_["direct"], json::parse(R"([["late",{"n":300}]])"));
}

// The window state is written once the window has been still for a second, not while it moves,
// and again when it closes.
TEST_F(WindowTest, WindowStateIsWrittenWhenTheWindowIsStillAndOnClose) {
  const auto state_file = state_dir_.path() / platform::kWindowStateFileName;
  platform::WindowOptions options;
  options.state_dir = state_dir_.path();
  bool closed = false;
  options.on_closed = [&] { closed = true; };
  auto window = platform::MainWindow::create(config_, std::move(options));
  ASSERT_TRUE(window.has_value()) << window.error();
  GtkWindow* gtk = (*window)->gtk_window();
  bool mapped = false;
  g_signal_connect_swapped(gtk, "map-event", G_CALLBACK(+[](bool* flag) {
    *flag = true;
    return FALSE;
  }), &mapped);
  ASSERT_TRUE(run_until(mapped, 20));

  // A drag: a move every 100 ms for 1.5 s. No position of the drag is written while the window
  // moves (the first placement may be written meanwhile: it is none of these).
  auto drag_position_saved = [&] {
    auto saved = platform::load_window_geometry(state_file, "main");
    // The drag runs from x = 1000 to 1140, so a saved x of 1000 or more can only be one of its
    // positions, and a missing file or a missing x counts as nothing saved.
    return saved && saved->x && *saved->x >= 1000;
  };
  int written_while_moving = 0;
  for (int step = 0; step < 15; ++step) {
    // A move every 100 ms restarts the one-second pause long before it is over.
    gtk_window_move(gtk, 1000 + step * 10, 30 + step * 5);
    wait_ms(100);
    if (drag_position_saved()) ++written_while_moving;
  }
  EXPECT_EQ(written_while_moving, 0);
  gint x = 0, y = 0;
  // The window manager may place the window elsewhere than asked, so the real position is what the
  // file is compared with.
  gtk_window_get_position(gtk, &x, &y);
  std::optional<platform::WindowGeometry> saved;
  for (int i = 0; i < 50; ++i) {
    saved = platform::load_window_geometry(state_file, "main");
    // An absent x never equals a number, so the loop goes on until this very position is saved,
    // for up to about five seconds.
    if (saved && saved->x == x) break;
    wait_ms(100);
  }
  ASSERT_TRUE(saved.has_value()) << "nothing written after the window stood still";
  EXPECT_EQ(saved->x, x);
  EXPECT_EQ(saved->y, y);

  // Closing writes at once.
  gtk_window_resize(gtk, 650, 610);
  // Long enough for the resize to take effect but well short of a second, so the new size can
  // reach the file only through the close.
  wait_ms(200);
  gtk_window_close(gtk);
  ASSERT_TRUE(run_until(closed, 10));
  // Read as soon as on_closed has been called, so the file has to be written by then.
  saved = platform::load_window_geometry(state_file, "main");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->width, 650);
  EXPECT_EQ(saved->height, 610);
}

}  // namespace
