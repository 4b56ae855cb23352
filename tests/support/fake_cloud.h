// Starts the fake vendor cloud (tests/fakes/fake_cloud) in a temporary folder and
// talks to its control routes. One program serves every vendor service; a test points
// the daemon's host settings at host() (or at host_of("agent") for a second port).
//
//   FakeCloud cloud({{"device.mode", "errno"}});
//   setenv("TARSA_DEVICE_HOST", cloud.host().c_str(), 1);
//   ... cloud.set("device.mode", "ok"); cloud.count("device.register"); cloud.requests();
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

class FakeCloud {
public:
    explicit FakeCloud(const std::vector<std::pair<std::string, std::string>>& settings = {});
    ~FakeCloud();  // SIGTERM and reap
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    bool ok() const { return port("http") > 0; }
    int port(const std::string& name = "http") const;
    std::string host() const { return "127.0.0.1:" + std::to_string(port("http")); }
    std::string host_of(const std::string& name) const { return "127.0.0.1:" + std::to_string(port(name)); }

    // Changes settings while the program runs; false when the control route failed.
    bool set(const std::string& key, const std::string& value);
    std::string get(const std::string& key) const;
    long count(const std::string& counter) const;
    // One HTTP exchange with the fake on its HTTP port ("" on failure): for a module's
    // own control routes. `body` is sent as a form body when not empty (POST).
    std::string control(const std::string& method, const std::string& target, const std::string& body = "") const;
    // Lines of the request log so far.
    std::vector<std::string> requests() const;
    const std::string& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string log_;
    pid_t pid_ = -1;
    std::map<std::string, int> ports_;
};

// Percent-encodes a form value for FakeCloud::set and control bodies.
std::string fake_cloud_form_escape(const std::string& text);
