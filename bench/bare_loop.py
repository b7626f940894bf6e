"""bare_loop.py SRC DST: the job's library calls alone, as lean as the
interpreter allows (locals, no progress lines, no path helpers): the floor
that the module and the plain script are measured against."""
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
        image = imdecode(fromfile(src + '/' + name, dtype=uint8), -1)
        if len(image.shape) > 2:
            image = cvtColor(image, gray)
        imencode('.jpg', image)[1].tofile(dst + '/' + name.rsplit('.', 1)[0] + '.jpg')


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2])
