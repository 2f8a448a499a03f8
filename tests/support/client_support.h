// Helpers shared by the status client tests.
#pragma once

#include <string>

// Empties the module state of the status client, as at process start, so a
// test does not see what an earlier one in the same process left.
void reset_status_client();

// Number of descriptors this process has open.
int open_descriptor_count();
// Number of TCP sockets of this process that are not bound to the status
// port: the client's side of connections, without the listening and
// accepted sockets of test peers running in the same process.
int client_socket_count();

// Runs fn with standard output captured; returns what it wrote.
template <typename Fn> std::string capture_stdout(Fn fn);

#include <gtest/gtest.h>

template <typename Fn> std::string capture_stdout(Fn fn)
{
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}
