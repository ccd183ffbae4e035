#pragma once
// Events to the page: emit(name, payload). Emitting never fails the caller.
#include <string_view>

#include <nlohmann/json.hpp>

namespace murlin {

class Emitter {
 public:
  virtual ~Emitter() = default;
  // A null payload means "no payload".
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) noexcept = 0;
};

// Drops every event (used where nobody listens).
class NullEmitter final : public Emitter {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) noexcept override {}
};

}  // namespace murlin
