// FTP transfer: control connection with login and binary type, passive data
// connections, size discovery with SIZE or LIST, restart offsets and retrieval.
//
// Threads: every function touches only the ftp_conn_t it is given (download worker).
#pragma once

#include <cstdint>
#include <string>

struct ftp_conn_t {
    char cwd[1024] = {};       // directory the server is in (empty after disconnect)
    std::string message;       // last reply (first line once complete) or error text
    int status = 0;            // code of the last reply
    int fd = -1;               // control socket
    int data_fd = -1;          // data socket
    int mode = 1;              // 1 passive (the only mode)
    const char* local_if = nullptr;
    const int* abort_flag = nullptr;  // waits give up when it becomes non-zero
    int timeout = 45;                 // seconds a wait may last
    int connect_timeout = 30;         // seconds one connect may take
    int64_t deadline = 0;             // monotonic ms bounding a whole set-up; 0 for none
};

// 1 when logged in with transfer type I; 0 with ftp->message set (*unreachable, when
// given, 1 when the server could not be reached at all).
int ftp_connect(ftp_conn_t* ftp, const char* host, int port, const char* user, const char* pass,
                int* unreachable = nullptr);
// Reads from the data connection, waiting at most the reply timeout. The count, 0 at
// its end, negative on failure, time-out or abort.
long ftp_read_data(ftp_conn_t* ftp, char* buf, size_t len);
void ftp_disconnect(ftp_conn_t* ftp);
// Sends one command line (at most 1020 characters). 1, or 0 with the message set.
int ftp_command(ftp_conn_t* ftp, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Reads one (possibly multi-line) reply; its code, or -1 with the message set.
int ftp_wait(ftp_conn_t* ftp);
// 1 when the server is in `dir`.
int ftp_cwd(ftp_conn_t* ftp, const char* dir);
// Opens a passive data connection to the control connection's peer. 1, or 0.
int ftp_data(ftp_conn_t* ftp);
// Size of `file` (capacity `file_size`; a wildcard or link is replaced by the real
// name); -1 on failure, -2 when the listing gives no readable size.
int64_t ftp_size(ftp_conn_t* ftp, char* file, size_t file_size, int maxredir);
