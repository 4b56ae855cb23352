#include "probe/webpage_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/vn_process.h"
#include "support/daemon_process.h"
#include "support/temp_dir.h"

namespace {

// Runs the probe with a stand-in ifconfig that records its arguments together with
// what the switch file held at that moment (so the order of the two is visible).
struct ProbeRun {
    int status = -1;
    std::string ifconfig_calls;
    std::string switch_value;
};

ProbeRun run_probe(const std::string& host) {
    TempDir dir;
    std::string sw = dir.sub("switch");
    std::string calls = dir.sub("calls");
    std::string script = dir.sub("ifconfig");
    std::ofstream(sw) << "untouched";
    {
        std::ofstream s(script);
        s << "#!/bin/sh\necho \"$* switch=$(cat '" << sw << "')\" >> '" << calls << "'\n";
    }
    chmod(script.c_str(), 0755);
    // The settings reach the probe through env(1), started without a shell.
    ProbeRun r;
    r.status = vn_run_program({"env", "TARSA_PROBE_HOST=" + host, "TARSA_PROBE_SWITCH_FILE=" + sw,
                               "TARSA_IFCONFIG_PROGRAM=" + script, TARSA_BINARY_DIR "/webpage_probe"},
                              60000);
    r.ifconfig_calls = read_file(calls);
    r.switch_value = read_file(sw);
    return r;
}

}  // namespace

TEST(WebpageProbe, SwitchesRedirectByLookup) {
    const std::string on = std::to_string(probe::captive_switch_value()) + "\n";
    struct Case {
        const char* host;
        const char* ifconfig;
        std::string switch_value;
    } cases[] = {
        {"no-such-host.invalid", "br0:1 10.0.0.1 switch=untouched\n", on},  // no answer
        {"10.0.0.1", "br0:1 10.0.0.1 switch=untouched\n", on},              // captive answer
        {"127.0.0.1", "br0:1 down switch=untouched\n", "0\n"},              // real answer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        ProbeRun r = run_probe(c.host);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.ifconfig_calls, c.ifconfig);
        EXPECT_EQ(r.switch_value, c.switch_value);
    }
}

TEST(WebpageProbe, OnlyTheLastAddressDecides) {
    EXPECT_TRUE(probe::redirect_on(true, {"93.184.216.34", "10.0.0.1"}));
    EXPECT_FALSE(probe::redirect_on(true, {"10.0.0.1", "93.184.216.34"}));
    EXPECT_TRUE(probe::redirect_on(true, {}));
    EXPECT_TRUE(probe::redirect_on(false, {}));
    if (htonl(1) != 1) {  // little-endian target
        EXPECT_EQ(probe::captive_switch_value(), 16777226);
    }
}
