#pragma once

// A command call from a page: its arguments, the answer and the one responder that gives it,
// and the handler that the program's commands go to.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mirvak::shell {

class AppHandle;

// The arguments of a command call: JSON (as the page sent it) or raw bytes.
class Payload {
 public:
  Payload();  // JSON null
  // Throws Error when the text is not JSON.
  static Payload from_json_text(std::string text);
  static Payload from_json(const nlohmann::json& value);
  static Payload from_bytes(std::vector<std::uint8_t> bytes);

  bool is_bytes() const { return is_bytes_; }
  // The JSON text exactly as sent; empty for bytes. Decode records from this text when
  // repeated members matter (the parsed value keeps only the last of them).
  const std::string& json_text() const { return text_; }
  // The parsed value; null for bytes.
  const nlohmann::json& json() const { return value_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  bool is_bytes_ = false;
  std::string text_;
  nlohmann::json value_;
  std::vector<std::uint8_t> bytes_;
};

// The answer to a call: a JSON reply text, or an error text that the page's call rejects with.
struct Reply {
  bool ok = false;
  std::string text;
  bool operator==(const Reply&) const = default;
};

// Answers a call exactly once; later answers are ignored. Copies share the call.
class Responder {
 public:
  explicit Responder(std::function<void(Reply)> deliver);
  void resolve(std::string json_text);
  void resolve(const nlohmann::json& value);
  void resolve(const nlohmann::ordered_json& value);
  void reject(std::string error_text);
  bool answered() const;
  // The handler has handed the call to work that answers it later (from any thread).
  void defer();
  bool deferred() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct CommandCall {
  std::string name;
  Payload payload;
  std::string window_label;  // the calling web view
  std::string url;           // the calling page's address
  std::string origin;        // its scheme://host[:port]; empty when it has none
  Responder responder;
};

// Returns whether it handled the call. A handled call has been answered; one not handled
// must not be answered: the shell answers "Command {name} not found".
using CommandHandler = std::function<bool(AppHandle&, CommandCall&)>;

}  // namespace mirvak::shell
