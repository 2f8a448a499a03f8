// A query string through the whole request path: parse, dispatch, draw and
// encode, with the response captured in memory. Every input must end in one of
// the three responses; a GIF must decode as a gauge of the right size and
// palette, with nothing after the image.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gd.h>

#include "dispatch.h"
#include "fuzz_input.h"
#include "gauge_frame.h"

namespace {

constexpr char invalid_response[] = "Content-type: text/plain\n\nInvalid request!\n";
constexpr char broken_response[] = "Broken string\n";
constexpr char gif_headers[] = "Content-type: image/gif\nPragma: no-cache\n\n";

struct rgb {
    int r, g, b;
};
constexpr rgb gauge_colors[6] = {{0, 0, 0},       {0, 255, 0}, {255, 255, 255},
                                 {200, 200, 200}, {50, 50, 50}, {255, 0, 0}};

void check_gauge_gif(const char *gif, size_t size)
{
    check(size > 6 && memcmp(gif, "GIF89a", 6) == 0, "image is not a GIF89a stream");
    // The trailer ends the stream: nothing may follow the image.
    check(gif[size - 1] == ';', "bytes after the GIF trailer, or no trailer");
    gdImagePtr im = gdImageCreateFromGifPtr(static_cast<int>(size), const_cast<char *>(gif));
    check(im != nullptr, "GIF does not decode");
    check(gdImageSX(im) == 150 && gdImageSY(im) == 350, "image is not 150 x 350");
    // The decoder drops trailing colours no pixel uses from its count, so the
    // table is read from the stream itself: a global table of at least six.
    const auto *screen = reinterpret_cast<const unsigned char *>(gif) + 6;
    check(size > 13 + 3 * 6 && (screen[4] & 0x80) && (screen[4] & 7) >= 2, "no global table of six colours");
    const auto *table = screen + 7;
    for (int i = 0; i < 6; ++i)
        check(table[3 * i] == gauge_colors[i].r && table[3 * i + 1] == gauge_colors[i].g &&
                  table[3 * i + 2] == gauge_colors[i].b,
              "palette entry differs");
    check(!gdImageTrueColor(im), "image is not a palette image");
    check(gdImageGetTransparent(im) == 3, "transparent index is not 3");
    gdImageDestroy(im);
}

void check_response(const char *out, size_t size, int status)
{
    std::string response(out, size);
    if (response == broken_response) {
        check(status == 1, "\"Broken string\" with an exit status other than 1");
        return;
    }
    check(status == 0, "exit status other than 0 for a complete response");
    if (response == invalid_response)
        return;
    const size_t header_len = sizeof gif_headers - 1;
    check(response.compare(0, header_len, gif_headers) == 0, "response is none of the three");
    check_gauge_gif(out + header_len, size - header_len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *query = copy_as_c_string(data, size);

    char *out = nullptr;
    size_t out_size = 0;
    FILE *stream = open_memstream(&out, &out_size);
    check(stream != nullptr, "open_memstream failed");
    set_response_stream(stream);
    int status = serve_request(query);
    set_response_stream(nullptr);
    free(query);
    check(fclose(stream) == 0, "response stream failed");

    check_response(out, out_size, status);
    free(out);
    return 0;
}
