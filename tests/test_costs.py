"""What the plan reads of a picture to cost it (cost.py), on small real
files made by cv2: the pixels of PNG, JPEG and BMP headers, a JPEG's SOF
after large APP segments within a bounded number of reads, and the fall
back to the file's size for what its header does not say."""
import os
import struct

import cv2
import numpy as np
import pytest

from pallorix_command import cost
from images import encoded, pattern, png_gray_alpha


def app_segment(marker, length):
    """A JPEG APP segment of `length` bytes of body."""
    return struct.pack('>BBH', 0xff, marker, length + 2) + b'\0' * length


def with_segments(jpeg, segments):
    # After SOI, as cameras put EXIF and ICC profiles.
    return jpeg[:2] + b''.join(segments) + jpeg[2:]


def jpeg(image, *params):
    ok, buf = cv2.imencode('.jpg', image, list(params))
    assert ok
    return buf.tobytes()


PHOTO = pattern(48, 64)
EXIF = app_segment(0xe1, 65000)
# Twenty segments of 60 KB: the SOF lies 1.2 MB into the file.
HUGE_APPS = [app_segment(0xe2, 60000)] * 20


CASES = [
    ('colour PNG', lambda: encoded('.png', PHOTO), cost.Header('png', 64 * 48, 3)),
    ('gray PNG', lambda: encoded('.png', pattern(48, 64, 1)), cost.Header('png', 64 * 48, 1)),
    ('16-bit PNG with alpha', lambda: encoded('.png', pattern(5, 7, 4, np.uint16)),
     cost.Header('png', 35, 8)),
    ('gray and alpha PNG', lambda: png_gray_alpha(6, 9), cost.Header('png', 54, 4)),
    ('baseline JPEG', lambda: jpeg(PHOTO), cost.Header('jpeg', 64 * 48, 3)),
    ('gray JPEG', lambda: jpeg(pattern(30, 20, 1)), cost.Header('jpeg', 600, 1)),
    ('progressive JPEG', lambda: jpeg(PHOTO, cv2.IMWRITE_JPEG_PROGRESSIVE, 1),
     cost.Header('jpeg', 64 * 48, 3, True)),
    ('JPEG with a 65 KB EXIF segment before its SOF',
     lambda: with_segments(jpeg(PHOTO), [EXIF]), cost.Header('jpeg', 64 * 48, 3)),
    ('JPEG with fill bytes before its markers',
     lambda: with_segments(jpeg(PHOTO), [b'\xff\xff', EXIF]), cost.Header('jpeg', 64 * 48, 3)),
    ('BMP', lambda: encoded('.bmp', PHOTO), cost.Header('bmp', 64 * 48, 0)),
    # Costed by their size: a header it does not read, one that is cut
    # short or damaged, a SOF out of reach.
    ('TIFF', lambda: encoded('.tiff', PHOTO), None),
    ('PNG cut inside its IHDR', lambda: encoded('.png', PHOTO)[:20], None),
    ('PNG of an unknown colour type',
     lambda: encoded('.png', PHOTO)[:25] + b'\x05' + encoded('.png', PHOTO)[26:], None),
    ('JPEG cut inside its EXIF segment',
     lambda: with_segments(jpeg(PHOTO), [EXIF])[:40000], None),
    ('JPEG whose SOF is 1.2 MB in', lambda: with_segments(jpeg(PHOTO), HUGE_APPS), None),
    ('JPEG with a damaged marker', lambda: jpeg(PHOTO)[:2] + b'\x00\x00' + jpeg(PHOTO)[4:],
     None),
    ('text', lambda: b'not a picture\n' * 10, None),
]


def read_header(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        return cost.header(fd, os.read(fd, cost.HEAD_BYTES))
    finally:
        os.close(fd)


@pytest.mark.parametrize('label, make, expected', CASES, ids=[c[0] for c in CASES])
def test_the_header_says_the_pixels(tmpdir, monkeypatch, label, make, expected):
    path = str(tmpdir.join('picture'))
    data = make()
    with open(path, 'wb') as f:
        f.write(data)
    if expected is not None:
        # A real picture, of the pixels its header says.
        image = cv2.imdecode(np.frombuffer(data, np.uint8), -1)
        assert image.shape[0] * image.shape[1] == expected.pixels
    reads = []
    real_read = os.read
    monkeypatch.setattr(cost.os, 'read', lambda fd, n: reads.append(n) or real_read(fd, n))
    assert read_header(path) == expected
    # A few small reads, however far the markers lead.
    assert len(reads) <= 1 + cost.JPEG_READS and max(reads) <= cost.HEAD_BYTES
    size, work = cost.picture(path)
    assert size == len(data)
    if expected is None:
        assert work == int(cost.size_rate(data[:cost.HEAD_BYTES]) * size)
    else:
        assert work == expected.work(size)


def test_work_grows_with_pixels_not_bytes(tmpdir):
    """A blank page of many pixels is small on disk and costs more than a
    photo of more bytes; a progressive JPEG more than a baseline one."""
    blank = tmpdir.join('blank.png')
    blank.write(encoded('.png', np.full((1500, 1500, 3), 255, np.uint8)), 'wb')
    photo = tmpdir.join('photo.png')
    photo.write(encoded('.png', pattern(200, 300)), 'wb')
    (blank_size, blank_work), (photo_size, photo_work) = [cost.picture(str(p)) for p in (blank, photo)]
    assert blank_size < photo_size and blank_work > 10 * photo_work
    baseline, progressive = [jpeg(PHOTO, cv2.IMWRITE_JPEG_PROGRESSIVE, k) for k in (0, 1)]
    assert cost.Header('jpeg', 3072, 3, True).work(len(progressive)) > \
        cost.Header('jpeg', 3072, 3).work(len(baseline))


def test_what_cannot_be_read_weighs_nothing(tmpdir):
    # A name gone since the listing, a FIFO put in its place (not opened
    # for good: nothing writes to it), a folder.
    fifo = str(tmpdir.join('fifo'))
    os.mkfifo(fifo)
    for path in [str(tmpdir.join('gone.png')), fifo, str(tmpdir)]:
        assert cost.picture(path) == (0, 0)


def test_any_cut_or_damage_of_a_header_costs_something_and_raises_nothing(tmpdir):
    import random
    rng = random.Random(7)
    path = str(tmpdir.join('picture'))
    for whole in [encoded('.png', PHOTO), with_segments(jpeg(PHOTO), [EXIF[:300]] * 3),
                  encoded('.bmp', PHOTO)]:
        for _ in range(300):
            data = bytearray(whole[:rng.randint(0, 1200)])
            for _ in range(rng.randint(0, 3)):
                if data:
                    data[rng.randrange(len(data))] = rng.randrange(256)
            with open(path, 'wb') as f:
                f.write(data)
            size, work = cost.picture(path)
            assert size == len(data) and 0 <= work < 1e15
