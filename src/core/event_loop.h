// The main thread's loop: the only consumer of the central queue, the only place
// where messages become task operations, setting changes and disk changes. Between
// messages, and at least once a second, it runs six timed checks (RTMP worker, push
// channel, DLNA links, daily restart, stop state, download status).
//
// Time: every check is measured on a monotonic clock in whole seconds, so a wall-clock
// jump (the router sets its clock after boot) neither ends the daemon nor stalls the
// checks. Tests install their own clock with event_loop_set_clock and drive the checks
// with event_loop_run_checks.
//
// Threads and locks: main thread only. The loop takes ctx->lock around each message
// and each check; functions below that say so REQUIRE it held.
//
// Settings: TARSA_RTMP_CHECK_INTERVAL (60): seconds between RTMP worker checks.
#pragma once

#include <cstdint>

struct LinkContext;
struct vn_message;

// Takes messages off the central queue until vn_exit_requested(ctx). Returns 0.
int event_loop(LinkContext* ctx);

// What the loop calls in other subsystems. Each subsystem installs its functions at
// start-up (main thread, before the loop); a function left null is skipped (a null
// `tcp_alive` counts as alive, a null `rtmp_isalive` or `push_alive` as alive).
struct EventLoopHooks {
    int (*rtmp_isalive)(LinkContext* ctx);        // 1 alive
    int (*rtmp_reset)(LinkContext* ctx);
    int (*rtmp_start)(LinkContext* ctx);
    int (*push_alive)(LinkContext* ctx);          // 1 alive
    int (*push_start)(LinkContext* ctx);
    int (*push_register_device)(LinkContext* ctx);
    int (*tcp_alive)(LinkContext* ctx);           // 0 when the command port thread died
    int (*check_upgrade)(LinkContext* ctx);
};
EventLoopHooks& event_loop_hooks();

// Seconds on a monotonic clock; tests may install their own (nullptr: the real one).
using vn_clock_fn = int64_t (*)();
void event_loop_set_clock(vn_clock_fn clock);
int64_t vn_monotonic_seconds();
// Sets all check stamps (and the daemon start for the restart check) to now.
void event_loop_reset_checks();

// Executes one message (does not free it) and, unless the loop is to end, runs
// status tracking. Takes ctx->lock.
void event_loop_dispatch(LinkContext* ctx, vn_message* msg);
// Runs the six checks once, in order. Takes ctx->lock, except around the RTMP check
// (its hooks join a thread that takes the lock, and connect).
void event_loop_run_checks(LinkContext* ctx);

// Refreshes the DLNA links of the downloaded videos; with `force` every video is
// asked again and the DLNA check stamp moves. A listed file that is gone from a
// present download directory is dropped; nothing is dropped while the directory
// itself is missing (a disk briefly absent). REQUIRES: ctx->lock held.
void check_dlna_url(LinkContext* ctx, int force);
// Start-up: announces every listed file without a DLNA link to the DLNA server and
// drops files that are gone. REQUIRES: ctx->lock held.
void check_dlna_resource(LinkContext* ctx);

// Start-up of task management: task list, file list, login record, and the hook that
// points the list cache files at the download directory. Main thread, before any
// other thread starts. 0, or -1 when a record could not be created.
int tasks_startup(LinkContext* ctx);
// Shutdown of task management: stops every download and saves the lists and the login
// once (skipped when the download directory is unusable, or after an unmount released
// the disk). The records stay allocated for threads that may still read them. Main
// thread. Takes ctx->lock.
void tasks_shutdown(LinkContext* ctx);
