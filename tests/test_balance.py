"""Reference balance of the whole job. A failed initialisation is not
registered, so loading the extension again in the same process runs
start-up and the job again; failing it many times over at each failure
line must leave every object the job touches with the count it had, no
garbage-collected object behind, and resident memory flat.

Start-up makes its constants anew each time and keeps them for the process
by design (the builtins, the runtime module and the namespace it holds
again, the interned names, range, 1 and -1): those are not watched."""
import json
import os

import pytest

from conftest import run_python
import images

WARM_UP = 5
ROUNDS = 30

# Runs in a fresh interpreter: %(prelude)s sets the scene, then the module
# is loaded WARM_UP times, counted, loaded ROUNDS times more, counted again.
DRIVER = r'''
import gc, imp, json, os, sys, traceback
report = sys.__stdout__
path = imp.find_module('pallorix')[1]
sys.argv = %(argv)r
%(prelude)s

def attempt():
    """Loads the module once; returns (exception type, script line)."""
    try:
        imp.load_dynamic('pallorix', path)
    except Exception as e:
        line = traceback.extract_tb(sys.exc_info()[2])[-1][1]
        outcome = (type(e).__name__, line)
    else:
        outcome = ('no failure', None)
    sys.exc_clear()
    return outcome

def watched():
    """What the job touches, by name (modules absent in a scene are left out)."""
    found = {}
    modules = dict((name, sys.modules.get(name)) for name in ('os', 'sys', 'cv2', 'numpy'))
    for name, module in modules.items():
        if module is not None:
            found[name] = module
    os_ = modules['os']
    found['os.path'] = os_.path
    for name in ('join', 'splitext', 'isfile', 'exists'):
        found['os.path.' + name] = getattr(os_.path, name)
    for name in ('listdir', 'makedirs'):
        found['os.' + name] = getattr(os_, name)
    if modules['numpy'] is not None:
        found['numpy.fromfile'] = modules['numpy'].fromfile
        found['numpy.uint8'] = modules['numpy'].uint8
    if modules['cv2'] is not None:
        for name in ('imdecode', 'cvtColor', 'imencode'):
            found['cv2.' + name] = getattr(modules['cv2'], name)
    found['__import__'] = __import__
    found['sys.argv'] = sys.argv
    for k, item in enumerate(sys.argv):
        found['sys.argv[%%d]' %% k] = item
    if hasattr(sys, 'stdout'):
        found['sys.stdout'] = sys.stdout
    found['module pallorix'] = sys.modules['pallorix']
    found['None'] = None
    return found

def counts(objects):
    gc.collect()
    return dict((name, sys.getrefcount(o)) for name, o in objects.items())

def tracked():
    gc.collect()
    return len(gc.get_objects())

def resident_kib():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * os.sysconf('SC_PAGE_SIZE') // 1024

outcomes = set(attempt() for _ in xrange(%(warm_up)d))
objects = watched()
before = counts(objects)
tracked_before, rss_before = tracked(), resident_kib()
outcomes.update(attempt() for _ in xrange(%(rounds)d))
tracked_after, rss_after = tracked(), resident_kib()
after = counts(objects)
del objects
json.dump({'outcomes': sorted(outcomes), 'before': before, 'after': after,
           'tracked': [tracked_before, tracked_after], 'rss': [rss_before, rss_after]}, report)
report.write('\n')
'''


def run_rounds(argv, prelude='', rounds=ROUNDS, env=None):
    code = DRIVER % {'argv': ['-c'] + argv, 'prelude': prelude, 'warm_up': WARM_UP,
                     'rounds': rounds}
    rc, out, err = run_python(code, env=env)
    assert rc == 0, err
    # The last line: the job's progress lines come before it.
    return json.loads(out.splitlines()[-1])


@pytest.fixture(scope='module')
def scene(tmpdir_factory):
    """Folders for each failure: one color image, one gray, a file that is no
    image, and a regular file where the target folder should be."""
    top = tmpdir_factory.mktemp('balance')
    folders = {}
    for name, data in [('color', images.encoded('.png', images.pattern(24, 32, 3))),
                       ('gray', images.encoded('.png', images.pattern(24, 32, 1))),
                       ('text', b'not an image\n')]:
        folder = top.mkdir(name)
        images.write(str(folder.join('entry')), data)
        folders[name] = str(folder)
    blocker = top.join('blocker')
    blocker.write('a file, not a folder')
    folders['blocker'] = str(blocker)
    folders['out'] = str(top.join('out'))
    folders['missing'] = str(top.join('missing'))
    return folders


# (id, prelude, argv as folder names of the scene, exception, script line)
SCENES = [
    ('startup-no-range', 'import __builtin__; del __builtin__.range', ['color', 'out'],
     'NameError', 16),
    ('no-cv2', "sys.modules['cv2'] = None", ['color', 'out'], 'ImportError', 3),
    ('no-arguments', '', [], 'IndexError', 6),
    ('missing-source', '', ['missing', 'out'], 'OSError', 12),
    # numpy's own import wants sys.stdout: take it away after that.
    ('no-stdout', 'import cv2, numpy; del sys.stdout', ['color', 'out'], 'RuntimeError', 24),
    ('not-an-image', '', ['text', 'out'], 'AttributeError', 27),
    ('color-target-is-a-file', '', ['color', 'blocker'], 'IOError', 29),
    ('gray-target-is-a-file', '', ['gray', 'blocker'], 'IOError', 31),
]


@pytest.mark.parametrize('prelude, folders, exc_type, line', [s[1:] for s in SCENES],
                         ids=[s[0] for s in SCENES])
def test_repeated_failure_leaves_every_count_as_it_was(scene, prelude, folders, exc_type, line):
    result = run_rounds([scene[f] for f in folders], prelude)
    # Every round failed the same way, at the line of the scene.
    assert result['outcomes'] == [[exc_type, line]]
    before, after = result['before'], result['after']
    moved = dict((name, (before[name], after[name])) for name in before
                 if before[name] != after[name])
    assert moved == {}
    # Nothing the collector tracks (tuples, lists, dictionaries, frames,
    # tracebacks, exceptions) is left behind by a round.
    tracked_before, tracked_after = result['tracked']
    assert tracked_after == tracked_before


def test_resident_memory_stays_flat_with_a_large_image(scene, tmpdir):
    """Each round decodes, converts and encodes a 2000x2000 picture, then
    fails to write it; a round that kept any of its arrays would add
    megabytes."""
    source = tmpdir.mkdir('large')
    big = images.pattern(2000, 2000, 3)
    images.write(str(source.join('big.png')), images.encoded('.png', big))
    env = None
    if 'ASAN_OPTIONS' in os.environ:
        # AddressSanitizer holds what is freed in a quarantine of 256 MiB, so
        # resident memory would grow by what the rounds free, not by what
        # they keep.
        env = {'ASAN_OPTIONS': os.environ['ASAN_OPTIONS'] + ':quarantine_size_mb=0'}
    result = run_rounds([str(source), scene['blocker']], env=env)
    assert result['outcomes'] == [['IOError', 29]]
    rss_before, rss_after = result['rss']
    # One kept array of the round is 4 to 12 MiB; allow the allocator a
    # few MiB of drift over all rounds.
    assert rss_after - rss_before < 4 * 1024, result['rss']
    assert result['tracked'][1] == result['tracked'][0]
