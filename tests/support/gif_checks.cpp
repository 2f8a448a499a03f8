/*
 * Decodes the GIF that follows a response's headers and compares its pixels, by palette index,
 * with what a test expects. decode_gif_response yields a decoded_gif that destroys its image at
 * the end of its life. The checks stop at the first pixel that differs and name it in the failure
 * message. has_run and has_text take the image size from im, so a test must rule out a failed
 * decode before calling them.
 */
#include <gtest/gtest.h>

#include "gif_checks.h"

#include <algorithm>

#include <gdfontl.h>

decoded_gif::~decoded_gif()
{
    if (im)
        gdImageDestroy(im);
}

decoded_gif decode_gif_response(std::string_view response)
{
    // A response shorter than the headers gives a shorter substr and so a mismatch, not an
    // exception.
    if (response.substr(0, GIF_HEADERS.size()) != GIF_HEADERS)
        return {};
    std::string_view gif = response.substr(GIF_HEADERS.size());
    return decoded_gif(gdImageCreateFromGifPtr(static_cast<int>(gif.size()),
                                               const_cast<char *>(gif.data())));
}

static bool is_grid_row(int y)
{
    return y % 60 == 0 && y >= 60 && y <= 300;
}

::testing::AssertionResult has_run(const decoded_gif &g, int x, int color, int from, int to)
{
    // A grid line may cross the run: from 50 to 130, rows 60 and 120 may be DARK_GREY instead of
    // color.
    for (int y = from; y <= to; ++y) {
        int c = g.at(x, y);
        if (c != color && !(is_grid_row(y) && c == DARK_GREY))
            return ::testing::AssertionFailure()
                   << "column " << x << " row " << y << " holds " << c << ", not " << color;
    }
    // The run must be exactly this long, so the rows just outside it are checked too, except
    // beyond the image's edge.
    if (from > 0 && g.at(x, from - 1) == color)
        return ::testing::AssertionFailure() << "run starts before row " << from << " in column " << x;
    if (to < gdImageSY(g.im) - 1 && g.at(x, to + 1) == color)
        return ::testing::AssertionFailure() << "run goes on past row " << to << " in column " << x;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult lacks(const decoded_gif &g, int x, int color, int from, int to)
{
    for (int y = from; y <= to; ++y)
        if (g.at(x, y) == color)
            return ::testing::AssertionFailure()
                   << "column " << x << " row " << y << " holds " << color;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult has_text(const decoded_gif &g, int x, int y, std::string_view text,
                                    int right_limit)
{
    // The expected text is drawn by gd itself at the same place on a blank image of equal size, so
    // both share coordinates.
    gdImagePtr ref = gdImageCreate(gdImageSX(g.im), gdImageSY(g.im));
    gdImageColorAllocate(ref, 255, 255, 255);  // index 0: the blank
    int ink = gdImageColorAllocate(ref, 0, 0, 0);
    std::string s(text);
    gdImageString(ref, gdFontGetLarge(), x, y,
                  reinterpret_cast<unsigned char *>(s.data()), ink);
    // One 8-pixel cell past the text is compared as well, so an extra character fails: "100" at x
    // 10 covers columns 10 to 41, unless right_limit or the image ends sooner.
    int right = std::min({gdImageSX(g.im), right_limit, x + 8 * static_cast<int>(text.size() + 1)});
    int bottom = std::min(gdImageSY(g.im), y + 16);
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    for (int py = std::max(y, 0); py < bottom && result; ++py)
        for (int px = std::max(x, 0); px < right && result; ++px) {
            // Compared both ways: missing ink and stray black both fail, while other colours count
            // as background.
            bool want = gdImagePalettePixel(ref, px, py) == ink;
            bool have = g.at(px, py) == BLACK;
            if (want != have)
                result = ::testing::AssertionFailure()
                         << "text \"" << text << "\" at (" << x << ", " << y << ") differs at ("
                         << px << ", " << py << ")";
        }
    gdImageDestroy(ref);
    return result;
}
