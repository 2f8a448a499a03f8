// Helpers for tests that look at gauge images: decoding a response, and
// checking rows, runs and text the way a person reads the picture.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <gd.h>

// Palette indices of every gauge image.
enum gauge_color { BLACK = 0, GREEN = 1, WHITE = 2, GREY = 3, DARK_GREY = 4, RED = 5 };

constexpr std::string_view GIF_HEADERS = "Content-type: image/gif\nPragma: no-cache\n\n";

struct decoded_gif {
    gdImagePtr im = nullptr;
    decoded_gif() = default;
    explicit decoded_gif(gdImagePtr image) : im(image) {}
    decoded_gif(const decoded_gif &) = delete;
    decoded_gif &operator=(const decoded_gif &) = delete;
    decoded_gif(decoded_gif &&other) noexcept : im(other.im) { other.im = nullptr; }
    ~decoded_gif();
    int at(int x, int y) const { return gdImagePalettePixel(im, x, y); }
};

// Decodes the GIF that follows the image header block; im stays null when the
// response is not a GIF response.
decoded_gif decode_gif_response(std::string_view response);

// Checks that rows from..to of column x hold color (a grid row may show the grid
// instead) and that the rows just outside the range do not.
::testing::AssertionResult has_run(const decoded_gif &g, int x, int color, int from, int to);

// Checks that no pixel of column x within rows from..to holds color.
::testing::AssertionResult lacks(const decoded_gif &g, int x, int color, int from, int to);

// Checks that text drawn in the large font at (x, y) is there, pixel for pixel,
// with an empty cell after it where the canvas has room; pixels from column
// right_limit on are not compared.
::testing::AssertionResult has_text(const decoded_gif &g, int x, int y, std::string_view text,
                                    int right_limit = 150);
