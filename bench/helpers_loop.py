"""helpers_loop.py SRC DST: the bare loop plus the helpers that the job's
statements call besides the image library (os.path.splitext, join twice,
isfile, the progress line's format and print), from a lean loop over
locals. What the module and the plain script spend above this is the cost
of running the statements themselves: the globals, the attribute fetches,
the call dispatch."""
import os
import sys

import cv2
import numpy as np


def main(src, dst):
    if not os.path.exists(dst):
        os.makedirs(dst)
    splitext, join, isfile = os.path.splitext, os.path.join, os.path.isfile
    fromfile, uint8 = np.fromfile, np.uint8
    imdecode, imencode, cvtColor, gray = cv2.imdecode, cv2.imencode, cv2.cvtColor, cv2.COLOR_BGR2GRAY
    progress = '{}/{} {}'.format
    names = os.listdir(src)
    num = len(names)
    for i in range(num):
        name = names[i]
        basename, ext = splitext(name)
        from_path = join(src, name)
        to_path = join(dst, basename + '.jpg')
        if isfile(from_path):
            print progress(i + 1, num, name)
            im_inp = imdecode(fromfile(from_path, dtype=uint8), -1)
            if len(im_inp.shape) > 2:
                im_gray = cvtColor(im_inp, gray)
                imencode('.jpg', im_gray)[1].tofile(to_path)
            else:
                imencode('.jpg', im_inp)[1].tofile(to_path)


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2])
