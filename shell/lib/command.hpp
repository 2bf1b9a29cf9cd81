#pragma once
// One command of the page: its name, its page-argument keys in the order of
// the body's parameters, and the body. The wrapper takes each argument from
// the payload by its key and decodes it into the parameter's type; the
// first argument that fails ends the command before the body runs.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "shell/models/app_error.hpp"
#include "shell/models/json/json_writer.hpp"
#include "shell/models/json/record.hpp"
#include "shell/platform/platform.hpp"
#include "shell/state/app_state.hpp"

namespace velmora::shell {

// What a body gets besides its page arguments.
struct CommandEnv {
  AppState& state;
  platform::App& app;
  std::string_view command;
  std::string_view window;
  // Runs once the answer has gone out (work that must follow the answer,
  // such as a relay whose events name the answered task).
  std::function<void()> after_reply = {};
};

// A body's outcome: the JSON text of its result, or an AppError.
using CommandResult = AppResult<std::string>;

inline CommandResult reply_null() { return std::string("null"); }
template <class T>
CommandResult reply_value(const T& v) {
  return json::to_json_text(v);
}

// The framework's rejection texts for arguments.
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail);
std::string missing_key_detail(std::string_view command, std::string_view key);
std::string raw_payload_detail(std::string_view command, std::string_view key);

namespace detail {
template <class T>
bool decode_arg(const platform::InvokePayload& p, std::string_view command, std::string_view key, std::optional<T>& out,
                std::string& err) {
  if (p.is_raw) {
    err = invalid_args_text(command, key, raw_payload_detail(command, key));
    return false;
  }
  const nlohmann::json* member = nullptr;
  if (p.json.is_object()) {
    auto it = p.json.find(std::string(key));
    if (it != p.json.end()) member = &*it;
  }
  if (!member) {
    if constexpr (json::is_optional<T>::value) {
      out.emplace();
      return true;
    } else {
      err = invalid_args_text(command, key, missing_key_detail(command, key));
      return false;
    }
  }
  auto v = json::read_value<T>(*member);
  if (!v) {
    err = invalid_args_text(command, key, v.error());
    return false;
  }
  out.emplace(std::move(*v));
  return true;
}
}  // namespace detail

struct CommandEntry {
  std::string_view name;
  std::vector<std::string_view> keys;
  bool in_place = false;  // runs on the delivering thread
  // Decodes the arguments, runs the body and answers the reply once.
  void (*run)(const CommandEntry& self, CommandEnv& env, platform::InvokePayload& payload,
              platform::Reply& reply) = nullptr;
};

void answer(platform::Reply& reply, CommandResult&& result);

template <auto Body>
struct CommandOf;

template <class... A, CommandResult (*Body)(CommandEnv&, A...)>
struct CommandOf<Body> {
  static constexpr std::size_t arity = sizeof...(A);

  static void run(const CommandEntry& self, CommandEnv& env, platform::InvokePayload& payload, platform::Reply& reply) {
    run_impl(std::index_sequence_for<A...>{}, self, env, payload, reply);
  }

 private:
  template <std::size_t... I>
  static void run_impl(std::index_sequence<I...>, const CommandEntry& self, CommandEnv& env,
                       platform::InvokePayload& payload, platform::Reply& reply) {
    std::tuple<std::optional<std::decay_t<A>>...> args;
    std::string err;
    bool ok = (detail::decode_arg<std::decay_t<A>>(payload, self.name, self.keys[I], std::get<I>(args), err) && ...);
    if (!ok) {
      reply.reject(json::quote(err));
      return;
    }
    answer(reply, Body(env, std::move(*std::get<I>(args))...));
    if (env.after_reply) env.after_reply();
  }
};

// A command whose body is built: argument types come from its parameters.
template <auto Body>
CommandEntry command(std::string_view name, std::initializer_list<std::string_view> keys, bool in_place = false) {
  if (keys.size() != CommandOf<Body>::arity) {
    std::fprintf(stderr, "command %.*s: %zu keys for %zu arguments\n", static_cast<int>(name.size()), name.data(),
                 keys.size(), CommandOf<Body>::arity);
    std::abort();
  }
  return CommandEntry{name, keys, in_place, &CommandOf<Body>::run};
}

// A command whose body is not in this build yet: its arguments are taken as
// JSON values (each key required) and it answers an AppError saying so.
CommandEntry pending(std::string_view name, std::initializer_list<std::string_view> keys);

// The text of that answer.
std::string not_built_text(std::string_view command);

}  // namespace velmora::shell
