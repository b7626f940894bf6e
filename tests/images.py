"""Small real images for the job's tests, made with numpy and cv2."""
import os
import struct
import zlib

import cv2
import numpy as np


def pattern(h, w, channels=3, dtype=np.uint8, seed=0):
    rng = np.random.RandomState(seed)
    top = np.iinfo(dtype).max
    shape = (h, w) if channels == 1 else (h, w, channels)
    return rng.randint(0, top, size=shape).astype(dtype)


def png_gray_alpha(h, w, seed=0):
    """A gray-with-alpha PNG (colour type 4), which cv2 cannot write."""
    pixels = pattern(h, w, 2, seed=seed)
    raw = b''.join(b'\x00' + pixels[row].tobytes() for row in range(h))

    def chunk(kind, data):
        body = kind + data
        return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xffffffff)

    header = struct.pack('>IIBBBBB', w, h, 8, 4, 0, 0, 0)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', zlib.compress(raw))
            + chunk(b'IEND', b''))


def png_chunk(kind, data):
    body = kind + data
    return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xffffffff)


def png_bomb(w=32768, h=32767):
    """A PNG of a few MB that decodes to w x h RGB of zeros (3.2 GB by
    default, just under OpenCV's default bound of 2**30 pixels). Its
    compressed rows are one flushed block of zeros repeated, so it is made
    in a second, not by deflating gigabytes."""
    row = w * 3 + 1  # the filter byte, then the pixels
    block_rows = max(1, (1 << 20) // row)
    block = b'\x00' * (row * block_rows)
    deflate = zlib.compressobj(9)
    head = deflate.compress(block) + deflate.flush(zlib.Z_FULL_FLUSH)
    again = deflate.compress(block) + deflate.flush(zlib.Z_FULL_FLUSH)
    assert head.endswith(again) and len(head) == len(again) + 2  # the zlib header
    blocks, rest = divmod(h, block_rows)
    adler = 1
    for _ in range(blocks):
        adler = zlib.adler32(block, adler)
    tail = b'\x00' * (row * rest)
    adler = zlib.adler32(tail, adler) & 0xffffffff
    data = head[:2] + again * blocks + deflate.compress(tail) + deflate.flush()
    # The stream's own checksum counted the first block only once more.
    data = data[:-4] + struct.pack('>I', adler)
    header = struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0)
    return (b'\x89PNG\r\n\x1a\n' + png_chunk(b'IHDR', header) + png_chunk(b'IDAT', data)
            + png_chunk(b'IEND', b''))


def encoded(ext, image, params=()):
    ok, buf = cv2.imencode(ext, image, list(params))
    assert ok
    return buf.tobytes()


def write(path, data):
    with open(path, 'wb') as f:
        f.write(data)


# name -> (bytes, (height, width)) of every image of the mixed folder
def mixed_images():
    color = pattern(12, 16, 3, seed=1)
    return {
        'color.png': (encoded('.png', color), (12, 16)),
        'alpha.png': (encoded('.png', pattern(10, 14, 4, seed=2)), (10, 14)),
        'gray.png': (encoded('.png', pattern(9, 11, 1, seed=3)), (9, 11)),
        'deep.png': (encoded('.png', pattern(8, 13, 3, np.uint16, seed=4)), (8, 13)),
        'photo.jpg': (encoded('.jpg', color), (12, 16)),
        'picture.bmp': (encoded('.bmp', pattern(7, 9, 3, seed=5)), (7, 9)),
        'scan.tiff': (encoded('.tiff', pattern(6, 10, 3, seed=6)), (6, 10)),
        'gray_alpha.png': (png_gray_alpha(5, 8, seed=7), (5, 8)),
        'a.tar.gz': (encoded('.png', pattern(4, 4, 3, seed=8)), (4, 4)),
        'README': (encoded('.png', pattern(5, 5, 3, seed=9)), (5, 5)),
        '.hidden.png': (encoded('.png', pattern(6, 6, 3, seed=10)), (6, 6)),
        'with space.png': (encoded('.png', pattern(7, 7, 3, seed=11)), (7, 7)),
        '100% {}.png': (encoded('.png', pattern(8, 8, 3, seed=12)), (8, 8)),
        'caf\xc3\xa9.png': (encoded('.png', pattern(9, 9, 3, seed=13)), (9, 9)),
    }


def make_mixed_folder(folder):
    """The mixed folder; returns {output name: (height, width)}."""
    os.makedirs(folder)
    expected = {}
    for name, (data, size) in mixed_images().items():
        write(os.path.join(folder, name), data)
        expected[os.path.splitext(name)[0] + '.jpg'] = size
    os.mkdir(os.path.join(folder, 'subfolder.png'))
    os.mkfifo(os.path.join(folder, 'pipe.png'))
    os.symlink('color.png', os.path.join(folder, 'link.png'))
    expected['link.jpg'] = expected['color.jpg']
    os.symlink('nowhere.png', os.path.join(folder, 'dangling.png'))
    return expected
