// The portal probe: switches the router's built-in web page redirect on when name
// resolution gives no real answer (no answer at all, or the router's own captive
// address), off otherwise. A program of its own; it shares no code with the daemon.
//
// Settings (environment variables):
//   TARSA_PROBE_HOST         host name to resolve (default "www.tarsa.example")
//   TARSA_PROBE_SWITCH_FILE  kernel switch file (default "/proc/br_auto_buildin_webpage")
//   TARSA_IFCONFIG_PROGRAM   ifconfig program (default "ifconfig", looked up on PATH)
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace probe {

constexpr const char* kCaptiveAddress = "10.0.0.1";
constexpr const char* kAlias = "br0:1";

// True when the redirect must be on: the lookup failed, gave no address, or its last
// address is the captive one (only the last address of the answer counts).
inline bool redirect_on(bool lookup_ok, const std::vector<std::string>& addresses) {
    if (!lookup_ok || addresses.empty()) return true;
    return addresses.back() == kCaptiveAddress;
}

// The value written to the kernel switch to turn the redirect on: the captive IPv4
// address in network byte order, read as a signed integer in host byte order.
inline int32_t captive_switch_value() {
    in_addr_t a = inet_addr(kCaptiveAddress);
    int32_t v;
    memcpy(&v, &a, sizeof v);
    return v;
}

}  // namespace probe
