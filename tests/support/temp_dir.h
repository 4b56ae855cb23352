// A temporary folder removed with everything in it when the object goes away.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

class TempDir {
public:
    // mkdtemp replaces the six X characters in place, which needs a writable buffer. On failure
    // path_ stays empty, the destructor removes nothing, and sub() gives paths under the root
    // directory.
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tarsa-test-XXXXXX").string();
        char* p = mkdtemp(tmpl.data());
        path_ = p != nullptr ? p : "";
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string sub(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
