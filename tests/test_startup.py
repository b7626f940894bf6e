"""Start-up of the module: importing it in a fresh interpreter."""
import os
import warnings

import pytest

import _pallorix_module_test as units
import _pallorix_test as t
from conftest import run_python

# Import pallorix and print what is worth checking about the outcome.
REPORT = r'''
import sys, traceback, imp
# what another module of this kind would have registered before us
runtime = sys.modules.setdefault('native_runtime', imp.new_module('native_runtime'))
%s
try:
    %s
except BaseException as e:
    tb = traceback.extract_tb(sys.exc_info()[2])
    print 'FAILED', type(e).__name__, repr(str(e))
    for entry in tb:
        print 'RECORD', entry[0], entry[1], entry[2]
else:
    print 'OK'
print 'SWITCH', repr(sys.modules['native_runtime'].__dict__.get('cline_in_traceback', 'absent'))
'''

NO_RANGE = 'import __builtin__; del __builtin__.range'


def report(prelude, args=(), load='import pallorix'):
    rc, out, err = run_python(REPORT % (prelude, load), args)
    assert rc == 0, err
    return out.splitlines(), err


def records(lines):
    return [l.split(' ', 1)[1] for l in lines if l.startswith('RECORD')]


def test_missing_range_fails_at_line_16_and_creates_the_switch():
    lines, _ = report(NO_RANGE)
    assert lines[0] == "FAILED NameError \"name 'range' is not defined\""
    assert records(lines)[-1] == 'pallorix.py 16 init pallorix'
    assert lines[-1] == 'SWITCH False'


@pytest.mark.parametrize('value', ['True', '1', '"yes"'])
def test_true_switch_shows_the_source_line(value):
    lines, _ = report('runtime.cline_in_traceback = %s; %s'
                      % (value, NO_RANGE))
    record = records(lines)[-1]
    assert record.startswith('pallorix.py 16 init pallorix (module/pallorix.cpp:')
    assert record.endswith(')')
    assert int(record.rsplit(':', 1)[1][:-1]) > 0


def test_switch_whose_truth_test_raises_hides_the_source_line():
    lines, _ = report('''
class Bad(object):
    def __nonzero__(self): raise ZeroDivisionError('truth')
runtime.cline_in_traceback = Bad()
''' + NO_RANGE)
    assert lines[0] == "FAILED NameError \"name 'range' is not defined\""
    assert records(lines)[-1] == 'pallorix.py 16 init pallorix'


def test_successful_import_namespace(tmpdir):
    source, target = tmpdir.mkdir('src'), tmpdir.join('dst')
    rc, out, err = run_python('''
import pallorix, __builtin__, types
d = pallorix.__dict__
assert d['__test__'] == {} and type(d['__test__']) is dict
assert d['__builtins__'] is __builtin__
assert not [v for v in d.values() if callable(v) and not isinstance(v, (type, types.ModuleType))]
print sorted(k for k in d if k.startswith('__'))
''', [str(source), str(target)])
    assert rc == 0, err
    assert out.strip() == "['__builtins__', '__doc__', '__file__', '__name__', '__package__', '__test__']"


def test_host_version_check():
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter('always')
        assert units.check_host_version('2.7.18') == 0
        assert units.check_host_version('2.7+') == 0
        assert seen == []
        assert units.check_host_version('2.6.9') == 0
        # A host's whole version text: only its first three characters count.
        assert units.check_host_version('2.6.9 (default, Apr 20 2020, 12:00:00) [GCC 9.3.0]') == 0
    assert [w.category for w in seen] == [RuntimeWarning] * 2
    assert str(seen[0].message) == ("compiletime version 2.7 of module 'pallorix' does not "
                                    "match runtime version 2.6")
    # The module cuts the host's text to its buffer: the same 79 characters.
    assert len(str(seen[1].message)) == 79
    assert str(seen[1].message) == str(seen[0].message)
    # Stack level 1 names the caller of the C function: this test file.
    assert seen[0].filename.endswith('test_startup.py')


@pytest.mark.parametrize('short', ['2', ''])
def test_short_host_version_text_is_read_no_further(short):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter('always')
        # Checked back to back from one C frame: the first check leaves
        # "2.7" where the short text's buffer will lie.
        assert units.check_host_version('2.7.18', short) == 0
    assert [str(w.message) for w in seen] == [
        "compiletime version 2.7 of module 'pallorix' does not match runtime version " + short]


def test_host_version_check_as_error():
    with warnings.catch_warnings():
        warnings.simplefilter('error')
        status, pending = units.check_host_version('2.6.9')
    assert status < 0
    assert type(pending) is RuntimeWarning
    assert 'does not match runtime version 2.6' in str(pending)


def test_string_constants_are_made_once_in_table_order(support):
    consts = units.constants()
    assert len(consts) == 41
    assert consts[0] == '{}/{} {}' and consts[22] == '.jpg'
    names = [c for i, c in enumerate(consts) if i not in (0, 22)]
    assert all(intern(c) is c for c in names)
    assert consts[1] == 'COLOR_BGR2GRAY' and consts[-1] == 'uint8'
    assert all(type(c) is str for c in consts)


def test_frame_locals_offset_matches_the_frame_layout(support):
    offset, real = t.frame_layout()
    assert offset == real


# Loads the module twice in one interpreter with the source line shown, each
# time set up by one of the two scenes; prints each load's last record.
SIBLINGS = r'''
import imp, sys, traceback
import numpy, cv2
runtime = sys.modules.setdefault('native_runtime', imp.new_module('native_runtime'))
runtime.cline_in_traceback = True
path = imp.find_module('pallorix')[1]
real = dict(sys.modules)
for argv, blocked in %r:
    sys.argv = argv
    for name in blocked:
        sys.modules[name] = None
    try:
        imp.load_dynamic('pallorix', path)
    except Exception as e:
        entry = traceback.extract_tb(sys.exc_info()[2])[-1]
        print 'RECORD', type(e).__name__, entry[1], entry[2]
    else:
        print 'RECORD OK'
    sys.modules.update((name, real[name]) for name in blocked)
'''


def color_and_gray_sources(tmpdir):
    import images
    color, gray = str(tmpdir.mkdir('color')), str(tmpdir.mkdir('gray'))
    images.write(color + '/c.png', images.encoded('.png', images.pattern(4, 4, 3)))
    images.write(gray + '/g.png', images.encoded('.png', images.pattern(4, 4, 1)))
    blocked_target = str(tmpdir.join('target_is_a_file'))
    images.write(blocked_target, b'')
    return [(['x', color, blocked_target], ()), (['x', gray, blocked_target], ())]


@pytest.mark.parametrize('scenes, kind, lines', [
    (lambda tmp: [(['x'], ()), (['x', 'src'], ())], 'IndexError', [6, 7]),
    (lambda tmp: [(['x'], ('cv2',)), (['x'], ('numpy',))], 'ImportError', [3, 4]),
    (color_and_gray_sources, 'IOError', [29, 31]),
], ids=['argv', 'imports', 'writes'])
def test_sibling_lines_keep_records_of_their_own(tmpdir, scenes, kind, lines):
    rc, out, err = run_python(SIBLINGS % (scenes(tmpdir),))
    assert rc == 0, err
    records = [l.split(' ', 3)[1:] for l in out.splitlines() if l.startswith('RECORD')]
    assert [(r[0], int(r[1])) for r in records] == [(kind, line) for line in lines]
    prefix = 'init pallorix (module/pallorix.cpp:'
    assert all(r[2].startswith(prefix) for r in records), records
    source_lines = [r[2][len(prefix):-1] for r in records]
    assert source_lines[0] != source_lines[1]


# A registered module whose attributes cannot be set: the host's module
# creation hands it back, and binding __builtins__ fails before any
# constant exists.
REFUSING = '''
import types
class Refusing(types.ModuleType):
    def __setattr__(self, name, value):
        raise ValueError('refused ' + name)
sys.modules['pallorix'] = Refusing('pallorix')
'''


@pytest.mark.parametrize('switch', ['', 'runtime.cline_in_traceback = True'])
def test_failure_before_the_constants_exist(switch):
    # Loaded by path: an import would just take the registered module.
    lines, _ = report(REFUSING + switch,
                      load="imp.load_dynamic('pallorix', imp.find_module('pallorix')[1])")
    assert lines[0] == "FAILED ValueError 'refused __builtins__'"
    # The switch's name does not exist yet: it counts as absent. The record
    # stands above the frame of the refusing __setattr__.
    ours, raising = records(lines)[-2:]
    assert ours == 'pallorix.py 1 init pallorix'
    assert raising.endswith(' __setattr__')


# Start-up steps 2, 4 and 5 fail before the module exists, on a later entry
# too: there they must not meet the module or the objects of an earlier
# entry, nor of one that still runs. The host enters again after an entry
# that failed (one that succeeded is cached by the host, and a reload or a
# second import copies its namespace), or from inside a running job. The
# preloaded faults library makes the module's own call of the step fail; a
# version warning then counts as an error. `enter` imports the module, or
# reloads it while it is registered.
FAULTY_START_UP = r'''
import __builtin__, ctypes, sys, traceback, warnings
faults = ctypes.CDLL(%(faults)r)


def enter(step=0):
    faults.fail_start_up_step(step)
    try:
        with warnings.catch_warnings():
            warnings.filterwarnings('error', 'compiletime version')
            if 'pallorix' in sys.modules:
                reload(sys.modules['pallorix'])
            else:
                import pallorix
    except BaseException as e:
        print 'FAILED', type(e).__name__, repr(str(e))
        print 'RECORDS', [entry[2] for entry in traceback.extract_tb(sys.exc_info()[2])]
    else:
        print 'OK'
    finally:
        faults.fail_start_up_step(0)


step, mode = %(step)d, %(mode)r
if mode == 'first':
    enter(step)
elif mode == 'again':
    # Fails at line 6, after its module and namespace were made.
    argv, sys.argv = sys.argv, ['x']
    enter()
    sys.argv = argv
    enter(step)
    enter()
else:
    # During the job's own import of cv2, once.
    real_import = __builtin__.__import__

    def hook(name, *args, **kwargs):
        module = real_import(name, *args, **kwargs)
        job = sys.modules.get('pallorix')
        importer = args[0] if args else kwargs.get('globals')
        if name == 'cv2' and job is not None and importer is vars(job):
            __builtin__.__import__ = real_import
            enter(step)
        return module

    __builtin__.__import__ = hook
    enter()
'''

VERSION_WARNING = ("RuntimeWarning \"compiletime version 2.7 of module 'pallorix' does not "
                   "match runtime version 2.6\"")


@pytest.mark.parametrize('step, failure', [
    (2, VERSION_WARNING),
    (4, "MemoryError ''"),
    (5, "MemoryError ''"),
])
@pytest.mark.parametrize('mode, expected', [
    # FAILURE stands for the step's failure, without a record.
    ('first', ['FAILURE']),
    # After an entry that failed once its module existed; the next one works.
    ('again', ["FAILED IndexError 'list index out of range'",
               "RECORDS ['enter', 'init pallorix']", 'FAILURE', '1/1 p.png', 'OK']),
    # The entry that runs goes on.
    ('nested', ['FAILURE', '1/1 p.png', 'OK']),
])
def test_early_start_up_failure_meets_no_earlier_entry(tmpdir, step, failure, mode, expected):
    import images
    source, target = str(tmpdir.mkdir('src')), str(tmpdir.join('dst'))
    images.write(source + '/p.png', images.encoded('.png', images.pattern(4, 4, 3)))
    faults = os.path.join(os.path.dirname(t.__file__), 'pallorix_faults.so')
    preload = (os.environ.get('LD_PRELOAD', '') + ' ' + faults).strip()
    rc, out, err = run_python(FAULTY_START_UP % {'faults': faults, 'step': step, 'mode': mode},
                              [source, target], env={'LD_PRELOAD': preload})
    assert rc == 0, err
    # No record, as the failing entry had no module of its own yet, and no
    # ImportError in place of the step's exception.
    failed = ['FAILED ' + failure, "RECORDS ['enter']"]
    lines = sum([failed if line == 'FAILURE' else [line] for line in expected], [])
    assert out.splitlines() == lines
    assert os.path.exists(target) == (mode != 'first')
    if mode != 'first':
        assert os.listdir(target) == ['p.jpg']
