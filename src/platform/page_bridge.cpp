// The page's command bridge: the message handler that our own page's top frame reaches with a
// per-document token (answered to the bridge script's hello), the routing of its messages to
// the plug-in commands and the application's commands, the replies (answered once, from any
// thread, on the main thread), and the events to the page, held until the document's bridge
// has said hello.
#include <atomic>
#include <exception>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "logging/logger.hpp"
#include "platform/main_thread.hpp"
#include "platform/main_window_parts.hpp"
#include "platform/page_scripts.hpp"

namespace platform {
namespace {

constexpr const char* kHandlerName = "murlin";

// Messages nested deeper than this (objects and arrays, the message itself included) are
// refused before they are parsed: everything that later reads a message walks it recursively.
constexpr std::size_t kMaxMessageDepth = 128;

// Whether a JSON text opens more than `limit` objects or arrays inside one another; brackets
// inside strings do not count. Reads the text once, without recursion.
bool nested_deeper_than(std::string_view text, std::size_t limit) {
  // With limit 1, "[[1]]" returns true at the second bracket. With limit 128, a text of 128 levels
  // still passes and the 129th open bracket refuses it.
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so the quote in "a\"[" does not end the string
      // and the bracket after it is not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// A message parsed, or discarded when it is not JSON or nested too deep (`too_deep` says which).
nlohmann::json parse_message(std::string_view text, bool& too_deep) {
  if (nested_deeper_than(text, kMaxMessageDepth)) {
    too_deep = true;
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return nlohmann::json::parse(text, nullptr, false);
}

// A fresh 128-bit token, as hex.
std::string new_bridge_token() {
  std::random_device device;
  std::string token;
  // Each draw gives 32 bits, padded to eight digits (0x1f becomes "0000001f"), so the token is 4 *
  // 8 = 32 characters long.
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", device());
  return token;
}

std::string dump_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// One pending answer to the page. Touched only on the main thread.
struct PendingReply {
  // Null once the page has been answered; answer and the destructor both test it, so no second
  // answer is sent.
  WebKitScriptMessageReply* reply;
  JSCContext* context;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // Dropping an unanswered reply rejects the page's call, so a handler that forgets it or throws
  // does not leave a promise pending.
  ~PendingReply() {
    if (reply != nullptr) {
      webkit_script_message_reply_return_error_message(reply, "The command ended without an answer");
    }
    release();
  }

  void answer(const Result<std::string>& json_text) {
    if (reply == nullptr) return;
    if (!json_text) {
      webkit_script_message_reply_return_error_message(reply, json_text.error().c_str());
    } else {
      JSCValue* value = jsc_value_new_string(context, json_text->c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    }
    release();
  }

  void release() {
    if (reply != nullptr) webkit_script_message_reply_unref(reply);
    if (context != nullptr) g_object_unref(context);
    reply = nullptr;
    context = nullptr;
  }
};

// The last copy of a Reply may be dropped on any thread, but the WebKit and JSC references must be
// released on the main one, so the deletion is posted there when needed.
struct DeleteOnMainThread {
  void operator()(PendingReply* pending) const {
    if (on_main_thread()) {
      delete pending;
    } else {
      post_to_main_thread([pending] { delete pending; });
    }
  }
};

struct ReplyCore {
  std::atomic<bool> used{false};
  std::unique_ptr<PendingReply, DeleteOnMainThread> pending;
};

// Wraps a WebKit reply as a callable. The first call turns the result into text on the calling
// thread, takes the PendingReply out of the core and answers on the main thread, directly or by
// posting. If no copy is ever called, destroying the core deletes the PendingReply, whose
// destructor answers an error.
Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  auto core = std::make_shared<ReplyCore>();
  core->pending.reset(new PendingReply(reply, context));
  return [core](Result<nlohmann::ordered_json> result) {
    if (core->used.exchange(true)) return;
    Result<std::string> text = result ? Result<std::string>(dump_json(*result))
                                      : Result<std::string>(std::unexpected(result.error()));
    // A raw pointer is used because std::function needs a copyable callable, which a captured
    // unique_ptr would prevent. run now owns the object and deletes it after answering.
    PendingReply* pending = core->pending.release();
    auto run = [pending, text = std::move(text)] {
      pending->answer(text);
      delete pending;
    };
    if (on_main_thread()) {
      run();
    } else {
      post_to_main_thread(std::move(run));
    }
  };
}

class PageEmitter final : public murlin::Emitter {
 public:
  explicit PageEmitter(std::weak_ptr<MainWindow::Impl> impl) : impl_(std::move(impl)) {}

  void emit(std::string_view event, const nlohmann::ordered_json& payload) noexcept override {
    try {
      std::string name(event);
      // The name later goes into g_variant_new_string, which needs valid UTF-8, so an event with a
      // bad name is dropped. The payload needs no check because dump replaces bad bytes.
      if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return;
      std::string text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      // Only text and a weak reference cross threads. The Impl is locked on the main thread, and
      // the event is dropped if the window is gone.
      post_to_main_thread([impl = impl_, name = std::move(name), text = std::move(text)] {
        if (auto alive = impl.lock()) alive->deliver_event(name, text);
      });
    } catch (...) {
      // Emitting never fails the caller.
    }
  }

 private:
  std::weak_ptr<MainWindow::Impl> impl_;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  // No exception may unwind into WebKit; a call whose reply is lost this way is answered
  // "The command ended without an answer".
  try {
    static_cast<MainWindow::Impl*>(data)->on_message(value, reply);
  } catch (const std::exception& e) {
    logging::get("murlin")->error("Command handling failed: {}", e.what());
  } catch (...) {
    logging::get("murlin")->error("Command handling failed: unknown exception");
  }
  return TRUE;
}

}  // namespace

void MainWindow::Impl::deliver_event(const std::string& name, const std::string& payload) {
  if (view == nullptr) return;
  // Events are queued until answer_hello runs; past kHeldEventLimit the oldest is dropped, so the
  // newest survive in order.
  if (!page_ready) {
    held_events.emplace_back(name, payload);
    if (held_events.size() > static_cast<std::size_t>(page_scripts::kHeldEventLimit)) held_events.pop_front();
    return;
  }
  if (!local_content()) return;
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  webkit_web_view_call_async_javascript_function(
      view, page_scripts::kDeliverEvent, -1, g_variant_builder_end(&arguments), nullptr, nullptr,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        // The callback uses no Impl pointer, so a delivery may finish after the window has
        // detached.
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) {
          logging::get("murlin")->debug("Event delivery failed: {}", error->message);
          g_error_free(error);
        }
      },
      nullptr);
}

void MainWindow::Impl::answer_hello(Reply reply) {
  // One hello is accepted per document: while a token is set, a second hello is refused until
  // on_load or page_process_ended clears it.
  if (!local_content() || !bridge_token.empty()) {
    return reply(fail("{} not allowed", page_scripts::kHelloCommand));
  }
  bridge_token = new_bridge_token();
  // Set before the held events go out, or deliver_event would queue them again. The queue is moved
  // to a local below, so the loop does not walk a container that deliver_event can change.
  page_ready = true;
  reply(nlohmann::ordered_json(bridge_token));
  auto held = std::move(held_events);
  held_events.clear();
  for (auto& [name, payload] : held) deliver_event(name, payload);
}

void MainWindow::Impl::on_load(WebKitLoadEvent event) {
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) page_ready = false;
  // The old document can still send commands between start and commit, so its token lasts until
  // the new document takes over.
  if (event == WEBKIT_LOAD_COMMITTED) bridge_token.clear();
}

void MainWindow::Impl::on_message(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
  // Made first, so that each return below has a reply to answer with.
  Reply reply = make_reply(raw_reply, jsc_value_get_context(value));
  std::string text;
  // A string is taken to be JSON text already; any other value is serialised. A null result leaves
  // text empty, which fails to parse and is answered as invalid.
  gchar* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  if (raw != nullptr) {
    text = raw;
    g_free(raw);
  }
  bool too_deep = false;
  auto message = parse_message(text, too_deep);
  // Our page's messages come in an envelope with this document's token; every other frame
  // (another origin, data:, blob:, a sandboxed or nested frame) posts without it.
  bool from_page = false;
  if (!message.is_discarded() && message.is_object() && message.contains("token") &&
      message.contains("message")) {
    const auto& token = message["token"];
    // Before the hello bridge_token is empty, and without this check an empty token in a message
    // would match it.
    from_page = !bridge_token.empty() && token.is_string() && token.get<std::string>() == bridge_token;
    const auto& inner = message["message"];
    // The inner message is a string of its own: the outer depth scan skips brackets inside
    // strings, so parse_message has to check it again. A non-string becomes empty text and is
    // refused as invalid. token and inner refer into message and must not be used after the
    // assignment.
    const std::string inner_text = inner.is_string() ? inner.get<std::string>() : std::string();
    message = parse_message(inner_text, too_deep);
  }
  if (too_deep) return reply(fail("Invalid command message: nested deeper than {} levels", kMaxMessageDepth));
  if (message.is_discarded() || !message.is_object() || !message.contains("cmd") ||
      !message["cmd"].is_string()) {
    return reply(fail("Invalid command message"));
  }
  std::string name = message["cmd"].get<std::string>();
  // The hello comes without a valid token because the document has none yet; it is the one command
  // taken that way.
  if (!from_page && name == page_scripts::kHelloCommand) return answer_hello(std::move(reply));
  if (!from_page) return reply(fail("{} not allowed", name));
  nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
  if (args.is_null()) args = nlohmann::json::object();
  const bool local = local_content();
  if (name.starts_with("plugin:")) {
    // Access is checked before support, so a forbidden command gets the access error even when it
    // is also not supported.
    if (auto allowed = check_plugin_access(*config, name, config->window.label, local); !allowed) {
      return reply(std::unexpected(allowed.error()));
    }
    if (!is_supported_plugin_command(name) || !plugins) {
      return reply(fail("{} is not available", name));
    }
    return plugins->run(name, args, std::move(reply));
  }
  if (!local) return reply(fail("{} not allowed", name));
  if (!options.on_command) return reply(fail("Command {} not found", name));
  // The handler owns the reply from here and may answer later, from another thread.
  options.on_command(std::move(name), std::move(args), std::move(reply));
}

namespace window_parts {

Status install_page_bridge(MainWindow::Impl& impl) {
  impl.content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          impl.content, kHandlerName, nullptr)) {
    g_object_unref(impl.content);
    impl.content = nullptr;
    return fail("Failed to create the window: the command bridge cannot be registered");
  }
  const gchar* allow_list[] = {"murlin://*/*", nullptr};
  WebKitUserScript* bridge_script = webkit_user_script_new(
      page_scripts::kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(impl.content, bridge_script);
  webkit_user_script_unref(bridge_script);
  WebKitUserScript* notification_script = webkit_user_script_new(
      page_scripts::kNotification, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(impl.content, notification_script);
  webkit_user_script_unref(notification_script);
  // The handler gets the Impl as a raw pointer, so remove_page_bridge must run before the Impl is
  // destroyed; detach does this. The signal's detail has to match kHandlerName.
  g_signal_connect(impl.content, "script-message-with-reply-received::murlin",
                   G_CALLBACK(on_script_message), &impl);
  return {};
}

void remove_page_bridge(MainWindow::Impl& impl) {
  // detach can run twice; the second call ends here.
  if (impl.content == nullptr) return;
  g_signal_handlers_disconnect_by_data(impl.content, &impl);
  webkit_user_content_manager_unregister_script_message_handler(impl.content, kHandlerName);
  g_object_unref(impl.content);
  impl.content = nullptr;
}

std::shared_ptr<murlin::Emitter> make_page_emitter(std::weak_ptr<MainWindow::Impl> impl) {
  return std::make_shared<PageEmitter>(std::move(impl));
}

}  // namespace window_parts
}  // namespace platform
