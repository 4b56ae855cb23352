/*
 * Hands the command line to vn_daemon_main and returns its result as the process exit status.
 */
#include "core/vn_daemon.h"

int main(int argc, char** argv) { return vn_daemon_main(argc, argv); }
