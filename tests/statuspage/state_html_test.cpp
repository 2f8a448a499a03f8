// A recorder's transition as a page names it: every transition the
// recorder writes has words of its own, never its bare name.
#include "host_state.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

// Returns the HTML written for a state whose only news is the named transition, dated one minute
// before the state's own time. Every other field is zero.
std::string transition_html(const char *name)
{
    host_state state{};
    std::snprintf(state.transition, sizeof state.transition, "%s", name);
    state.transition_time = 1798839000;
    state.as_of = state.transition_time + 60;
    char *text = nullptr;
    size_t size = 0;
    std::FILE *out = open_memstream(&text, &size);
    write_transition_html(out, state, "");
    std::fclose(out);
    // open_memstream brings text and size up to date only on a flush or close, so they are read
    // after fclose; the buffer is then the caller's to free.
    std::string html(text, size);
    std::free(text);
    return html;
}

TEST(TransitionWords, EveryTransitionOfTheRecorderIsNamedInWords)
{
    const char *names[] = {"onbatt",      "online",       "lowbatt",        "overload",    "replacebatt",
                           "overloadend", "replacebattend", "commlost",     "commrestored", "unreachable",
                           "reachable",   "selftest",     "selftestend",    "selftestfailed", "calibration",
                           "calibrationend"};
    for (const char *name : names) {
        std::string html = transition_html(name);
        SCOPED_TRACE(html);
        // Without this check, empty output would pass the next one, which only looks for the
        // absence of text such as ">onbatt since".
        EXPECT_NE(html.find("<span class=\"since\">"), std::string::npos);
        EXPECT_EQ(html.find(std::string(">") + name + " since"), std::string::npos);
    }
    EXPECT_NE(transition_html("selftestend").find("Self-test over since"), std::string::npos);
}

} // namespace
