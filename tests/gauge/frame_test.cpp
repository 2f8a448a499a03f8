// The frame's rules in process: the canvas, fill_rect's corners and clipping,
// labels, the grid over everything, the no-data image, and the response when no
// image can be created.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

#include "gauge_frame.h"
#include "gauges.h"
#include "gif_checks.h"

// While this is true the wrapper below returns null. It is shared by every test in the process, so
// a test that sets it has to clear it again.
static bool fail_image_creation;

// With the GNU linker's --wrap=gdImageCreate, calls to gdImageCreate from other objects land in
// the __wrap_ function, and the __real_ name reaches the library's own. C linkage keeps both names
// unmangled, as the linker matches them literally.
extern "C" gdImagePtr __real_gdImageCreate(int sx, int sy);
extern "C" gdImagePtr __wrap_gdImageCreate(int sx, int sy)
{
    return fail_image_creation ? nullptr : __real_gdImageCreate(sx, sy);
}

namespace {

// Runs drawing code with the response captured in memory.
template <typename Draw>
std::string capture(Draw draw)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&buf, &len);
    set_response_stream(mem);
    draw();
    // Detached before it is closed, so that the drawing code is not left holding a closed FILE.
    set_response_stream(nullptr);
    // open_memstream brings buf and len up to date only on a flush or close, so both are read
    // after this.
    fclose(mem);
    // The length is passed because a GIF can hold zero bytes, which would end a C string early.
    std::string out(buf, len);
    free(buf);
    return out;
}

// The edges start inside out, so the first pixel sets all four through min and max: a lone pixel
// at (10, 20) gives left and right 10, top and bottom 20.
struct box {
    int count = 0, left = INT_MAX, top = INT_MAX, right = -1, bottom = -1;
};

// Compares palette indexes rather than RGB values, so two entries of the same colour stay apart.
box painted(gdImagePtr im, int color)
{
    box b;
    for (int y = 0; y < gdImageSY(im); ++y)
        for (int x = 0; x < gdImageSX(im); ++x)
            if (gdImagePalettePixel(im, x, y) == color) {
                ++b.count;
                b.left = std::min(b.left, x);
                b.right = std::max(b.right, x);
                b.top = std::min(b.top, y);
                b.bottom = std::max(b.bottom, y);
            }
    return b;
}

struct fill_case {
    int x1, y1, x2, y2;
    int count, left, top, right, bottom;  // count 0: nothing painted
};

TEST(FillRect, CornersIncludedClippedAndNeverReordered)
{
    // Both corners belong to the rectangle: 50,-20 to 150,10 keeps columns 50 to 149 and rows 0 to
    // 10, hence 100 * 11 pixels. A corner pair in the wrong order paints nothing instead of being
    // swapped.
    const fill_case cases[] = {
        {75, 310, 125, 300, 0, 0, 0, 0, 0},
        {125, 300, 75, 310, 0, 0, 0, 0, 0},
        {75, 300, 125, 300, 51, 75, 300, 125, 300},
        {50, -20, 150, 10, 100 * 11, 50, 0, 149, 10},
        {10, 20, 10, 20, 1, 10, 20, 10, 20},
        {INT_MIN, INT_MIN, INT_MAX, INT_MAX, 150 * 350, 0, 0, 149, 349},
        {150, 0, 400, 349, 0, 0, 0, 0, 0},
        {-400, 350, 149, 900, 0, 0, 0, 0, 0},
        {-5, -5, -1, 349, 0, 0, 0, 0, 0},
        {0, 349, 0, INT_MAX, 1, 0, 349, 0, 349},
    };
    for (const fill_case &c : cases) {
        gdImagePtr im = gdImageCreate(GAUGE_WIDTH, GAUGE_HEIGHT);
        // Index 5 has to exist before it is painted with. A new palette image is all index 0, so
        // each pixel of index 5 comes from fill_rect.
        for (int i = 0; i < 6; ++i)
            gdImageColorAllocate(im, i, i, i);
        fill_rect(im, c.x1, c.y1, c.x2, c.y2, 5);
        box b = painted(im, 5);
        SCOPED_TRACE(testing::Message() << c.x1 << "," << c.y1 << " to " << c.x2 << "," << c.y2);
        EXPECT_EQ(b.count, c.count);
        // With nothing painted the box keeps its inside-out start values, which the zeros in the
        // table would not match.
        if (c.count) {
            // The count equals the area of the bounding box only when there are no holes in it.
            EXPECT_EQ(b.count, (b.right - b.left + 1) * (b.bottom - b.top + 1)) << "a solid rectangle";
            EXPECT_EQ(b.left, c.left);
            EXPECT_EQ(b.top, c.top);
            EXPECT_EQ(b.right, c.right);
            EXPECT_EQ(b.bottom, c.bottom);
        }
        gdImageDestroy(im);
    }
}

TEST(Frame, NewImageHasBackgroundAndPlotArea)
{
    gdImagePtr im = new_gauge_image();
    ASSERT_TRUE(im);
    EXPECT_EQ(gdImageColorsTotal(im), 6);
    EXPECT_EQ(gdImageGetTransparent(im), GREY);
    // These points lie just outside the plot's edges, and those of the next loop just inside:
    // column 49 against 50, row 301 against 300.
    for (auto [x, y] : {std::pair{0, 0}, {49, 0}, {49, 300}, {50, 301}, {149, 349}})
        EXPECT_EQ(gdImagePalettePixel(im, x, y), GREY) << x << "," << y;
    for (auto [x, y] : {std::pair{50, 0}, {149, 0}, {50, 300}, {149, 300}})
        EXPECT_EQ(gdImagePalettePixel(im, x, y), GREEN) << x << "," << y;
    // Columns 50 to 149 by rows 0 to 300, both ends included.
    EXPECT_EQ(painted(im, GREEN).count, 100 * 301);
    gdImageDestroy(im);
}

TEST(Frame, GridLiesOverBandsAndBarButNotTheMargin)
{
    std::string out = capture([] {
        gdImagePtr im = new_gauge_image();
        // GAUGE_WIDTH is one past the last column, so this relies on fill_rect's clipping. Both
        // fills come before finish_gauge, so the grid has to end up on top of them.
        fill_rect(im, 50, 0, GAUGE_WIDTH, 349, gauge_palette.red);
        fill_rect(im, 75, 0, 125, 300, gauge_palette.black);
        finish_gauge(im);
    });
    decoded_gif g = decode_gif_response(out);
    ASSERT_TRUE(g.im);
    for (int y : {60, 120, 180, 240, 300}) {
        for (int x = 50; x < 150; ++x)
            ASSERT_EQ(g.at(x, y), DARK_GREY) << x << "," << y;
        for (int x = 0; x < 50; ++x)
            ASSERT_EQ(g.at(x, y), GREY) << x << "," << y;
    }
    EXPECT_EQ(g.at(100, 0), BLACK) << "no grid line at the top of the plot";
    // One row below the last grid line and left of the bar, so the band shows again.
    EXPECT_EQ(g.at(60, 301), RED);
}

TEST(Frame, LabelsStandAboveTheirLevels)
{
    auto labels_of = [](int first, int step) {
        return capture([=] {
            gdImagePtr im = new_gauge_image();
            draw_scale_labels(im, first, step);
            finish_gauge(im);
        });
    };
    decoded_gif g = decode_gif_response(labels_of(0, 20));
    const char *texts[] = {"0", "20", "40", "60", "80", "100"};
    // Each label stands 60 rows above the one before. The sixth would start at 295 - 300 = -5 and
    // is expected at row 0 instead, where it is not cut off.
    const int tops[] = {295, 235, 175, 115, 55, 0};
    for (int k = 0; k < 6; ++k)
        EXPECT_TRUE(has_text(g, 0, tops[k], texts[k]));

    decoded_gif negative = decode_gif_response(labels_of(-5, -3));
    EXPECT_TRUE(has_text(negative, 0, 295, "-5"));
    // The sixth label is first + 5 * step: -5 - 15 = -20.
    EXPECT_TRUE(has_text(negative, 0, 0, "-20"));

    // Out-of-range scales wrap rather than overflow.
    decoded_gif wrapped = decode_gif_response(labels_of(INT_MAX, INT_MAX));
    EXPECT_TRUE(has_text(wrapped, 0, 295, "2147483647", 50));
    // INT_MAX + INT_MAX is 4294967294, which is -2 modulo 2^32.
    EXPECT_TRUE(has_text(wrapped, 0, 235, "-2", 50));
}

TEST(Frame, NoDataImage)
{
    std::string out = capture(no_data_image);
    ASSERT_EQ(out.substr(GIF_HEADERS.size(), 6), "GIF89a");
    decoded_gif g = decode_gif_response(out);
    ASSERT_TRUE(g.im);
    EXPECT_TRUE(has_text(g, 0, 0, "Data not available"));
    for (int y = 301; y < 350; ++y)
        ASSERT_EQ(g.at(75, y), BLACK) << y;
    // Rows 60 and 300 carry grid lines in a finished gauge.
    EXPECT_EQ(g.at(100, 60), GREY) << "no grid lines";
    EXPECT_EQ(g.at(100, 300), GREY);
}

TEST(Frame, ImageThatCannotBeCreatedGetsAServerError)
{
    fail_image_creation = true;
    std::string gauge = capture([] { draw_runtime_gauge("5", "1"); });
    std::string no_data = capture(no_data_image);
    // Cleared before the checks, so that no later image is refused.
    fail_image_creation = false;
    const char *expected =
        "Status: 500 Internal Server Error\nContent-type: text/plain\n\ngauge: cannot create image\n";
    EXPECT_EQ(gauge, expected);
    EXPECT_EQ(no_data, expected);
}

TEST(Scale, EveryReadingGivesADrawableScale)
{
    // Fractions are cut toward zero, and the result stays within -1 to 350, one row beyond the
    // image on either side. The limits have to apply before the conversion, as a double outside
    // int's range has no defined int value.
    const struct {
        double row;
        int pixel;
    } rows[] = {{-12.0, -1}, {-0.7, 0}, {90.48, 90}, {302.4, 302}, {350.9, 350},
                {1e300, 350}, {-1e300, -1}, {INFINITY, 350}, {-INFINITY, -1}, {NAN, 350}};
    for (auto r : rows)
        EXPECT_EQ(pixel_row(r.row), r.pixel) << r.row;

    // A fifth of the minutes, rounded: 23 / 5 = 4.6 gives 5, 20.5 / 5 = 4.1 gives 4. The step is
    // at least 1, and at most INT_MAX / 5 so that five steps still fit an int.
    const struct {
        double minutes;
        int step;
    } steps[] = {{23, 5}, {20.5, 4}, {1, 1}, {0, 1}, {-7, 1}, {NAN, 1}, {-INFINITY, 1},
                 {2147483646.0 * 5, INT_MAX / 5}, {INFINITY, INT_MAX / 5}, {1e300, INT_MAX / 5}};
    for (auto s : steps) {
        EXPECT_EQ(runtime_step(s.minutes), s.step) << s.minutes;
    }

    // Tops are multiples of ten, at least 10, so the scale never has zero height. 2147483640 is
    // the largest multiple of ten an int can hold.
    const struct {
        double volts;
        int top;
    } tops[] = {{13.7, 20}, {36.3, 40}, {0, 10}, {-0.5, 10}, {-10, 10}, {-1e300, 10}, {NAN, 10},
                {2147483639.0, 2147483640}, {2147483640.0, 2147483640}, {INFINITY, 2147483640}};
    for (auto t : tops)
        EXPECT_EQ(battery_scale_top(t.volts), t.top) << t.volts;
}

}  // namespace
