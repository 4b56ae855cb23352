// The client side of the local control socket, for tarsa_ctl: one request per
// connection, the reply read until the daemon closes. Main thread of tarsa_ctl (or any
// single thread; no shared state).
#pragma once

#include <span>
#include <string>

struct ctl_command;

// Result of local_ctl_request.
enum : int {
    LOCAL_CTL_OK = 0,
    LOCAL_CTL_NO_SOCKET = -1,  // nobody listens at the path
    LOCAL_CTL_NO_REPLY = -2,   // closed without a reply, or nothing within timeout_ms
};

// The request text for a command number and an optional parameter: "\"100\" \"sda1\"".
std::string local_ctl_format(int command, const std::string& param = "");

// Sends `request` to the socket at `path` and reads the reply (without its terminating
// zero) into *reply. LOCAL_CTL_OK, LOCAL_CTL_NO_SOCKET or LOCAL_CTL_NO_REPLY.
int local_ctl_request(const std::string& path, const std::string& request, std::string* reply, int timeout_ms);

// tarsa_ctl's local commands: speed KIB, disk NAME, dir NAME, stop, unmount, bind.
// The socket is TARSA_LOCAL_SOCKET ("/var/tarsaevent.susock") unless a command is
// given "--socket PATH".
std::span<const ctl_command> ctl_local_commands();
