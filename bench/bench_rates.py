"""What one picture costs the job, by format: the script's own steps
(np.fromfile, cv2.imdecode keeping the channels, cvtColor to gray, imencode
to JPEG, tofile) on one thread, as a unit runs them, in nanoseconds a pixel
and a byte of source. The plan's rates (command/pallorix_command/plan.py,
PIXEL_COST) are these figures.

    bench_rates.py [--rounds N]

Each set is a few pictures of bench/make_images.py's photo-like content (or
a blank page), made in a scratch folder; each is converted --rounds times
and the best time is kept. Figures only.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

os.environ['OPENCV_FOR_THREADS_NUM'] = '1'
os.environ['OPENBLAS_NUM_THREADS'] = '1'

import cv2  # noqa: E402
import numpy as np  # noqa: E402

from make_images import image  # noqa: E402

# (label, extension, width, height, content, encoder parameters)
SETS = [
    ('PNG photo', '.png', 320, 240, 'photo', []),
    ('PNG photo', '.png', 1920, 1080, 'photo', []),
    ('PNG gray photo', '.png', 1920, 1080, 'gray', []),
    ('PNG blank page', '.png', 2000, 2000, 'blank', []),
    ('PNG blank page', '.png', 6000, 6000, 'blank', []),
    ('PNG blank page', '.png', 12000, 12000, 'blank', []),
    ('JPEG photo q95', '.jpg', 640, 480, 'photo', [cv2.IMWRITE_JPEG_QUALITY, 95]),
    ('JPEG photo q95', '.jpg', 3000, 2000, 'photo', [cv2.IMWRITE_JPEG_QUALITY, 95]),
    ('JPEG photo q80', '.jpg', 1024, 768, 'photo', [cv2.IMWRITE_JPEG_QUALITY, 80]),
    ('JPEG gray photo q95', '.jpg', 1024, 768, 'gray', [cv2.IMWRITE_JPEG_QUALITY, 95]),
    ('JPEG progressive', '.jpg', 1024, 768, 'photo',
     [cv2.IMWRITE_JPEG_QUALITY, 92, cv2.IMWRITE_JPEG_PROGRESSIVE, 1]),
    ('BMP photo', '.bmp', 1920, 1080, 'photo', []),
    ('TIFF photo', '.tif', 1920, 1080, 'photo', []),
    ('WebP photo', '.webp', 1024, 768, 'photo', []),
    ('PNM photo', '.ppm', 1920, 1080, 'photo', []),
]
COUNT = 3


def picture(rng, width, height, content):
    if content == 'blank':
        return np.full((height, width, 3), 255, np.uint8)
    if content == 'gray':
        gray = image(rng, width, height, 1)
        return gray.reshape(gray.shape[:2])
    return image(rng, width, height, 3)


def convert(src, dst):
    im = cv2.imdecode(np.fromfile(src, dtype=np.uint8), -1)
    if len(im.shape) > 2:
        im = cv2.cvtColor(im, cv2.COLOR_BGR2GRAY)
    cv2.imencode('.jpg', im)[1].tofile(dst)


def best_seconds(path, out, rounds):
    best = None
    for _ in range(rounds):
        start = time.time()
        convert(path, out)
        seconds = time.time() - start
        best = seconds if best is None else min(best, seconds)
    return best


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--rounds', type=int, default=5)
    args = parser.parse_args(argv[1:])
    scratch = tempfile.mkdtemp(prefix='bench-rates-')
    print('One picture on one thread, best of %d; cv2 %s; load average %.1f'
          % (args.rounds, cv2.__version__, os.getloadavg()[0]))
    print('')
    print('| set | pixels | bytes | ms a picture | ns a pixel | ns a byte |')
    print('|---|---|---|---|---|---|')
    try:
        rng = np.random.RandomState(3)
        for label, ext, width, height, content, params in SETS:
            times, sizes = [], []
            # The largest pictures take seconds: one of them, looked at twice.
            count, repeat = (1, 2) if width * height > 50e6 else (COUNT, args.rounds)
            for k in range(count):
                path = os.path.join(scratch, 'p%d%s' % (k, ext))
                ok, data = cv2.imencode(ext, picture(rng, width, height, content), params)
                assert ok
                data.tofile(path)
                sizes.append(os.path.getsize(path))
                times.append(best_seconds(path, os.path.join(scratch, 'out.jpg'), repeat))
            seconds = sorted(times)[len(times) // 2]
            size = sorted(sizes)[len(sizes) // 2]
            pixels = width * height
            print('| %s %dx%d | %d | %d | %.3f | %.2f | %.1f |' % (
                label, width, height, pixels, size, seconds * 1e3, seconds * 1e9 / pixels,
                seconds * 1e9 / size))
            sys.stdout.flush()
    finally:
        shutil.rmtree(scratch)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
