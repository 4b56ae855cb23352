// Downloader settings and options: the settings record every run starts from (defaults
// from the environment, see dl_job.h for the TARSA_DL_* settings), the command-line
// style options of segdl() read into a job record, and the start of every job record
// for one file (segdl_job_init).
//
// Threads: any; nothing here keeps state.
//
// Settings read here besides those of dl_job.h:
//   TARSA_DL_MAKER_DOMAIN        "tarsa.example"  URLs under "." + this + "/" get a Referer
//   TARSA_DL_REFERER_HOST        "router.tarsa.example"  host named in that Referer
#pragma once

#include <cstdint>
#include <string>

struct dl_job_t;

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
    int connect_timeout = 30;        // seconds one connect may take (the job's)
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

// Reads segdl()'s options into `job`: -c/--var-index N (into *index), -H/--header TEXT,
// -p/--dst_path DIR, -f/--dst_filename NAME, -e/--var-ext EXT, then the URL (short,
// long and "--name=value" forms). 0, or -1 for a malformed or unknown option, a
// missing URL or one longer than 1024 characters (logged to standard error).
int segdl_parse_args(int argc, char** argv, dl_job_t* job, int* index);

// The extra header lines a source URL gets: a Referer for the maker's own domain.
void segdl_source_headers(const char* url, dl_job_t* job);

// Fills what and where of `job` for one file: the URL with its header lines, the
// directory, the base name and the extension (kept only when at most 16 characters;
// null and empty texts leave a field empty), and logs them. false, with nothing to
// run, for an empty URL or one longer than 1024 characters (told on standard error).
bool segdl_job_init(dl_job_t* job, const char* url, const char* path, const char* filename, const char* ext);
