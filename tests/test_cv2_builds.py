"""The cv2 in use against the wheel that the set-up keeps as the reference
(.env/cv2/wheel)."""
import os
import subprocess
import sys

import cv2
import numpy as np
import pytest

import images

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REFERENCE = os.path.join(ROOT, '.env', 'cv2', 'wheel')
PICTURES = os.path.join(ROOT, 'tests', 'fixtures', 'codec_pictures.py')
IN_USE = os.path.realpath(os.path.dirname(cv2.__file__))

needs_two_builds = pytest.mark.skipif(
    IN_USE == os.path.realpath(os.path.join(REFERENCE, 'cv2')),
    reason='cv2 in use is the reference wheel itself (make env CV2=wheel): no other build to compare')


def with_reference():
    """The environment of a child that imports the reference wheel."""
    if not os.path.isdir(os.path.join(REFERENCE, 'cv2')):
        pytest.fail('no reference wheel in %s: run make env' % REFERENCE)
    return dict(os.environ, PYTHONPATH=REFERENCE + os.pathsep + os.environ.get('PYTHONPATH', ''))


def run(argv, env=None):
    proc = subprocess.Popen(argv, env=env or os.environ, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    return proc.returncode, out, err


def job(src, dst, env=None):
    return run([sys.executable, '-c', 'import pallorix', src, dst], env)


def read(path):
    with open(path, 'rb') as f:
        return f.read()


@needs_two_builds
def test_every_picture_the_wheel_writes_converts_to_the_same_bytes(tmpdir):
    src = str(tmpdir.join('src'))
    status, out, err = run([sys.executable, PICTURES, src], with_reference())
    assert status == 0, err
    images.write(os.path.join(src, 'c2_uint8-png.png'), images.png_gray_alpha(9, 12))
    written = sorted(os.listdir(src))
    # every codec, sample type and channel count the wheel writes
    assert {os.path.splitext(n)[1] for n in written} >= {
        '.png', '.jpg', '.bmp', '.tiff', '.webp', '.ppm', '.pgm', '.pbm', '.ras', '.exr', '.hdr',
        '.pfm'}
    assert {n.split('_')[1].split('-')[0] for n in written if n[0] == 'c'} == {
        'uint8', 'uint16', 'float32'}
    results = {}
    for build, env in (('wheel', with_reference()), ('in use', None)):
        dst = str(tmpdir.join(build))
        status, out, err = job(src, dst, env)
        # A file that one decodes and the other does not stops its job.
        assert status == 0, '%s: %s\n%s' % (build, out.splitlines()[-1:], err)
        results[build] = dict((n, read(os.path.join(dst, n))) for n in os.listdir(dst))
    wheel, in_use = results['wheel'], results['in use']
    assert sorted(wheel) == sorted(in_use) == sorted(os.path.splitext(n)[0] + '.jpg' for n in written)
    differ = sorted(n for n in wheel if wheel[n] != in_use[n])
    # Pictures of float samples are made gray in float; the source build's
    # AVX2 code for it rounds differently in the last bit, and a pixel that
    # lies that close to a half rounds the other way on the way to 8 bits.
    assert all('float32' in n for n in differ), differ
    for name in differ:
        a, b = (cv2.imdecode(np.frombuffer(r[name], np.uint8), -1).astype(int) for r in (wheel, in_use))
        assert np.abs(a - b).max() <= 1, name


@needs_two_builds
def test_jpeg_2000_converts_where_the_wheel_stops_at_line_25(tmpdir):
    # The wheel has JPEG 2000 (Jasper) built in but switched off; the source
    # build decodes it with OpenJPEG.
    src, picture = str(tmpdir.join('src')), images.pattern(48, 64, 3)
    os.mkdir(src)
    images.write(os.path.join(src, 'scan.jp2'), images.encoded('.jp2', picture))
    status, out, err = job(src, str(tmpdir.join('in use')))
    assert (status, out) == (0, '1/1 scan.jp2\n'), err
    gray = cv2.imread(str(tmpdir.join('in use', 'scan.jpg')), cv2.IMREAD_UNCHANGED)
    assert gray.shape == (48, 64)
    status, out, err = job(src, str(tmpdir.join('wheel')), with_reference())
    assert (status, out) == (1, '1/1 scan.jp2\n')
    assert 'line 25' in err and 'Jasper' in err
