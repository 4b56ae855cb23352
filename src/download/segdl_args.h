// Downloader settings and invocation: the command-line style entry segdl() that the
// download service calls for every file it fetches (plain file, playlist or one
// playlist segment), and try_to_do_segdl() that builds its argument vector and
// restarts it when the stall watchdog asks.
//
// Threads: segdl() and try_to_do_segdl() run on the download service's worker thread,
// one at a time in the process.
//
// Settings (environment variables, with the router's defaults):
//   TARSA_DL_CONNECTION_TIMEOUT  45   seconds without data before a connection is dropped
//   TARSA_DL_RECONNECT_DELAY     20   seconds a connection setup may take
//   TARSA_DL_SAVE_STATE_INTERVAL 10   seconds between resume-state writes
//   TARSA_DL_WATCHDOG            180  seconds at speed 0 before the download restarts
//   TARSA_DL_BUFFER_SIZE         102400 bytes of the write-combining buffer
//   TARSA_DL_FTP_ANON_PASS       "tarsa@"  password for anonymous FTP
//   TARSA_DL_MAKER_DOMAIN        "vanto.com.cn"  URLs under "." + this + "/" get a Referer
//   TARSA_DL_REFERER_HOST        "router.vanto.com.cn"  host named in that Referer
#pragma once

#include <csignal>
#include <cstdint>

constexpr int SEGDL_MAX_HEADERS = 10;

struct if_node_t {
    if_node_t* next = nullptr;
    char text[1024] = {};
};

struct segdl_conf_t {
    char default_filename[1024] = {};
    char http_proxy[1024] = {};
    char no_proxy[1024] = {};        // entries separated by '\0', ended by an empty entry
    int strip_cgi_parameters = 1;
    int save_state_interval = 10;
    int connection_timeout = 45;
    int reconnect_delay = 20;
    int num_connections = 1;
    int buffer_size = 102400;
    int max_speed = 0;
    int verbose = 1;
    int watchdog = 180;              // seconds at speed 0 before a restart
    if_node_t* interfaces = nullptr; // circular; owned by the job's copy (may be null: no bind)
    int add_header_count = 0;
    char add_header[SEGDL_MAX_HEADERS][1024] = {};
    char user_agent[1024] = {};
    char ftp_anon_pass[64] = {};
};

// Fills the settings with their defaults (environment proxy, TARSA_DL_* settings).
void conf_init(segdl_conf_t* conf);

// One download run: options -c/--var-index N, -H/--header TEXT, -p/--dst_path DIR,
// -f/--dst_filename NAME, -e/--var-ext EXT, then the URL.
// 0 complete, 1 failed, 2 stopped.
int segdl(int argc, char** argv);

// Fetches `url` into `path` for slot `index`, running segdl() again while the stall
// watchdog requests a restart. 0 complete, 1 failed, 2 stopped.
int try_to_do_segdl(const char* url, const char* path, const char* filename, const char* ext, int index);

// Asks the running download to stop (outcome 2, resumable). Async-signal-safe: a
// program may call it from its SIGINT/SIGTERM handler. The downloader itself installs
// no signal handlers, so the daemon keeps its own.
void segdl_signal_stop();
