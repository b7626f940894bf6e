"""bare_loop.py SRC DST: the job's library calls alone, as lean as the
interpreter allows (locals, no progress lines, no path helpers): the floor
that the module and the plain script are measured against.

The decoded and the gray image stay alive until the next file replaces
them, as the job's globals do. Freeing the color image as soon as it is
converted looks leaner but makes the allocator hand the pages back and
fault them in again for every file (2.4 times the page faults on the
medium pictures), which is slower than the job and no floor."""
import os
import sys

import cv2
import numpy as np


def main(src, dst):
    if not os.path.exists(dst):
        os.makedirs(dst)
    fromfile, uint8 = np.fromfile, np.uint8
    imdecode, imencode, cvtColor, gray = cv2.imdecode, cv2.imencode, cv2.cvtColor, cv2.COLOR_BGR2GRAY
    for name in os.listdir(src):
        to_path = dst + '/' + name.rsplit('.', 1)[0] + '.jpg'
        im_inp = imdecode(fromfile(src + '/' + name, dtype=uint8), -1)
        if len(im_inp.shape) > 2:
            im_gray = cvtColor(im_inp, gray)
            imencode('.jpg', im_gray)[1].tofile(to_path)
        else:
            imencode('.jpg', im_inp)[1].tofile(to_path)


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2])
