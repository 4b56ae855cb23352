// The device service of the fake cloud in a temporary folder: a FakeCloud started
// with "device.mode" set, and the older option names (--password, --salt, --tarsaid,
// --tarsaname) turned into its device settings.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/fake_cloud.h"

inline std::vector<std::pair<std::string, std::string>> fake_device_settings(const std::string& mode,
                                                                                const std::vector<std::string>& extra) {
    std::vector<std::pair<std::string, std::string>> s = {{"device.mode", mode}};
    for (size_t i = 0; i + 1 < extra.size(); i += 2) s.emplace_back("device." + extra[i].substr(2), extra[i + 1]);
    return s;
}

class FakeDeviceService : public FakeCloud {
public:
    explicit FakeDeviceService(const std::string& mode, const std::vector<std::string>& extra = {})
        : FakeCloud(fake_device_settings(mode, extra)) {}
};
