#include "lan/mdns.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <arpa/inet.h>

#include <mutex>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "lan/http_api.hpp"
#include "lan/lan_address.hpp"

namespace mirvak::lan {

namespace log = core::log;

namespace {

// The service type within the responder's default domain.
std::string within_domain(std::string_view name) {
  constexpr std::string_view domain = ".local.";
  if (name.ends_with(domain)) name.remove_suffix(domain.size());
  return std::string(name);
}

// The host name as the responder writes it, without the root's dot.
std::string without_root(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return std::string(name);
}

// What the responder reports later, from its own thread.
void on_client_state(AvahiClient*, AvahiClientState state, void*) {
  if (state == AVAHI_CLIENT_FAILURE) log::warn(log::targets::mdns, "mDNS: the responder connection failed");
}
void on_group_state(AvahiEntryGroup*, AvahiEntryGroupState state, void*) {
  if (state == AVAHI_ENTRY_GROUP_COLLISION) log::warn(log::targets::mdns, "mDNS: the service name is taken on the network");
  if (state == AVAHI_ENTRY_GROUP_FAILURE) log::warn(log::targets::mdns, "mDNS: the service registration failed");
}

struct StringList {
  AvahiStringList* list = nullptr;
  ~StringList() { avahi_string_list_free(list); }
};

}  // namespace

bool valid_txt_key(std::string_view key) {
  if (key.empty()) return false;
  for (unsigned char c : key)
    if (c < 0x20 || c > 0x7E || c == '=') return false;
  return true;
}

std::string instance_name(std::string_view device_id) {
  // Eight characters, not bytes: stop before the ninth lead byte.
  std::size_t end = 0, chars = 0;
  while (end < device_id.size() && chars < 8) {
    ++end;
    while (end < device_id.size() && core::is_utf8_continuation(device_id[end])) ++end;
    ++chars;
  }
  return "Mirvak Register " + std::string(device_id.substr(0, end));
}

std::map<std::string, std::string> txt_properties(std::string_view device_id,
                                                   const std::optional<std::string>& restaurant_id) {
  return {{"device_id", std::string(device_id)},
          {"restaurant_id", restaurant_id.value_or("")},
          {"version", std::string(kLanVersion)},
          {"api_path", "/"},
          {"health_path", "/health"}};
}

void advertise_lan_service(const std::string& device_id, const std::optional<std::string>& restaurant_id,
                           std::uint16_t port) {
  // The responder lives until the process ends: never freed.
  AvahiThreadedPoll* poll = avahi_threaded_poll_new();
  if (poll == nullptr) throw core::Error::with_cause("mdns daemon init failed", "cannot create the event loop");
  int error = 0;
  AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(poll), AvahiClientFlags(0), &on_client_state,
                                         nullptr, &error);
  if (client == nullptr) {
    avahi_threaded_poll_free(poll);
    throw core::Error::with_cause("mdns daemon init failed", avahi_strerror(error));
  }

  const auto lan_ip = local_lan_ip();
  const std::string name = instance_name(device_id);

  StringList txt;
  for (const auto& [key, value] : txt_properties(device_id, restaurant_id)) {
    if (!valid_txt_key(key)) {
      avahi_client_free(client);
      avahi_threaded_poll_free(poll);
      throw core::Error::with_cause("building mdns ServiceInfo failed", "invalid TXT key `" + key + "`");
    }
    txt.list = avahi_string_list_add_pair(txt.list, key.c_str(), value.c_str());
  }
  std::optional<AvahiAddress> address;
  if (lan_ip) {
    AvahiAddress a{};
    if (avahi_address_parse(lan_ip->c_str(), AVAHI_PROTO_INET, &a) != nullptr) address = a;
  }

  const std::string type = within_domain(kServiceType);
  const std::string host = without_root(LAN_HOST_NAME);
  auto fail = [&](int code) {
    const std::string message = avahi_strerror(code);
    avahi_client_free(client);
    avahi_threaded_poll_free(poll);
    throw core::Error::with_cause("registering mdns service failed", message);
  };
  if (!LAN_HOST_NAME.ends_with(".local.") || LAN_HOST_NAME.size() <= 7 || LAN_HOST_NAME.size() > 255)
    fail(AVAHI_ERR_INVALID_HOST_NAME);
  AvahiEntryGroup* group = avahi_entry_group_new(client, &on_group_state, nullptr);
  if (group == nullptr) fail(avahi_client_errno(client));
  // The responder's default lifetimes are 120 s for SRV and address records, 4500 s for PTR
  // and TXT; SRV priority and weight are 0.
  int rc = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                name.c_str(), type.c_str(), nullptr, host.c_str(), port, txt.list);
  // The machine's own name already answers for its address in reverse.
  if (rc >= 0 && address)
    rc = avahi_entry_group_add_address(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                                       host.c_str(), &*address);
  if (rc >= 0) rc = avahi_entry_group_commit(group);
  if (rc < 0) fail(rc);
  if (avahi_threaded_poll_start(poll) < 0) fail(AVAHI_ERR_FAILURE);

  log::info(log::targets::mdns, "mDNS: advertised '{}' on {}:{} as {}", name, lan_ip.value_or("0.0.0.0"), port,
            kServiceType);
}

}  // namespace mirvak::lan
