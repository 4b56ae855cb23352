// Start-up and shutdown of tarsa_daemon. Main thread only.
#pragma once

// Settings read here (README, "Core and router"):
//   TARSA_PID_FILE        "/var/run/tarsa_daemon.pid"
//   TARSA_VAR_DIR         "/var" (temporary files and the upgrade image)
//   TARSA_BUG_REPORT_URL  the address in the last line of the usage text
//   TARSA_LOG_LEVEL       3 (the log level set at start-up; 4 adds debug lines)

// Runs the whole daemon: start-up, event loop, shutdown. Returns the exit status
// (0, or 1 for an unknown option).
int vn_daemon_main(int argc, char** argv);

// The directory for temporary files and the upgrade image ("/var" or TARSA_VAR_DIR).
const char* vn_var_dir();

