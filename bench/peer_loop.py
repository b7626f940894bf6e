"""peer_loop.py TARGET_DIR FILE...: what a user of Pillow (or Pillow-SIMD,
whichever PIL is on PYTHONPATH) writes for the job: every FILE made gray
and saved as TARGET_DIR/BASENAME.jpg at quality 95."""
import os
import sys

from PIL import Image


def main(dst, paths):
    for path in paths:
        stem = os.path.splitext(os.path.basename(path))[0]
        Image.open(path).convert('L').save(os.path.join(dst, stem + '.jpg'), quality=95)


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2:])
