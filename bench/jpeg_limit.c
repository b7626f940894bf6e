/* jpeg_limit TARGET_DIR FILE...: the job's work at the codecs' limit.
 *
 * Every FILE (JPEG or 8-bit PNG) becomes TARGET_DIR/BASENAME.jpg, gray, at quality 95, with nothing between the
 * codecs and the pixels: TurboJPEG decodes straight to BGR (libpng with its
 * BGR transform), one plain loop makes gray with cv2.COLOR_BGR2GRAY's
 * fixed-point weights and rounding, and TurboJPEG encodes with the accurate
 * DCT, which is what libjpeg's defaults (and so OpenCV's writer) use. The
 * buffers are kept from file to file. The bench builds it against Debian's
 * libturbojpeg and libpng and checks that it writes the job's bytes.
 */
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <turbojpeg.h>

struct buffer {
    unsigned char* data;
    size_t size;
};

static void fail(const char* what, const char* path) {
    fprintf(stderr, "jpeg_limit: %s: %s\n", path, what);
    exit(1);
}

static void reserve(struct buffer* b, size_t size) {
    if (b->size >= size) return;
    free(b->data);
    b->data = malloc(size);
    if (!b->data) fail("out of memory", "");
    b->size = size;
}

static size_t read_file(const char* path, struct buffer* b) {
    FILE* f = fopen(path, "rb");
    if (!f) fail("cannot open", path);
    struct stat st;
    if (fstat(fileno(f), &st) != 0) fail("cannot stat", path);
    reserve(b, (size_t)st.st_size + 1);
    size_t n = fread(b->data, 1, (size_t)st.st_size, f);
    fclose(f);
    if (n != (size_t)st.st_size) fail("short read", path);
    return n;
}

/* cv2's BGR2GRAY for 8 bits: weights 0.114, 0.587, 0.299 in 15 bits,
 * rounded half up (the 14-bit weights differ on 43,864 of the 2^24
 * colours). */
static void gray(const unsigned char* src, int channels, unsigned char* dst, size_t pixels) {
    for (size_t i = 0; i < pixels; i++, src += channels)
        dst[i] = (unsigned char)((src[0] * 3735 + src[1] * 19235 + src[2] * 9798 + (1 << 14)) >> 15);
}


/* An 8-bit PNG as cv2.imdecode(..., -1) gives it: BGR, BGRA or gray. */
static unsigned char* decode_png(const char* path, struct buffer* in, size_t size, struct buffer* px,
                                 int* width, int* height, int* channels) {
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, in->data, size)) fail(image.message, path);
    if (image.format & PNG_FORMAT_FLAG_LINEAR) fail("not 8 bits", path);
    int alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    if (image.format & PNG_FORMAT_FLAG_COLOR) {
        image.format = alpha ? PNG_FORMAT_BGRA : PNG_FORMAT_BGR;
        *channels = alpha ? 4 : 3;
    } else {
        if (alpha) fail("gray with alpha", path);
        image.format = PNG_FORMAT_GRAY;
        *channels = 1;
    }
    reserve(px, PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, NULL, px->data, 0, NULL)) fail(image.message, path);
    *width = (int)image.width;
    *height = (int)image.height;
    return px->data;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: jpeg_limit TARGET_DIR FILE...\n");
        return 2;
    }
    tjhandle decoder = tjInitDecompress(), encoder = tjInitCompress();
    if (!decoder || !encoder) fail("no TurboJPEG handle", "");
    struct buffer in = {0, 0}, px = {0, 0}, g = {0, 0};
    unsigned char* out = NULL;
    unsigned long out_size = 0;
    char target[4096];
    for (int k = 2; k < argc; k++) {
        const char* path = argv[k];
        size_t size = read_file(path, &in);
        int width, height, channels;
        unsigned char* pixels;
        if (size >= 2 && in.data[0] == 0xff && in.data[1] == 0xd8) {
            int sub, space;
            if (tjDecompressHeader3(decoder, in.data, size, &width, &height, &sub, &space) != 0)
                fail(tjGetErrorStr2(decoder), path);
            channels = space == TJCS_GRAY ? 1 : 3;
            reserve(&px, (size_t)width * height * channels);
            if (tjDecompress2(decoder, in.data, size, px.data, width, 0, height,
                              channels == 1 ? TJPF_GRAY : TJPF_BGR, TJFLAG_ACCURATEDCT) != 0)
                fail(tjGetErrorStr2(decoder), path);
            pixels = px.data;
        } else {
            pixels = decode_png(path, &in, size, &px, &width, &height, &channels);
        }
        if (channels > 1) {
            reserve(&g, (size_t)width * height);
            gray(pixels, channels, g.data, (size_t)width * height);
            pixels = g.data;
        }
        if (tjCompress2(encoder, pixels, width, 0, height, TJPF_GRAY, &out, &out_size, TJSAMP_GRAY, 95,
                        TJFLAG_ACCURATEDCT) != 0)
            fail(tjGetErrorStr2(encoder), path);
        const char* name = strrchr(path, '/') ? strrchr(path, '/') + 1 : path;
        const char* dot = strrchr(name, '.');
        int stem = dot && dot != name ? (int)(dot - name) : (int)strlen(name);
        snprintf(target, sizeof target, "%s/%.*s.jpg", argv[1], stem, name);
        FILE* f = fopen(target, "wb");
        if (!f || fwrite(out, 1, out_size, f) != out_size || fclose(f) != 0) fail("cannot write", target);
    }
    tjFree(out);
    tjDestroy(decoder);
    tjDestroy(encoder);
    free(in.data);
    free(px.data);
    free(g.data);
    return 0;
}
