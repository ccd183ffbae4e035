/*
 * Checks the JSON arguments of a page call, runs the matching body and turns refusals and
 * exceptions into error answers. dispatch looks the command up, check_args applies its ParamSpecs
 * in order, and guarded wraps the body, either on the calling thread or inside a posted task.
 * Bodies then fetch their values with the arg_ readers, which lean on the checks having passed. A
 * posted task keeps a plain pointer to its Command, so the table must outlive it and the name must
 * not be registered again while it is pending.
 */
#include "app/command_table.hpp"

#include <cstdint>
#include <limits>

#include "logging/logger.hpp"
#include "runtime/task_pool.hpp"

namespace app {
namespace {

// Lets arg_value return a reference even for an absent key; it lives as long as the process, so
// that reference cannot dangle.
const nlohmann::json kNull = nullptr;

// The JSON library stores a parsed non-negative integer as unsigned, so both kinds must be
// accepted. Example: -5 passes the first test, 5 passes the second, 9223372036854775808 is one
// past the signed maximum and is refused, and 5.0 is a float and is refused too.
bool is_int64(const nlohmann::json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return true;
  return value.is_number_unsigned() &&
         value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// Runs a body, turning an escaping exception into an error answer.
template <class F>
void guarded(const std::string& name, const Reply& reply, F&& run) {
  // A body must not throw once it has replied, because the handler below would send a second
  // answer.
  try {
    run();
  } catch (...) {
    std::string why = runtime::describe_current_exception();
    logging::get("murlin")->error("Command {} failed: {}", name, why);
    reply(fail("Command {} failed: {}", name, why));
  }
}

}  // namespace

// Builds the detail part of a refusal from the value's stored type. Example: true where text is
// wanted gives "invalid type: boolean `true`, expected a string".
std::string describe_mismatch(const nlohmann::json& value, std::string_view expected) {
  std::string kind;
  switch (value.type()) {
    case nlohmann::json::value_t::null: kind = "null"; break;
    case nlohmann::json::value_t::boolean: kind = fmt::format("boolean `{}`", value.get<bool>()); break;
    // dump adds the quotes and escapes. The replace handler is needed because the default one
    // throws on invalid UTF-8, which would lose the message.
    case nlohmann::json::value_t::string: kind = fmt::format("string {}", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)); break;
    case nlohmann::json::value_t::number_integer: kind = fmt::format("integer `{}`", value.get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned:
      // Only a number past the signed range can be refused as a signed integer.
      if (expected == "i64") return fmt::format("invalid value: integer `{}`, expected {}", value.get<std::uint64_t>(), expected);
      kind = fmt::format("integer `{}`", value.get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float: kind = fmt::format("floating point `{}`", value.dump()); break;
    case nlohmann::json::value_t::array: kind = "sequence"; break;
    case nlohmann::json::value_t::object: kind = "map"; break;
    default: kind = "unknown value"; break;
  }
  return fmt::format("invalid type: {}, expected {}", kind, expected);
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

ParamSpec text_param(std::string key) {
  return {std::move(key), true, [](const nlohmann::json& v) -> Status {
            if (v.is_string()) return {};
            return fail(describe_mismatch(v, "a string"));
          }};
}

ParamSpec bool_param(std::string key) {
  return {std::move(key), true, [](const nlohmann::json& v) -> Status {
            if (v.is_boolean()) return {};
            return fail(describe_mismatch(v, "a boolean"));
          }};
}

ParamSpec int64_param(std::string key) {
  return {std::move(key), true, [](const nlohmann::json& v) -> Status {
            if (is_int64(v)) return {};
            return fail(describe_mismatch(v, "i64"));
          }};
}

ParamSpec optional_int64_param(std::string key) {
  ParamSpec param = int64_param(std::move(key));
  // Changes just how absence and null are treated: a present value such as "5" in quotes is still
  // refused by the int64 check.
  param.required = false;
  return param;
}

// parse serves as a check here and its parsed value is not kept, so the command body has to parse
// the value again.
ParamSpec object_param(std::string key, bool required, std::function<Status(const nlohmann::json&)> parse) {
  return {std::move(key), required, std::move(parse)};
}

// The result refers into args or to kNull, so args must outlive it. An absent key and an explicit
// null look the same to the caller.
const nlohmann::json& arg_value(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return kNull;
  auto it = args.find(key);
  return it == args.end() ? kNull : *it;
}

// get throws when the value is null or not a string, so use these readers on keys whose ParamSpec
// has been checked. Inside a dispatched body the exception ends up as an error answer through
// guarded.
std::string arg_text(const nlohmann::json& args, std::string_view key) { return arg_value(args, key).get<std::string>(); }
bool arg_bool(const nlohmann::json& args, std::string_view key) { return arg_value(args, key).get<bool>(); }
std::int64_t arg_int64(const nlohmann::json& args, std::string_view key) { return arg_value(args, key).get<std::int64_t>(); }
std::optional<std::int64_t> arg_optional_int64(const nlohmann::json& args, std::string_view key) {
  const auto& v = arg_value(args, key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::int64_t>();
}

void CommandTable::add_sync(std::string name, std::vector<ParamSpec> params, SyncBody body) {
  // The name is copied here because the next line moves it into the map key. Registering an
  // existing name replaces the earlier command.
  Command c{name, Mode::sync, std::move(params), std::move(body), {}};
  commands_.insert_or_assign(std::move(name), std::move(c));
}

void CommandTable::add_async(std::string name, std::vector<ParamSpec> params, AsyncBody body) {
  Command c{name, Mode::async, std::move(params), {}, std::move(body)};
  commands_.insert_or_assign(std::move(name), std::move(c));
}

void CommandTable::add_async_blocking(std::string name, std::vector<ParamSpec> params, SyncBody body) {
  // The body holds its pool thread until it returns, and its result is then the one reply.
  add_async(std::move(name), std::move(params),
            [body = std::move(body)](const nlohmann::json& args, Reply reply) { reply(body(args)); });
}

const CommandTable::Command* CommandTable::find(std::string_view name) const {
  // Compares the string_view directly, without building a string. Map nodes do not move, so the
  // returned pointer survives the adding of other commands.
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, command] : commands_) out.push_back(name);
  return out;
}

Status CommandTable::check_args(const Command& command, const nlohmann::json& args) {
  for (const auto& param : command.params) {
    const nlohmann::json& value = arg_value(args, param.key);
    // Presence is tested apart from the value because arg_value gives null in both cases. For a
    // required text key "query", {} answers "missing required key query", while {"query": null}
    // reaches the check and answers "invalid type: null, expected a string". For an optional key
    // both are skipped.
    const bool present = args.is_object() && args.contains(param.key);
    if (!present || (!param.required && value.is_null())) {
      if (!param.required) continue;
      return fail("invalid args `{}` for command `{}`: command {} missing required key {}", param.key, command.name,
                  command.name, param.key);
    }
    if (auto checked = param.check(value); !checked)
      return fail("invalid args `{}` for command `{}`: {}", param.key, command.name, checked.error());
  }
  return {};
}

bool CommandTable::dispatch(const std::string& name, const nlohmann::json& args, Reply reply) const {
  const Command* command = find(name);
  if (command == nullptr) return false;
  if (command->mode == Mode::sync) {
    if (auto checked = check_args(*command, args); !checked) {
      reply(std::unexpected(checked.error()));
      return true;
    }
    guarded(command->name, reply, [&] { reply(command->sync_body(args)); });
    return true;
  }
  // Asynchronous: the arguments are read inside the task.
  runtime::TaskPool& tasks = tasks_ != nullptr ? *tasks_ : runtime::task_pool();
  // args is captured by copy, since the caller's object may be gone when the task runs. reply is
  // copied as well, so it is still usable below if the post is refused.
  auto posted = tasks.post([command, args, reply] {
    if (auto checked = check_args(*command, args); !checked) return reply(std::unexpected(checked.error()));
    guarded(command->name, reply, [&] { command->async_body(args, reply); });
  });
  // A task that can never run would leave the page waiting for ever: answer its refusal now.
  if (!posted) reply(fail("Command {} could not be started: {}", name, posted.error()));
  return true;
}

void CommandTable::dispatch_or_reject(const std::string& name, const nlohmann::json& args, Reply reply) const {
  // dispatch receives a copy of reply and leaves it uncalled when it returns false, so the call
  // here is the single answer.
  if (!dispatch(name, args, reply)) reply(std::unexpected(command_not_found(name)));
}

}  // namespace app
