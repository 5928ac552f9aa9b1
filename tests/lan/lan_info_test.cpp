/*
 * Checks the JSON that lan_info builds. With no restaurant or LAN address, both fields are null
 * and the health URL uses the mDNS hostname. Once an address is given, the URL uses that address
 * on the same port.
 */
#include "lan/lan_info.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mirvak::lan {
namespace {

constexpr const char* kDevice = "0f1e2d3c-4b5a-4697-8877-665544332211";

TEST(LanInfo, ReplyWithAndWithoutALanAddress) {
  EXPECT_EQ(lan_info(kDevice, std::nullopt, std::nullopt).dump(),
            std::string(R"({"port":4567,"device_id":")") + kDevice +
                R"(","restaurant_id":null,"lan_ip":null,"mdns_hostname":"mirvak-register.local","health_url":"http://mirvak-register.local:4567/health"})");
  const auto with = lan_info(kDevice, "r-3", "192.168.1.20");
  EXPECT_EQ(with["restaurant_id"], "r-3");
  EXPECT_EQ(with["lan_ip"], "192.168.1.20");
  EXPECT_EQ(with["health_url"], "http://192.168.1.20:4567/health");
}

}  // namespace
}  // namespace mirvak::lan
