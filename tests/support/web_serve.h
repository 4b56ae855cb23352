// `tarsa_ctl serve` as a child process for tests, and a plain HTTP/1.1 client that
// sends exactly the headers it is given (Host and Origin included), to check what the
// web server accepts and what it answers.
//
//   DaemonProcess d; ... d.start();
//   tarsa_test::CtlServe web(d.cmd_port());
//   ASSERT_TRUE(web.ok());
//   auto r = tarsa_test::http_exchange(web.port(), "GET", "/api/tasks");
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/servers.h"
#include "support/temp_dir.h"

namespace tarsa_test {

struct HttpReply {
    int status = -1;  // -1: no answer
    std::string headers;
    std::string body;
};

// One request on its own connection to 127.0.0.1:port, read to the end (the request
// asks to close). `headers` are whole header lines; "Host: 127.0.0.1:<port>" is added
// unless a Host line is given. Waits at most 15 s.
HttpReply http_exchange(int port, const std::string& method, const std::string& path, const std::string& body = "",
                        const std::vector<std::string>& headers = {});

// A POST as the page itself sends it: with this server as the Origin.
HttpReply http_post_from_page(int port, const std::string& path, const std::string& body);

// Asks GET `path` every 200 ms until `done` holds for the answer, for at most
// `limit_ms`; the last answer.
HttpReply http_get_until(int port, const std::string& path, const std::function<bool(const HttpReply&)>& done,
                         int limit_ms = 30000);

// tarsa_ctl --port <cmd_port> serve --listen 127.0.0.1:0, with extra environment
// variables (settings); the constructor returns once it has said where it serves.
class CtlServe {
public:
    explicit CtlServe(int cmd_port, const std::vector<std::pair<std::string, std::string>>& env = {});
    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    std::string url(const std::string& path = "/") const;  // "http://127.0.0.1:<port>" + path
    std::string output() const;                            // its standard output and error
    pid_t pid() const { return proc_.pid(); }

private:
    TempDir dir_;
    ChildProcess proc_;
    int port_ = 0;
};

}  // namespace tarsa_test
