"""The cv2 in use against the wheel that the set-up keeps as the reference
(.env/cv2/wheel), and the line that names a build of cv2 for the command's
check that every machine has the same (python -m pallorix_command.cv2identity)."""
import ctypes
import os
import re
import shutil
import subprocess
import sys

import cv2
import numpy as np
import pytest

import images

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REFERENCE = os.path.join(ROOT, '.env', 'cv2', 'wheel')
PICTURES = os.path.join(ROOT, 'tests', 'fixtures', 'codec_pictures.py')
TURBOJPEG_PICTURES = os.path.join(ROOT, 'tests', 'fixtures', 'turbojpeg_pictures.py')
DIGESTS = os.path.join(ROOT, 'tests', 'fixtures', 'decode_digests.py')
IDENTITY = [os.path.join(ROOT, 'command', 'pallorix_command', 'cv2identity.py')]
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


def turbojpeg_pictures(folder):
    status, out, err = run([sys.executable, TURBOJPEG_PICTURES, folder])
    assert status == 0, err
    return sorted(out.split())


def digests(paths, env=None):
    status, out, err = run([sys.executable, DIGESTS] + paths, env)
    assert status == 0, err
    return dict((tuple(line.split()[:2]), line.split(' ', 2)[2]) for line in out.splitlines())


def turbojpeg_decode(path, gray, half=False):
    """Debian's TurboJPEG's own decode of a file to BGR or gray, the accurate
    DCT with fancy upsampling, as libjpeg's defaults decode it."""
    tj = ctypes.CDLL('libturbojpeg.so.0')
    tj.tjInitDecompress.restype = ctypes.c_void_p
    handle = ctypes.c_void_p(tj.tjInitDecompress())
    data = read(path)
    w, h, sub, space = (ctypes.c_int() for _ in range(4))
    assert tj.tjDecompressHeader3(handle, data, len(data), ctypes.byref(w), ctypes.byref(h),
                                  ctypes.byref(sub), ctypes.byref(space)) == 0
    if half:  # TurboJPEG's scale 1/2, as IMREAD_REDUCED_* asks of libjpeg
        w.value, h.value = (w.value + 1) // 2, (h.value + 1) // 2
    out = np.zeros((h.value, w.value) if gray else (h.value, w.value, 3), np.uint8)
    status = tj.tjDecompress2(handle, data, len(data), out.ctypes.data_as(ctypes.c_void_p), w.value,
                              0, h.value, 6 if gray else 1, 4096)
    tj.tjDestroy(handle)
    assert status == 0, path
    return out


@needs_two_builds
def test_jpeg_reader_gives_turbojpegs_own_pixels(tmpdir):
    # Every subsampling, gray and progressive, at sizes off the block and
    # off the reader's batch of rows: the source build reads the pixels
    # that Debian's library itself decodes, BGR for colour, Y for gray.
    folder = str(tmpdir)
    names = [n for n in turbojpeg_pictures(folder) if '_cmyk_' not in n]
    assert len(names) == 4 * 6 * 2
    for name in names:
        data = np.fromfile(os.path.join(folder, name), np.uint8)
        color = turbojpeg_decode(os.path.join(folder, name), gray=False)
        gray = turbojpeg_decode(os.path.join(folder, name), gray=True)
        unchanged = gray if '_gray_' in name else color
        half = turbojpeg_decode(os.path.join(folder, name), gray=False, half=True)
        for flag, want in ((cv2.IMREAD_UNCHANGED, unchanged), (cv2.IMREAD_COLOR, color),
                           (cv2.IMREAD_GRAYSCALE, gray), (cv2.IMREAD_REDUCED_COLOR_2, half)):
            got = cv2.imdecode(data, flag)
            assert got is not None and got.dtype == np.uint8, (name, flag)
            assert got.shape == want.shape and np.array_equal(got, want), (name, flag)


@needs_two_builds
def test_jpeg_and_png_decode_and_convert_as_the_wheel_does(tmpdir):
    src = str(tmpdir.join('src'))
    names = turbojpeg_pictures(src)
    status, out, err = run([sys.executable, PICTURES, src], with_reference())
    assert status == 0, err
    ok, photo = cv2.imencode('.jpg', cv2.resize(images.pattern(12, 16, 3), (1024, 768)))
    photo.tofile(os.path.join(src, 'photo.jpg'))
    paths = [os.path.join(src, n) for n in sorted(os.listdir(src)) if n.endswith(('.jpg', '.png'))]
    assert len(paths) > len(names) + 5
    wheel, in_use = digests(paths, with_reference()), digests(paths)
    assert sorted(wheel) == sorted(in_use)
    # libjpeg-turbo 2.1 (Debian's) upsamples 4:4:0 chroma smoothly, where the
    # wheel's 2.0 repeats rows. Everything else is the wheel's array exactly.
    differ = sorted(k for k in wheel if wheel[k] != in_use[k])
    assert [k for k in differ if '_440_' not in k[1]] == []
    assert ('-1', 'photo.jpg') in wheel and ('0', 'c3_uint8-png.png') in wheel
    # The job's own bytes: every JPEG and PNG but the 4:4:0 ones.
    for n in os.listdir(src):
        if '_440_' in n or not n.endswith(('.jpg', '.png')):
            os.remove(os.path.join(src, n))
    results = {}
    for build, env in (('wheel', with_reference()), ('in use', None)):
        dst = str(tmpdir.join(build))
        status, out, err = job(src, dst, env)
        assert status == 0, '%s: %s\n%s' % (build, out.splitlines()[-1:], err)
        results[build] = dict((n, read(os.path.join(dst, n))) for n in os.listdir(dst))
    assert len(results['wheel']) == len(os.listdir(src))
    assert results['wheel'] == results['in use']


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


# Calls of cv2.imdecode that are not a buffer and a flag: what each gives,
# or the type of what it raises, must be the wheel's (the words of the
# messages changed between the two OpenCV releases).
ODD_DECODES = r'''
import cv2, numpy as np
for args, kw in [((), {}), (('x', 1), {}), ((np.zeros(3, np.uint8),), {}),
                 ((np.zeros(3, np.uint8), 'a'), {}), ((np.zeros(3, np.uint8), 1.5), {}),
                 ((np.zeros(3, np.uint8), 1, 2), {}), ((), {'buf': np.zeros(3, np.uint8)}),
                 ((), {'buf': np.zeros(3, np.uint8), 'flags': 1, 'other': 2}),
                 ((np.zeros(10, np.uint8), 1), {}), ((np.zeros((0,), np.uint8), 1), {})]:
    try:
        print(repr(cv2.imdecode(*args, **kw)))
    except Exception as e:
        print(type(e).__name__)
'''


@needs_two_builds
def test_imdecode_answers_odd_calls_as_the_wheel_does():
    wheel = run([sys.executable, '-c', ODD_DECODES], with_reference())
    in_use = run([sys.executable, '-c', ODD_DECODES])
    assert wheel[0] == 0 and in_use[0] == 0, (wheel[2], in_use[2])
    lines = in_use[1].splitlines()
    assert len(lines) == 10 and 'None' in lines and 'TypeError' in lines
    assert in_use[1] == wheel[1]


def with_orientation(jpeg, orientation):
    """The JPEG with an Exif block whose only tag is the orientation."""
    tiff = (b'II*\x00\x08\x00\x00\x00\x01\x00\x12\x01\x03\x00\x01\x00\x00\x00'
            + bytes(bytearray([orientation, 0, 0, 0])) + b'\x00\x00\x00\x00')
    block = b'Exif\x00\x00' + tiff
    size = len(block) + 2
    return jpeg[:2] + b'\xff\xe1' + bytes(bytearray([size >> 8, size & 255])) + block + jpeg[2:]


def test_imdecode_turns_a_photo_by_its_exif_orientation():
    # Turning makes an image of other dimensions after the decode: the
    # array returned is that one, whole and writeable, with its own memory.
    plain = images.encoded('.jpg', images.pattern(24, 40, 3))
    upright = cv2.imdecode(np.frombuffer(plain, np.uint8), cv2.IMREAD_COLOR)
    cases = [(1, upright), (2, upright[:, ::-1]), (3, upright[::-1, ::-1]),
             (6, np.rot90(upright, -1)), (8, np.rot90(upright, 1))]
    for orientation, want in cases:
        data = np.frombuffer(with_orientation(plain, orientation), np.uint8)
        got = cv2.imdecode(data, cv2.IMREAD_COLOR)
        assert got.shape == want.shape and np.array_equal(got, want), orientation
        assert got.flags.owndata and got.flags.writeable and got.flags.c_contiguous, orientation
        assert got.base is None, orientation
        # the file's own order, when it is asked for unchanged
        assert np.array_equal(cv2.imdecode(data, cv2.IMREAD_UNCHANGED), upright), orientation


IDENTITY_LINE = re.compile(r'opencv (\d+\.\d+\.\d+) build=[0-9a-f]{12} libraries=[0-9a-f]{12}$')


def identity(env=None, *args):
    status, out, err = run([sys.executable] + IDENTITY + list(args), env)
    assert status == 0, err
    return out.splitlines()


def test_identity_is_one_steady_line_per_build():
    line = identity()
    assert len(line) == 1 and IDENTITY_LINE.match(line[0]), line
    assert IDENTITY_LINE.match(line[0]).group(1) == cv2.__version__
    assert identity() == line
    listed = identity(None, '--libraries')
    assert listed[0] == line[0]
    # The runtime and the package's own libraries stay out of the list.
    names = [entry.split()[0] for entry in listed[1:]]
    assert not [n for n in names if re.match(r'lib(c|m|stdc\+\+|gcc_s)[.-]', n)], names


@needs_two_builds
def test_identity_tells_the_builds_apart():
    assert identity(with_reference()) != identity()


def numpy_only(tmpdir):
    """A folder for PYTHONPATH with numpy and no cv2."""
    folder = tmpdir.mkdir('numpy_only')
    os.symlink(os.path.dirname(np.__file__), str(folder.join('numpy')))
    return str(folder)


def probe_package(tmpdir, name, lib_data, own_data):
    """A package named cv2 that loads one library from outside its folder
    and one from inside, as a build of cv2 does, and reports a build."""
    top = tmpdir.mkdir(name)
    package = top.mkdir('cv2')
    outside = top.join('libprobe.so')
    outside.write(lib_data, 'wb')
    package.join('libown.so').write(own_data, 'wb')
    package.join('__init__.py').write(
        'import ctypes, os\n'
        "ctypes.CDLL(%r)\n"
        "ctypes.CDLL(os.path.join(os.path.dirname(__file__), 'libown.so'))\n"
        "__version__ = '9.9.9'\n"
        'def getBuildInformation():\n'
        "    return 'probe build'\n" % str(outside))
    return str(top)


def test_identity_follows_the_contents_of_the_libraries_cv2_loads(tmpdir):
    # Any shared library will do as the probe; a byte added at its end
    # changes its contents and keeps it loadable.
    library = read(os.path.realpath(os.path.join(os.path.dirname(np.core.__file__),
                                                 '_multiarray_umath.so')))
    numpy_path = numpy_only(tmpdir)

    def of(name, lib_data, own_data):
        top = probe_package(tmpdir, name, lib_data, own_data)
        return identity(dict(os.environ, PYTHONPATH=top + os.pathsep + numpy_path))[0]

    first = of('a', library, library)
    assert first.startswith('opencv 9.9.9 build=')
    assert of('b', library, library) == first
    assert of('c', library, library + b'\0') == first  # inside the package: the version pins it
    assert of('d', library + b'\0', library) != first


def test_identity_names_a_missing_library(tmpdir):
    # A module that links a library which is gone, as a machine without
    # Debian's codec libraries has none of the source build's.
    work = tmpdir.mkdir('work')
    work.join('gone.cpp').write('extern "C" int pallorix_gone() { return 1; }\n')
    work.join('stub.cpp').write('extern "C" int pallorix_gone();\nint stub() { return pallorix_gone(); }\n')
    library = str(work.join('libpallorix_gone.so.1'))
    package = tmpdir.mkdir('top').mkdir('cv2')
    subprocess.check_call(['g++', '-shared', '-fPIC', '-Wl,-soname,libpallorix_gone.so.1',
                           '-o', library, str(work.join('gone.cpp'))])
    subprocess.check_call(['g++', '-shared', '-fPIC', '-o', str(package.join('cv2.so')),
                           str(work.join('stub.cpp')), '-Wl,--no-as-needed', library])
    os.remove(library)
    package.join('__init__.py').write('from .cv2 import *\n')
    package.join('runtime-libraries.txt').write('libpallorix_gone.so.1 libpallorix-gone1\n')
    env = dict(os.environ, PYTHONPATH=str(tmpdir.join('top')) + os.pathsep + numpy_only(tmpdir))
    status, out, err = run([sys.executable] + IDENTITY, env)
    assert (status, out) == (1, '')
    assert err == ('cv2 does not import: this machine has no libpallorix_gone.so.1 '
                   '(Debian package libpallorix-gone1), which this build of cv2 needs\n')
    shutil.rmtree(str(package))
    status, out, err = run([sys.executable] + IDENTITY, env)
    assert (status, err) == (1, 'cv2 does not import: No module named cv2\n')
