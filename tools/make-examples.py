"""Draws the bundled example folder (examples/input): a few small images of
the kinds a user brings. Run once; the results are committed."""
import os
import sys

import cv2
import numpy as np

out = sys.argv[1] if len(sys.argv) > 1 else 'examples/input'
if not os.path.isdir(out):
    os.makedirs(out)

h, w = 120, 160
y, x = np.mgrid[0:h, 0:w]

# A colour scene: sky gradient, a sun, a hill.
scene = np.zeros((h, w, 3), np.uint8)
scene[..., 0] = 255 - y * 255 // h          # blue falls towards the ground
scene[..., 1] = 120 + x * 100 // w
scene[..., 2] = 60 + y * 150 // h
cv2.circle(scene, (120, 35), 18, (40, 210, 255), -1)
hill = (y > 80 + 15 * np.sin(x / 20.0)).astype(np.uint8)
scene[hill == 1] = (40, 140, 60)
cv2.imwrite(os.path.join(out, 'landscape.png'), scene)

# The same scene as a JPEG photo.
cv2.imwrite(os.path.join(out, 'photo.jpg'), cv2.GaussianBlur(scene, (5, 5), 0),
            [cv2.IMWRITE_JPEG_QUALITY, 85])

# A logo with transparency (four channels).
logo = np.zeros((96, 96, 4), np.uint8)
cv2.rectangle(logo, (10, 10), (86, 86), (200, 80, 30, 255), -1)
cv2.putText(logo, 'px', (22, 64), cv2.FONT_HERSHEY_SIMPLEX, 1.4, (255, 255, 255, 255), 3)
cv2.imwrite(os.path.join(out, 'logo.png'), logo)

# An already gray scan.
scan = (128 + 100 * np.sin(x / 7.0) * np.cos(y / 9.0)).astype(np.uint8)
cv2.imwrite(os.path.join(out, 'scan.bmp'), scan)
