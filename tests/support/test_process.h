// Waiting for what another process does, and running a program of the
// build in the background.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// Waits until done() holds, at most seconds; returns done().
bool wait_for(const std::function<bool()> &done, double seconds = 20);

// The program args[0] with args, standard output thrown away and standard
// error appended to err_path (thrown away too when it is empty); its pid,
// or -1.
pid_t spawn_logging(const std::vector<std::string> &args, const std::string &err_path);

// The exit status, 128 + the signal for a signalled process; -1 when it
// has not ended within seconds (it is then killed).
int wait_exit(pid_t pid, double seconds = 30);
