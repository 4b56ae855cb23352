// A test seam: with the setting TARSA_DEBUG_MESSAGE_FIFO naming a FIFO, a thread reads
// one message a line from it and puts it on the central queue, exactly as a command
// channel would. It lets end-to-end tests drive the real daemon without the cloud or
// the router's web interface. Off unless the setting is given.
//
// Lines (fields separated by one tab):
//   create <md5> <url> <name> [<id>]    start|stop|delete <md5>
//   delfile <name>    speed <KiB/s>    stopall    unmount <mode>
//   disk <name>       dir <name>
// Unknown lines are logged and skipped.
#pragma once

struct LinkContext;

// Starts the reader thread when the setting is given. Main thread, at start-up, after
// the queue exists. 0 when started or not asked for, -1 when the FIFO cannot be used.
int debug_feed_start(LinkContext* ctx);
