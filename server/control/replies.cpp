#include "server/control/replies.h"

#include "server/control/message_fields.h"

#include <string_view>

namespace vt::server {
namespace {

// Texts from the PC's clipboard need not be UTF-8: such bytes become U+FFFD
// rather than failing the answer.
std::string dump(const nlohmann::ordered_json& message) {
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string clipboard_answer(std::string_view op, const platform::ClipboardResult& r) {
  nlohmann::ordered_json data;
  data["op"] = op;
  data["ok"] = r.ok;
  if (!r.ok) {
    data["error"] = r.error;
  } else if (op == "get") {
    data["text"] = r.text;
  }
  nlohmann::ordered_json message;
  message["type"] = "Clipboard";
  message["data"] = std::move(data);
  return dump(message);
}

void pong(const nlohmann::json* data, const ReplyChannel& channel) {
  nlohmann::ordered_json answer_data = nlohmann::ordered_json::object();
  const nlohmann::json* t = data != nullptr && data->is_object() ? find_member(*data, "t") : nullptr;
  answer_data["t"] = t != nullptr && t->is_number() ? nlohmann::ordered_json(*t) : nlohmann::ordered_json();
  nlohmann::ordered_json message;
  message["type"] = "Pong";
  message["data"] = std::move(answer_data);
  channel.send(dump(message));
}

// Hands the clipboard's answer back to the connection's event loop.
platform::Clipboard::Done answer_later(std::string_view op, const ReplyChannel& channel, std::ostream& log) {
  return [op = std::string(op), post = channel.post, send = channel.send, &log](platform::ClipboardResult r) {
    post([op, send, &log, r = std::move(r)] {
      if (!r.ok) log << "[Clipboard] " << (op == "set" ? "Set" : "Read") << " failed: " << r.error << std::endl;
      send(clipboard_answer(op, r));
    });
  };
}

void set_clipboard(Devices& devices, const nlohmann::json* data, const ReplyChannel& channel, std::ostream& log) {
  const nlohmann::json* text = data != nullptr && data->is_object() ? find_member(*data, "text") : nullptr;
  std::string refusal;
  if (text == nullptr || !text->is_string()) {
    refusal = "text is missing or not a string";
  } else if (text->get_ref<const std::string&>().size() > platform::Clipboard::MAX_SET_BYTES) {
    refusal = "the text is larger than 64 KiB";
  } else if (!devices.clipboard) {
    refusal = "this PC offers no clipboard";
  }
  if (!refusal.empty()) {
    channel.send(clipboard_answer("set", {false, {}, refusal}));
    return;
  }
  const std::string& value = text->get_ref<const std::string&>();
  log << "[Clipboard] Set from a client: " << value.size() << " bytes" << std::endl;
  devices.clipboard->set_text(value, answer_later("set", channel, log));
}

void get_clipboard(Devices& devices, const ReplyChannel& channel, std::ostream& log) {
  if (!devices.clipboard) {
    channel.send(clipboard_answer("get", {false, {}, "this PC offers no clipboard"}));
    return;
  }
  devices.clipboard->get_text(CLIPBOARD_READ_TIMEOUT, answer_later("get", channel, log));
}

}  // namespace

bool answer_input(Devices& devices, const nlohmann::json& message, const ReplyChannel& channel, std::ostream& log) {
  if (!message.is_object()) return false;
  const nlohmann::json* type = find_member(message, "type");
  if (type == nullptr || !type->is_string()) return false;
  const std::string& name = type->get_ref<const std::string&>();
  const nlohmann::json* data = find_member(message, "data");
  if (name == "Ping") {
    pong(data, channel);
  } else if (name == "SetClipboard") {
    set_clipboard(devices, data, channel, log);
  } else if (name == "GetClipboard") {
    get_clipboard(devices, channel, log);
  } else {
    return false;
  }
  return true;
}

}  // namespace vt::server
