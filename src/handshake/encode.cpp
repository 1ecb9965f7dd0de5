// The child's side of the handshake: encoding the start-up message.
#include <nlohmann/json.hpp>

#include "handshake/sentrun_handshake.hpp"

namespace sentrun::handshake {

std::string encodeUniqueMsg(const UniqueMsg& msg) {
  using json = nlohmann::ordered_json;
  json list = json::array();
  for (const DbusMsg& d : msg.DestList) {
    json entry = json::object();
    entry[fieldName(DbusMsgField::DbusName)] = d.DbusName;
    entry[fieldName(DbusMsgField::DbusPath)] = d.DbusPath;
    entry[fieldName(DbusMsgField::DbusInterface)] = d.DbusInterface;
    list.push_back(std::move(entry));
  }
  json out = json::object();
  out[fieldName(UniqueMsgField::UniqueName)] = msg.UniqueName;
  out[fieldName(UniqueMsgField::DestList)] = std::move(list);
  out[fieldName(UniqueMsgField::ErrorMsg)] = msg.ErrorMsg;
  // Names are not always valid UTF-8; replace rather than refuse, so that
  // the dump cannot throw.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace sentrun::handshake
