#pragma once
// The table of the application's own commands and its dispatcher.
//
// Every command has a name, a mode and the keys it reads from the page's arguments object.
// The dispatcher checks those keys before the command runs: a missing required key or a value
// of the wrong JSON type rejects the call with
//   "invalid args `<key>` for command `<name>`: <detail>"
// and nothing of the command runs. Synchronous commands run on the calling (main) thread and
// answer before dispatch() returns; asynchronous ones run on the task pool and answer later.
// Every call is answered exactly once.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace runtime {
class TaskPool;
}

namespace app {

using Reply = std::function<void(Result<nlohmann::ordered_json>)>;

// One key a command reads from its arguments.
struct ParamSpec {
  std::string key;
  // When false, a missing key and null both mean "absent".
  bool required = true;
  // Checks a present value; the error describes the mismatch.
  std::function<Status(const nlohmann::json&)> check;
};

// The kinds of sent parameter.
ParamSpec text_param(std::string key);
ParamSpec bool_param(std::string key);
ParamSpec int64_param(std::string key);
ParamSpec optional_int64_param(std::string key);
// A parameter whose value `parse` must accept (objects such as the settings update).
ParamSpec object_param(std::string key, bool required, std::function<Status(const nlohmann::json&)> parse);

// Readers for values the dispatcher has already checked.
std::string arg_text(const nlohmann::json& args, std::string_view key);
bool arg_bool(const nlohmann::json& args, std::string_view key);
std::int64_t arg_int64(const nlohmann::json& args, std::string_view key);
std::optional<std::int64_t> arg_optional_int64(const nlohmann::json& args, std::string_view key);
// The value of a key, or null when absent.
const nlohmann::json& arg_value(const nlohmann::json& args, std::string_view key);

// "invalid type: string \"100\", expected i64" and the like.
std::string describe_mismatch(const nlohmann::json& value, std::string_view expected);

// The answer to a name that is not in the table.
std::string command_not_found(std::string_view name);

enum class Mode { sync, async };

// A synchronous body: runs on the main thread and answers its value or error text.
using SyncBody = std::function<Result<nlohmann::ordered_json>(const nlohmann::json& args)>;
// An asynchronous body: runs on the task pool and answers through `reply`, exactly once (it
// may hand the reply on to later work instead of waiting).
using AsyncBody = std::function<void(const nlohmann::json& args, Reply reply)>;

class CommandTable {
 public:
  struct Command {
    std::string name;
    Mode mode = Mode::sync;
    std::vector<ParamSpec> params;
    SyncBody sync_body;
    AsyncBody async_body;
  };

  void add_sync(std::string name, std::vector<ParamSpec> params, SyncBody body);
  void add_async(std::string name, std::vector<ParamSpec> params, AsyncBody body);
  // An async command whose body is a plain function run on a task-pool thread.
  void add_async_blocking(std::string name, std::vector<ParamSpec> params, SyncBody body);

  // Dispatches one call. Returns false (and does not touch `reply`) when the name is not in
  // the table; names are compared exactly.
  bool dispatch(const std::string& name, const nlohmann::json& args, Reply reply) const;
  // dispatch(), answering an unknown name with command_not_found().
  void dispatch_or_reject(const std::string& name, const nlohmann::json& args, Reply reply) const;

  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

  // Checks the arguments of `command` in order; the first failing key decides the error.
  static Status check_args(const Command& command, const nlohmann::json& args);

  // The pool asynchronous commands run on (the process's task pool unless set).
  void set_task_pool(runtime::TaskPool& pool) { tasks_ = &pool; }

 private:
  std::map<std::string, Command, std::less<>> commands_;
  runtime::TaskPool* tasks_ = nullptr;
};

}  // namespace app
