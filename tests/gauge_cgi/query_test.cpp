// The query parser and the choice of response, in process: every case parses
// one query and checks the stored fields and which of the three responses the
// request gets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "dispatch.h"
#include "query.h"
#include "gauge_frame.h"
#include "gif_checks.h"

namespace {

// BROKEN is the one kind that comes with a nonzero status.
enum response_kind { GIF, INVALID, BROKEN };

struct served {
    std::string output;
    int status;
};

// Serves the query with the response captured in memory.
served serve(std::optional<std::string> query)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&buf, &len);
    set_response_stream(mem);
    // An unset query goes in as null, which is not the same as an empty one: null is expected to
    // give INVALID, "" to give BROKEN. The query was taken by value, so whatever happens to its
    // text leaves the table's copy alone.
    int status = serve_request(query ? query->data() : nullptr);
    set_response_stream(nullptr);
    fclose(mem);
    served s{std::string(buf, len), status};
    free(buf);
    return s;
}

// The two text responses have to match whole, status included. Anything else is taken for a GIF
// and checked as one, so an unexpected response fails the expectations here even though GIF is
// returned.
response_kind kind_of(const served &s)
{
    if (s.output == "Broken string\n" && s.status == 1)
        return BROKEN;
    if (s.output == "Content-type: text/plain\n\nInvalid request!\n" && s.status == 0)
        return INVALID;
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.output.substr(0, GIF_HEADERS.size() + 6), std::string(GIF_HEADERS) + "GIF89a");
    return GIF;
}

struct query_case {
    std::optional<std::string> query;
    response_kind kind;
    const char *display;
    const char *value;
    const char *value2 = "";
    const char *value3 = "";
};

// A name runs to the next "=" and a value to the next "&". So "x&value=5" sets a field called
// "x&value", which nothing knows, and value stays empty, while "value=1=2" stores "1=2". A last
// name without "=" makes the query BROKEN, yet fields stored before it remain. The last of
// repeated names wins, and nothing is percent-decoded.
const query_case cases[] = {
    {std::nullopt, INVALID, "", ""},
    {"", BROKEN, "", ""},
    {"display=upsload&value=42.5", GIF, "upsload", "42.5"},
    {"value=42.5&display=upsload", GIF, "upsload", "42.5"},
    {"display=upsload&value=10&value=20", GIF, "upsload", "20"},
    {"display=upsload&value=5&", BROKEN, "upsload", "5"},
    {"display=upsload&x", BROKEN, "upsload", ""},
    {"display=upsload&x&value=5", GIF, "upsload", ""},
    {"display=upsload&&value=5", GIF, "upsload", ""},
    {"display=upsload&value=1=2", GIF, "upsload", "1=2"},
    {"=5&display=battcap&value=7&value=", GIF, "battcap", ""},
    {"display=utility&value=230&value2=196&value3=253", GIF, "utility", "230", "196", "253"},
    {"Display=upsload", INVALID, "", ""},
    {"display=UPSLOAD", INVALID, "UPSLOAD", ""},
    {"display=upsload%20", INVALID, "upsload%20", ""},
    {"display=ups+load", INVALID, "ups+load", ""},
    {"display=ups", INVALID, "ups", ""},
    {"display=upsloads", INVALID, "upsloads", ""},
    {"display=", INVALID, "", ""},
    {"value=5", INVALID, "", "5"},
    {"display=runtime", GIF, "runtime", ""},
    // Exact fits and one past: 15 characters fit a 16-byte field.
    {"display=outputv&value=123456789012345", GIF, "outputv", "123456789012345"},
    {"display=outputv&value=1234567890123456", GIF, "outputv", "123456789012345"},
    {"display=outputv&value=12345678901234567890", GIF, "outputv", "123456789012345"},
    {"display=upsload_and_more_than_16", INVALID, "upsload_and_mor", ""},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in query_case's namespace.
// Without it a failing case would be shown as raw bytes.
void PrintTo(const query_case &c, std::ostream *os)
{
    *os << (c.query ? "\"" + *c.query + "\"" : "unset");
}

class QueryTable : public ::testing::TestWithParam<query_case> {};

TEST_P(QueryTable, StoresFieldsAndChoosesResponse)
{
    const query_case &c = GetParam();
    // The fields checked below are global and hold the latest request only, so serving comes
    // first.
    served s = serve(c.query);
    EXPECT_EQ(kind_of(s), c.kind);
    EXPECT_STREQ(cgi_params.display, c.display);
    EXPECT_STREQ(cgi_params.value, c.value);
    EXPECT_STREQ(cgi_params.value2, c.value2);
    EXPECT_STREQ(cgi_params.value3, c.value3);
}

INSTANTIATE_TEST_SUITE_P(Queries, QueryTable, ::testing::ValuesIn(cases));

TEST(Query, HostIsCutToItsFieldAndChangesNothing)
{
    // 127 characters fill the field beside its terminator; 128 is the first length to lose one.
    for (size_t n : {127u, 128u, 200u}) {
        served with_host = serve("display=upsload&value=50&host=" + std::string(n, 'h'));
        EXPECT_EQ(std::string(cgi_params.host), std::string(127, 'h'));
        // This second request overwrites cgi_params, so the host has to be checked before it.
        EXPECT_EQ(with_host.output, serve("display=upsload&value=50").output);
    }
}

TEST(Query, ParametersDoNotSurviveIntoTheNextRequest)
{
    serve("display=battcap&value=64.5&value2=20&value3=1&host=x");
    // Names none of the fields checked below, so they are empty only if parsing clears what the
    // first request stored.
    serve("display=upsload");
    EXPECT_STREQ(cgi_params.value, "");
    EXPECT_STREQ(cgi_params.value2, "");
    EXPECT_STREQ(cgi_params.value3, "");
    EXPECT_STREQ(cgi_params.host, "");
}

TEST(Query, ManyAmpersandsAndEqualsSignsParseInOnePass)
{
    // A long run of segments without "=" all join one name; nothing is quadratic
    // or recursive about it.
    std::string query = "display=upsload&" + std::string(65536, '&') + "value=3";
    // The run of "&" becomes part of the name that ends in "value", so the 3 is not stored and the
    // gauge is drawn with an empty value.
    EXPECT_EQ(kind_of(serve(query)), GIF);
    EXPECT_STREQ(cgi_params.value, "");
    // The first "=" ends an empty name and the other 65535 are its value, so no display is chosen.
    EXPECT_EQ(kind_of(serve(std::string(65536, '='))), INVALID);
}

}  // namespace
