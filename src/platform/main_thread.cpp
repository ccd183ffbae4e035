/*
 * Records one thread's id and hands posted work to the default GLib context. A posted function is
 * boxed on the heap and attached as a one-shot idle source; run_posted calls it and free_posted
 * deletes it. The id must be stored before on_main_thread is asked, since until then it matches no
 * running thread.
 */
#include "platform/main_thread.hpp"

#include <atomic>
#include <exception>
#include <thread>

#include <glib.h>

#include "logging/logger.hpp"

namespace platform {
namespace {

std::atomic<std::thread::id> g_main_thread{};

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  // An exception must not unwind through GLib's C frames.
  try {
    (*fn)();
  } catch (const std::exception& e) {
    logging::get("murlin")->error("Main-thread task failed: {}", e.what());
  } catch (...) {
    logging::get("murlin")->error("Main-thread task failed: unknown exception");
  }
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void mark_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool on_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void post_to_main_thread(std::function<void()> fn) {
  if (!fn) return;
  auto* boxed = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, boxed, free_posted);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace platform
