// The dialog commands: a message box over the calling window.

#include "core/json_decode.hpp"
#include "shell/framework/table.hpp"

namespace mirvak::core {

// A message box's kind by its name; only a string names one.
template <>
struct Decoder<shell::MessageKind> {
  static shell::MessageKind decode(const RawValue& value) {
    static const Variants<shell::MessageKind> kinds{
        {"info", shell::MessageKind::Info}, {"warning", shell::MessageKind::Warning}, {"error", shell::MessageKind::Error}};
    if (!value.is_string()) invalid_type(value, "a string");
    return kinds.decode(value);
  }
};

}  // namespace mirvak::core

namespace mirvak::shell::detail {

void add_dialog_commands(FrameworkTable& m) {
  m["dialog.message"] = [](AppCore& app, CallArguments& args) {
    MessageDialog d;
    d.message = args.required<std::string>("message");
    d.title = args.optional<std::string>("title").value_or(app.config().product_name);
    d.kind = args.optional<MessageKind>("kind").value_or(MessageKind::Info);
    d.window_label = args.call().window_label;
    app.show_message(d);
    return nlohmann::ordered_json(nullptr);
  };
}

}  // namespace mirvak::shell::detail
