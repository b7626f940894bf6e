"""Start-up of the module: importing it in a fresh interpreter."""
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
