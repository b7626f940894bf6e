"""make_images.py DIR COUNT WIDTH HEIGHT [SEED [CHANNELS [FORMAT]]]: fills
DIR with COUNT files of WIDTH x HEIGHT pixels, the same bytes on every run
with the same cv2; color (3 channels) unless CHANNELS says 1 (gray) or 4
(with alpha). FORMAT is png (the default) or jpg (quality 92, as cameras
write them).

The content is photo-like rather than noise: a coarse random field scaled
up smoothly, with a little grain, so that decoding and JPEG encoding do the
kind of work real pictures ask of them.
"""
import os
import sys

import cv2
import numpy as np


def image(rng, width, height, channels):
    coarse = rng.randint(0, 256, size=(max(2, height // 16), max(2, width // 16), channels))
    smooth = cv2.resize(coarse.astype(np.uint8), (width, height),
                        interpolation=cv2.INTER_CUBIC).astype(np.int16)
    grain = rng.randint(-6, 7, size=smooth.shape)
    return np.clip(smooth + grain, 0, 255).astype(np.uint8)


def main(argv):
    folder, count, width, height = argv[1], int(argv[2]), int(argv[3]), int(argv[4])
    seed = int(argv[5]) if len(argv) > 5 else 1
    channels = int(argv[6]) if len(argv) > 6 else 3
    ext = '.' + (argv[7] if len(argv) > 7 else 'png')
    params = [cv2.IMWRITE_JPEG_QUALITY, 92] if ext == '.jpg' else []
    if not os.path.isdir(folder):
        os.makedirs(folder)
    rng = np.random.RandomState(seed)
    digits = len(str(count - 1)) if count > 0 else 1
    for k in range(count):
        ok, data = cv2.imencode(ext, image(rng, width, height, channels), params)
        assert ok
        name = 'c%d_%dx%d_%0*d%s' % (channels, width, height, digits, k, ext)
        data.tofile(os.path.join(folder, name))


if __name__ == '__main__':
    main(sys.argv)
