"""make_jpegs.py DIR COUNT WIDTH HEIGHT [SEED]: fills DIR with COUNT color
JPEG files (quality 95) of WIDTH x HEIGHT pixels, the same bytes on every
run, with the photo-like content of make_images.py.
"""
import os
import sys

import cv2
import numpy as np

from make_images import image


def main(argv):
    folder, count, width, height = argv[1], int(argv[2]), int(argv[3]), int(argv[4])
    seed = int(argv[5]) if len(argv) > 5 else 1
    if not os.path.isdir(folder):
        os.makedirs(folder)
    rng = np.random.RandomState(seed)
    digits = len(str(count - 1)) if count > 0 else 1
    for k in range(count):
        ok, data = cv2.imencode('.jpg', image(rng, width, height, 3),
                                [cv2.IMWRITE_JPEG_QUALITY, 95])
        assert ok
        data.tofile(os.path.join(folder, 'c3_%dx%d_%0*d.jpg' % (width, height, digits, k)))


if __name__ == '__main__':
    main(sys.argv)
