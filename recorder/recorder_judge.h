// How the recorder judges one host's poll against the state stored for
// it: the transitions it finds, the outages and tests it opens, lowers and
// ends, and what each transition says in the log and to --notify.  The
// cycle (recorder_cycle.cpp) reads the polls, loads and stores the states
// and owns the transaction; this part decides.  Internal to the
// recorder's core.
#pragma once

#include "history_store.h"
#include "host_list.h"
#include "recorder_cycle.h"
#include "ups_reading.h"

#include <string_view>

namespace recorder_judge {

// What one poll says: its reading, and the readings the database keeps.
struct poll {
    bool good;
    ups_reading reading;
    history_readings readings;
};

// What the cycle is working on for one host.
struct host_cycle {
    const host_entry *entry;
    history_host_state state;
    const poll *p;
    long long time;
    recorder_event *events; // the caller's, may be null
    int max;
    int *count;
    char result[HISTORY_RESULT_SIZE]; // a finished test's result, for its messages
};

// Whether the transitions stored from now on have a notify program to
// start (recorder_set_notifying).
extern bool notifying;
// How long a self-test may keep a UPS on battery before it counts as an
// outage (recorder_set_test_limit).
extern int test_limit_seconds;

// A transition that is stored and logged but not notified.
bool is_quiet(std::string_view name);
// The message of the transition name of the host of c into e, from e's
// charge and runtime and c's poll.
void describe(const host_cycle &c, const char *name, recorder_event *e);
// A good or a failed poll judged against c.state, which it leaves as the
// next poll is to be judged against; the transitions found go to c.events.
int judge_good_poll(history_db *db, host_cycle &c);
int judge_failed_poll(history_db *db, host_cycle &c);

} // namespace recorder_judge
