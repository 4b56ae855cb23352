// Runs the real tarsa_daemon in a fake root inside a temporary folder, for end-to-end
// tests. The layout below the root (every path is also given to the daemon through its
// settings, so nothing outside the temporary folder is touched):
//   media/           the media root (TARSA_MEDIA_ROOT) with one disk folder media/disk1/
//   var/             TARSA_VAR_DIR; var/tarsa_daemon.pid is TARSA_PID_FILE
//   db.conf          key=value file read by the tarsa_db stand-in (TARSA_FAKE_DB_FILE)
//   event.log        call log of the tarsa_event stand-in (TARSA_FAKE_EVENT_LOG)
//   daemon.log       the daemon's standard error (its log); daemon.out its standard output
//   var/tarsaevent.susock  the local control socket (TARSA_LOCAL_SOCKET)
// The command port listens on 127.0.0.1 at a free port (cmd_port()); the cloud hosts
// (kDaemonCloudHosts in daemon_process.cpp: add yours there) are "cloud.invalid", a
// name that never resolves.
// The tools are the stand-ins built in tests/ (TARSA_DB_PROGRAM, TARSA_EVENT_PROGRAM),
// with a 2 s tool deadline; the log level is 4 (TARSA_LOG_LEVEL), so debug lines such
// as "[event_loop]Enter event_loop." can be waited for. Subsystems with settings of their own (ports, sockets,
// cloud hosts) add them with set_env before start().
//
//   DaemonProcess d;
//   d.set_db("device_id", "AB12");
//   ASSERT_TRUE(d.start());                      // -d disk1 -o downloads
//   ASSERT_TRUE(d.wait_for_log("Enter event_loop"));
//   EXPECT_EQ(d.stop(), 0);                      // SIGTERM, exit status
#pragma once

#include <sys/types.h>

#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

class DaemonProcess {
public:
    DaemonProcess();
    ~DaemonProcess();  // kills (SIGKILL) and reaps a daemon still running
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    const std::string& root() const { return dir_.path(); }
    std::string media_root() const { return dir_.sub("media"); }
    std::string disk_dir() const { return dir_.sub("media/disk1"); }
    std::string var_dir() const { return dir_.sub("var"); }
    std::string pid_file() const { return dir_.sub("var/tarsa_daemon.pid"); }
    std::string db_file() const { return dir_.sub("db.conf"); }
    std::string event_log() const { return dir_.sub("event.log"); }
    std::string log_path() const { return dir_.sub("daemon.log"); }
    std::string out_path() const { return dir_.sub("daemon.out"); }
    std::string local_socket() const { return dir_.sub("var/tarsaevent.susock"); }
    int cmd_port() const { return cmd_port_; }

    // Adds or replaces one value of the tarsa_db stand-in (db.conf is rewritten).
    void set_db(const std::string& key, const std::string& value);
    // Sets one environment variable for the daemon (applied after the defaults above,
    // so it can also replace them). Call before start().
    void set_env(const std::string& name, const std::string& value);

    // Starts the daemon with these arguments; false when it could not be started.
    bool start(const std::vector<std::string>& args = {"-d", "disk1", "-o", "downloads"});
    // Waits until the log holds `text`; false after timeout_ms or when the daemon ended
    // without writing it.
    bool wait_for_log(const std::string& text, int timeout_ms = 10000);
    std::string log() const;     // the daemon's standard error so far
    std::string output() const;  // its standard output so far

    // Sends `sig` and waits for the end. Returns the exit status, 128 + signal number
    // when a signal ended it, or -1 when it did not end in time (it is then killed).
    int stop(int sig = SIGTERM, int timeout_ms = 10000);
    // Waits for the end without sending anything; same results as stop().
    int wait_exit(int timeout_ms = 10000);
    pid_t pid() const { return pid_; }

private:
    TempDir dir_;
    std::map<std::string, std::string> db_;
    std::map<std::string, std::string> env_;
    pid_t pid_ = -1;
    int exit_status_ = -1;  // of the daemon that ended last
    int cmd_port_ = 0;
};

// Reads a whole file ("" when it cannot be read).
std::string read_file(const std::string& path);
// Asks `cond` every 50 ms until it holds or timeout_ms have passed; its last answer.
bool wait_until(const std::function<bool()>& cond, int timeout_ms);
