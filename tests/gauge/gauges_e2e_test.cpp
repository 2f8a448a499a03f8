// Every gauge end to end: the built gauge.cgi runs as a web server would run it,
// its GIF is decoded, and the picture is checked row by row.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cgi_run.h"
#include "gif_checks.h"

namespace {

// Since 301 lies below the last bar row, the bar test in expected_color fails for each row.
constexpr int NO_BAR = 301;  // a bar from row 300 alone hides under the grid line

// Both ends are inclusive and rows count downwards, so 0 is the top edge.
struct red_run {
    int from;
    int to;
};

struct gauge_case {
    const char *query;
    int first;  // scale labels first, first + step, ...
    int step;
    // Band edges follow from the scale. With labels 0 to 125 the 300 rows give 2.4 rows per unit,
    // so a limit of 100 lies at row 300 - 240 = 60 and the band above it is {0, 60}.
    std::vector<red_run> red;  // visible bands, across the plot's width
    // Top row of the bar, which ends at row 300. A reading of 87.3 on a 0 to 125 scale gives 300 -
    // 87.3 * 2.4 = 90.48, hence 90; readings beyond the scale give 0 or NO_BAR.
    int bar_from;
    // The caption shows the reading itself, not the clipped bar: 130 fills the scale and still
    // reads "130.0 %". It holds at most 15 characters, so 1e12 minutes reads "1000000000000.0"
    // with its unit cut off.
    const char *caption;
    int caption_x;
};

cgi_result run(const std::string &query)
{
    return run_cgi(GAUGE_CGI, query);
}

bool in_runs(const std::vector<red_run> &runs, int y)
{
    for (const red_run &r : runs)
        if (y >= r.from && y <= r.to)
            return true;
    return false;
}

bool is_grid_row(int y)
{
    // Row 0 is also a multiple of 60 but has no line, hence the lower bound.
    return y % 60 == 0 && y >= 60 && y <= 300;
}

// What a column of the plot area shows: the grid over everything, then the bar,
// then the bands, then the plot's green or the background.
int expected_color(const gauge_case &c, bool bar_column, int y)
{
    // The tests run from the topmost layer down, so their order matters. For value=87.3 in a bar
    // column, row 59 is RED, row 60 DARK_GREY, row 70 GREEN, row 90 BLACK, row 120 DARK_GREY and
    // row 301 GREY.
    if (is_grid_row(y))
        return DARK_GREY;
    if (bar_column && y >= c.bar_from && y <= 300)
        return BLACK;
    if (in_runs(c.red, y))
        return RED;
    return y <= 300 ? GREEN : GREY;
}

// ASSERT_EQ leaves this function at the first wrong row, so a shifted edge gives one failure per
// column instead of hundreds. The caller then goes on with its next column.
void expect_column(const decoded_gif &g, const gauge_case &c, int x, bool bar_column, int from, int to)
{
    for (int y = from; y <= to; ++y)
        ASSERT_EQ(g.at(x, y), expected_color(c, bar_column, y)) << "column " << x << " row " << y;
}

void expect_well_formed_gif(const std::string &out)
{
    ASSERT_EQ(out.substr(0, GIF_HEADERS.size()), GIF_HEADERS);
    std::string gif = out.substr(GIF_HEADERS.size());
    // A GIF opens with a 6-byte signature and a 7-byte screen descriptor. Six colours need a table
    // of eight entries, 24 bytes more. This check also keeps the byte reads below in range.
    ASSERT_GT(gif.size(), 13u + 24u);
    EXPECT_EQ(gif.substr(0, 6), "GIF89a");
    // Without the cast a byte above 127, such as the 150 of the width, could come out negative.
    auto byte = [&](size_t i) { return static_cast<unsigned char>(gif[i]); };
    // Sizes are stored low byte first: the height 350 is 94 followed by 1, as 94 + 256 = 350.
    EXPECT_EQ(byte(6) | byte(7) << 8, 150);
    EXPECT_EQ(byte(8) | byte(9) << 8, 350);
    // A semicolon is the GIF trailer byte, so it has to be the last one of the output.
    EXPECT_EQ(gif.back(), ';') << "nothing may follow the image";

    decoded_gif g = decode_gif_response(out);
    ASSERT_TRUE(g.im);
    EXPECT_FALSE(gdImageGetInterlaced(g.im));
    EXPECT_EQ(gdImageGetTransparent(g.im), GREY);
    // Names such as GREY are palette indices, so the order of entries is part of the check: a
    // reordered palette would change the picture while index comparisons still passed.
    const int rgb[6][3] = {{0, 0, 0}, {0, 255, 0}, {255, 255, 255},
                           {200, 200, 200}, {50, 50, 50}, {255, 0, 0}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(gdImageRed(g.im, i), rgb[i][0]) << "entry " << i;
        EXPECT_EQ(gdImageGreen(g.im, i), rgb[i][1]) << "entry " << i;
        EXPECT_EQ(gdImageBlue(g.im, i), rgb[i][2]) << "entry " << i;
    }
}

// GoogleTest finds this through the argument's namespace and names a failing case by its query
// instead of dumping its bytes.
void PrintTo(const gauge_case &c, std::ostream *os)
{
    *os << c.query;
}

class Gauge : public ::testing::TestWithParam<gauge_case> {};

TEST_P(Gauge, DrawsScaleBandsBarAndCaption)
{
    const gauge_case &c = GetParam();
    cgi_result r = run(c.query);
    ASSERT_EQ(r.exit_status, 0);
    // A failed ASSERT inside a helper only returns from the helper. The macro turns it into an end
    // of this test, so that a malformed image is not examined further.
    ASSERT_NO_FATAL_FAILURE(expect_well_formed_gif(r.output));
    decoded_gif g = decode_gif_response(r.output);

    bool long_labels = false;
    for (int k = 0; k <= 5; ++k) {
        // This sum must fit an int as well; the largest case reaches 5 * 429496729 = 2147483645.
        std::string label = std::to_string(c.first + k * c.step);
        // Labels of ten characters or more turn off the check of column 74 at the end, where their
        // text could show.
        long_labels |= label.size() > 9;
        EXPECT_TRUE(has_text(g, 0, k == 5 ? 0 : 295 - 60 * k, label, 50));  // bands and bar cover what runs past the margin
    }
    EXPECT_TRUE(has_text(g, c.caption_x, 320, c.caption));

    // Column 140 carries no text above the caption; column 52 none below the plot.
    expect_column(g, c, 140, false, 0, 319);
    expect_column(g, c, 52, false, 301, 349);
    expect_column(g, c, 149, false, 0, 300);
    // Both edge columns and the middle of the bar are read here, and 126 and 74 just outside it,
    // which pins its width to columns 75 to 125.
    for (int x : {75, 100, 125})
        expect_column(g, c, x, true, 0, 319);
    expect_column(g, c, 126, false, 0, 300);
    if (!long_labels)
        expect_column(g, c, 74, false, 0, 300);
}

// clang-format off
const gauge_case cases[] = {
    {"display=upsload&value=87.3", 0, 25, {{0, 60}}, 90, "87.3 %", 70},
    {"display=upsload&value=130", 0, 25, {{0, 60}}, 0, "130.0 %", 70},
    {"display=upsload&value=-1", 0, 25, {{0, 60}}, NO_BAR, "-1.0 %", 70},
    {"display=upsload&value=0", 0, 25, {{0, 60}}, NO_BAR, "0.0 %", 70},
    {"display=upsload", 0, 25, {{0, 60}}, NO_BAR, "0.0 %", 70},
    {"display=upsload&value=123456789012345", 0, 25, {{0, 60}}, 0, "123456789012345", 70},
    {"display=upsload&value=inf", 0, 25, {{0, 60}}, 0, "inf %", 70},
    {"display=upsload&value=-inf", 0, 25, {{0, 60}}, NO_BAR, "-inf %", 70},
    {"display=upsload&value=nan", 0, 25, {{0, 60}}, NO_BAR, "nan %", 70},
    {"display=upsload&value=1e400&host=ups1", 0, 25, {{0, 60}}, 0, "inf %", 70},
    {"display=upsload&value=%2050", 0, 25, {{0, 60}}, NO_BAR, "0.0 %", 70},

    {"display=battcap&value=64.5&value2=20", 0, 20, {{240, 300}}, 106, "64.5 %", 70},
    {"display=battcap&value=120&value2=-5", 0, 20, {}, 0, "120.0 %", 70},
    {"display=battcap&value=50&value2=nan", 0, 20, {}, 150, "50.0 %", 70},

    {"display=battvolt&value=13.62&value2=12", 3, 3, {{0, 60}, {180, 300}}, 87, "13.6 VDC", 70},
    {"display=battvolt&value=13.62&value2=12.9", 3, 3, {{0, 60}, {180, 300}}, 87, "13.6 VDC", 70},
    {"display=battvolt&value=26.47&value2=24", 15, 3, {{0, 20}, {220, 300}}, 70, "26.5 VDC", 70},
    {"display=battvolt&value=53.45&value2=48", 30, 6, {{0, 50}, {190, 300}}, 65, "53.5 VDC", 70},
    {"display=battvolt&value=36.3&value2=36", 0, 8, {{65, 300}}, 27, "36.3 VDC", 70},
    {"display=battvolt&value=13.7", 0, 4, {{0, 19}, {169, 300}}, 94, "13.7 VDC", 70},
    {"display=battvolt", 0, 2, {{0, 150}}, NO_BAR, "0.0 VDC", 70},
    {"display=battvolt&value=-5&value2=nan", 0, 2, {{0, 300}}, NO_BAR, "-5.0 VDC", 70},
    // A reading of -10 V or less still gets a 0 to 10 scale: the high limit lies
    // below it, so the top band runs to the bottom edge.
    {"display=battvolt&value=-25", 0, 2, {{0, 349}}, NO_BAR, "-25.0 VDC", 70},
    // The largest scale that fits: top 2147483640.
    {"display=battvolt&value=1e300", 0, 429496728, {{0, 300}}, 0, "100000000000000", 70},
    {"display=battvolt&value=nan", 0, 2, {{0, 349}}, NO_BAR, "nan VDC", 70},

    {"display=utility&value=118.4&value2=102.7&value3=131.6", 90, 10, {{0, 50}, {223, 300}}, 129, "118.4 VAC", 65},
    {"display=utility&value=228.6&value2=196&value3=252.7", 200, 15, {{0, 89}}, 185, "228.6 VAC", 65},
    {"display=utility&value=180&value2=0&value3=1000", 90, 10, {}, 0, "180.0 VAC", 65},
    {"display=utility&value=180.1&value2=0&value3=1000", 200, 15, {}, NO_BAR, "180.1 VAC", 65},
    {"display=utility&value=110&value2=0&value3=1000", 80, 10, {}, 120, "110.0 VAC", 65},
    {"display=utility", 80, 10, {{0, 349}}, NO_BAR, "0.0 VAC", 65},

    {"display=outputv&value=121.7", 90, 10, {}, 109, "121.7 VAC", 65},
    {"display=outputv&value=98.4", 80, 10, {}, 189, "98.4 VAC", 65},
    {"display=outputv&value=150", 90, 10, {}, 0, "150.0 VAC", 65},
    {"display=outputv&value=nan", 80, 10, {}, NO_BAR, "nan VAC", 65},

    {"display=runtime&value=23&value2=5", 0, 5, {{240, 300}}, 24, "23.0 mins", 65},
    {"display=runtime&value=46&value2=10", 0, 10, {{240, 300}}, 24, "46.0 mins", 65},
    {"display=runtime&value=0&value2=5", 0, 1, {{0, 300}}, NO_BAR, "0.0 mins", 65},
    {"display=runtime&value=-7", 0, 1, {}, NO_BAR, "-7.0 mins", 65},
    {"display=runtime&value=20.5&value2=3", 0, 4, {{255, 300}}, 0, "20.5 mins", 65},
    // Step capped so that five steps still fit an int.
    {"display=runtime&value=1e12&value2=nan", 0, 429496729, {}, 0, "1000000000000.0", 65},
    {"display=runtime&value=inf", 0, 429496729, {}, 0, "inf mins", 65},
    {"display=runtime&value=nan&value2=2", 0, 1, {{180, 300}}, NO_BAR, "nan mins", 65},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(AllGauges, Gauge, ::testing::ValuesIn(cases));

TEST(GaugeResponse, TextResponsesAreExact)
{
    // An unset query has to go to run_cgi directly, as run() takes a string and can only pass a
    // set one.
    cgi_result unset = run_cgi(GAUGE_CGI, std::nullopt);
    EXPECT_EQ(unset.output, "Content-type: text/plain\n\nInvalid request!\n");
    EXPECT_EQ(unset.exit_status, 0);
    cgi_result broken = run("display=upsload&value=5&");
    EXPECT_EQ(broken.output, "Broken string\n");
    EXPECT_EQ(broken.exit_status, 1);
}

// Whatever arrives, the answer is one of the three responses.
TEST(GaugeResponse, HostileQueriesGetOneOfTheThreeResponses)
{
    // Besides sheer length, the numbers sit at the limits of their types: the distance from -1e308
    // to 1e308 is more than a double can hold, and 2147483646 is one short of INT_MAX.
    std::vector<std::string> queries = {
        std::string(65536, 'a') + "=b",
        "display=upsload&value=" + std::string(65536, '9'),
        "display=runtime&value=" + std::string(60000, '='),
        std::string(65536, '&'),
        "display=battvolt&value=1e308&value2=-1e308",
        "display=utility&value=0x1p1023&value2=-0x1p1023&value3=nan(123)",
        "display=runtime&value=2147483646&value2=-2147483648",
    };
    std::string bytes;
    // Starts at 1 because a zero byte would end the query as a C string. The run contains both "&"
    // and "=", so it also splits into names and values.
    for (int b = 1; b < 256; ++b)
        bytes += static_cast<char>(b);
    queries.push_back("display=upsload&value=" + bytes);
    queries.push_back(bytes);
    for (const std::string &q : queries) {
        cgi_result r = run(q);
        // Status and text must match as a pair; the right text with the wrong status counts as
        // none of the three.
        bool text = r.exit_status == 0 && r.output == "Content-type: text/plain\n\nInvalid request!\n";
        bool broken = r.exit_status == 1 && r.output == "Broken string\n";
        bool gif = r.exit_status == 0 && decode_gif_response(r.output).im;
        // Only the first 80 characters are shown, since some queries are 65536 long.
        EXPECT_TRUE(text || broken || gif) << q.substr(0, 80);
    }
}

}  // namespace
