"""What a picture costs the job, in nanoseconds of one core: from its
pixels where its header says them in a few bytes (PNG's IHDR, JPEG's SOF,
BMP's info header), else from its bytes at its format's rate.

The rates are the job's own steps (decode keeping the channels, gray,
encode, write) on one thread, as bench/bench_rates.py measures them on a
15-core AMD EPYC with the source build of cv2 (2026-12-26): a picture's
time fitted as pixels times a rate for the picture and one for each of its
samples, plus its bytes times a rate. The run corrects them by what its
units did cost (plan.Meter); these only have to be near.
"""
import os
import stat
import struct

# Bytes of a file read at once while its header is looked for.
HEAD_BYTES = 512
# A JPEG's SOF comes after its APP segments (EXIF, ICC profiles, previews),
# which can be large: the markers are followed by seeking over segments,
# for at most this many reads and this far into the file, else the file
# is costed by its size.
JPEG_READS = 16
JPEG_REACH = 1 << 20
# No picture the decoders take is larger than this (OpenCV's own limit
# is 2^30 pixels); a header that says more is not believed.
MAX_PIXELS = 1 << 32

# ns a pixel, ns a sample of a pixel, ns a byte of the file.
PNG = (5.7, 3.3, 2.3)
JPEG = (1.6, 0.8, 14.7)
# A progressive JPEG is decoded in several passes over its coefficients.
PROGRESSIVE = 1.8
BMP = (4.7, 0.0, 0.0)
RATES = {'png': PNG, 'jpeg': JPEG, 'bmp': BMP}
# ns a byte of the formats costed by their size, and of anything else.
TIFF_BYTE = 6.7
WEBP_BYTE = 14.2
PNM_BYTE = 1.7
BYTE = 6.0

PNG_SIGNATURE = b'\x89PNG\r\n\x1a\n'
# The samples of a pixel as the decoder gives them, by PNG colour type:
# gray, -, RGB, palette (made BGR), gray and alpha (made BGRA), -, RGBA.
PNG_SAMPLES = {0: 1, 2: 3, 3: 3, 4: 4, 6: 4}
# Start of frame markers (not DHT C4, JPG C8, DAC CC).
SOF = frozenset(range(0xc0, 0xd0)) - frozenset([0xc4, 0xc8, 0xcc])
SOF_PROGRESSIVE = frozenset([0xc2, 0xc6, 0xca, 0xce])
# Markers without a length: TEM and the restart markers.
STANDALONE = frozenset([0x01]) | frozenset(range(0xd0, 0xd8))


class Header(object):
    """What a picture's header says: its format, pixels, samples a pixel
    as the decoder gives them, and whether it is a progressive JPEG."""

    def __init__(self, kind, pixels, samples, progressive=False):
        self.kind, self.pixels, self.samples = kind, pixels, samples
        self.progressive = progressive

    def __eq__(self, other):
        return isinstance(other, Header) and vars(self) == vars(other)

    def __ne__(self, other):
        return not self == other

    def __repr__(self):
        return 'Header(%r, %r, %r, %r)' % (self.kind, self.pixels, self.samples,
                                           self.progressive)

    def work(self, size):
        pixel, sample, byte = RATES[self.kind]
        work = self.pixels * (pixel + sample * self.samples) + byte * size
        return int(work * PROGRESSIVE if self.progressive else work)


def png_header(head):
    # The signature, then IHDR: length, type, width, height, depth, colour.
    if len(head) < 26 or head[12:16] != b'IHDR':
        return None
    width, height, depth, colour = struct.unpack('>IIBB', head[16:26])
    samples = PNG_SAMPLES.get(colour)
    if samples is None or not 0 < width * height <= MAX_PIXELS:
        return None
    return Header('png', width * height, samples * (2 if depth == 16 else 1))


def jpeg_header(fd, head):
    """The header from a JPEG's SOF, found by its markers from the start;
    None where they are not what a JPEG holds or the SOF is not within
    reach."""
    data, base, at, reads = head, 0, 2, 1
    while True:
        # Two bytes of the marker and two of its length must be at hand.
        if at + 4 > base + len(data):
            if reads >= JPEG_READS or at >= JPEG_REACH:
                return None
            os.lseek(fd, at, os.SEEK_SET)
            data, base = os.read(fd, HEAD_BYTES), at
            reads += 1
            if len(data) < 4:
                return None
        local = at - base
        if data[local] != b'\xff':
            return None
        marker = ord(data[local + 1])
        if marker == 0xff:  # fill bytes before a marker
            at += 1
            continue
        if marker in STANDALONE:
            at += 2
            continue
        if marker in (0xd8, 0xd9, 0xda, 0x00):
            return None  # no frame before the scan or the end
        length = struct.unpack('>H', data[local + 2:local + 4])[0]
        if length < 2:
            return None
        if marker in SOF:
            if at + 10 > base + len(data):
                if reads >= JPEG_READS:
                    return None
                os.lseek(fd, at, os.SEEK_SET)
                data, base, local = os.read(fd, 16), at, 0
                if len(data) < 10:
                    return None
            height, width, components = struct.unpack('>HHB', data[local + 5:local + 10])
            if not width or not height or not components:
                return None
            return Header('jpeg', width * height, components, marker in SOF_PROGRESSIVE)
        at += 2 + length


def bmp_header(head):
    # The file header (14 bytes), then the info header: its size, width,
    # height (negative when stored top down), planes, bits a pixel.
    if len(head) < 30:
        return None
    header, width, height, _, bits = struct.unpack('<IiiHH', head[14:30])
    pixels = width * abs(height)
    if header < 40 or not 0 < pixels <= MAX_PIXELS or not bits:
        return None
    return Header('bmp', pixels, 0)


def header(fd, head):
    """The Header of the file open at fd, whose first bytes are head; None
    when it is not one whose pixels its header says."""
    if head.startswith(PNG_SIGNATURE):
        return png_header(head)
    if head.startswith(b'\xff\xd8'):
        return jpeg_header(fd, head)
    if head.startswith(b'BM'):
        return bmp_header(head)
    return None


def size_rate(head):
    """ns a byte of a file whose pixels are not read from its header."""
    if head[:4] in (b'II*\x00', b'MM\x00*'):
        return TIFF_BYTE
    if head[:4] == b'RIFF' and head[8:12] == b'WEBP':
        return WEBP_BYTE
    if len(head) > 2 and head[0] == b'P' and head[1] in b'123456' and head[2].isspace():
        return PNM_BYTE
    return BYTE


def by_size(size):
    return int(BYTE * size)


def picture(path):
    """(bytes, ns of work) of the file at path, the work without what
    every file costs. A file that cannot be read weighs nothing: its job
    will not find it, or fails on it at once."""
    try:
        # Not blocking: a name that became a FIFO since the listing.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    except OSError:
        return 0, 0
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            return 0, 0
        head = os.read(fd, HEAD_BYTES)
        found = header(fd, head)
        if found is None:
            return st.st_size, int(size_rate(head) * st.st_size)
        return st.st_size, found.work(st.st_size)
    except OSError:
        return 0, 0
    finally:
        os.close(fd)
