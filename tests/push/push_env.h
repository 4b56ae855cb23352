// Settings that point the push channel at the fake cloud: the REST and application
// list hosts, the agent port, and the public keys, fetched from the fake (which holds
// the private halves) and written as PEM files into `dir`.
#pragma once

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_cloud.h"

inline std::vector<std::pair<std::string, std::string>> push_fake_settings(const FakeCloud& cloud,
                                                                           const std::string& dir) {
    const std::string token = dir + "/push_token_key.pem";
    const std::string app = dir + "/push_app_key.pem";
    std::ofstream(token) << cloud.control("GET", "/_fake/push/key?name=token");
    std::ofstream(app) << cloud.control("GET", "/_fake/push/key?name=app");
    return {{"TARSA_PUSH_HOST", cloud.host()},
            {"TARSA_DEVICE_HOST", cloud.host()},
            {"TARSA_PUSH_AGENT_HOST", cloud.host_of("agent")},
            {"TARSA_PUSH_TOKEN_KEY", token},
            {"TARSA_PUSH_APP_KEY", app}};
}
