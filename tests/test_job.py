"""The conversion job end to end: importing pallorix in a fresh interpreter,
and the same statements run by the interpreter as a plain script."""
import hashlib
import json
import os
import shutil
import subprocess
import sys

import cv2
import numpy as np
import pytest

import images
from conftest import run_python

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, 'fixtures', 'run_job.py')

ENCODER_FAILS = ('import cv2\n'
                 'real = cv2.imencode\n'
                 'cv2.imencode = lambda ext, image: (False, real(ext, image)[1][:0])\n')

UNICODE_ARGV = "import sys\nsys.argv[1:] = [a.decode('utf-8') for a in sys.argv[1:]]\n"
# Unicode paths need a file system encoding that can show them.
ENVIRONMENTS = {'encoder_fails_unicode': {'LC_ALL': 'C.UTF-8'}}

# The progress line of big.png arms a timer, a process of its own, that
# interrupts the job as Ctrl-C would while that picture decodes.
INTERRUPT_DURING_DECODE = '''
import os, subprocess, sys
class Trigger(object):
    def __init__(self, stream):
        self.stream = stream
        self.softspace = 0
    def write(self, text):
        self.stream.write(text)
        if 'big.png' in text:
            subprocess.Popen(['sh', '-c', 'sleep 0.25; kill -INT %d' % os.getpid()])
sys.stdout = Trigger(sys.stdout)
'''


def big_picture(cache={}):
    """A PNG that takes well over half a second to decode."""
    if not cache:
        x = np.arange(5000, dtype=np.uint32)
        y = x[:, None]
        smooth = np.dstack([(x * 7 + y) % 256, (x ^ y) % 256, (x * y) % 256]).astype(np.uint8)
        noise = np.random.RandomState(0).randint(0, 8, (250, 250, 3)).astype(np.uint8)
        cache['png'] = images.encoded('.png', smooth + np.tile(noise, (20, 20, 1)))
    return cache['png']


def run(mode, args, prelude=None, tmp=None, environment=None):
    """One job run; returns (stdout, report)."""
    report_path = os.path.join(str(tmp), 'report-%s.json' % mode)
    env = dict(os.environ, JOB_MODE=mode, JOB_REPORT=report_path, **(environment or {}))
    if prelude:
        env['JOB_PRELUDE'] = prelude
    proc = subprocess.Popen([sys.executable, RUNNER] + list(args), env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    assert proc.returncode == 0, err
    with open(report_path) as f:
        return out, json.load(f)


def files_of(folder):
    """{name: md5} of the regular files of a folder, or None when absent."""
    if not os.path.isdir(folder):
        return None
    result = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, 'rb') as f:
                result[name] = hashlib.md5(f.read()).hexdigest()
    return result


def progress_lines(folder, stop_after=None):
    names = os.listdir(folder)
    lines = []
    for k, name in enumerate(names):
        if os.path.isfile(os.path.join(folder, name)):
            lines.append('%d/%d %s' % (k + 1, len(names), name))
            if name == stop_after:
                break
    return lines


# ---- scenarios: each makes its folders under `work` and gives the args ----

def mixed(work):
    images.make_mixed_folder(os.path.join(work, 'src'))
    return [os.path.join(work, 'src'), os.path.join(work, 'dst')]


def empty(work):
    os.mkdir(os.path.join(work, 'src'))
    return [os.path.join(work, 'src'), os.path.join(work, 'dst')]


def deep_target(work):
    images.make_mixed_folder(os.path.join(work, 'src'))
    return [os.path.join(work, 'src'), os.path.join(work, 'a', 'b', 'c')]


def same_folder(work):
    images.make_mixed_folder(os.path.join(work, 'src'))
    return [os.path.join(work, 'src'), os.path.join(work, 'src')]


def one_file(work, name, data):
    os.mkdir(os.path.join(work, 'src'))
    images.write(os.path.join(work, 'src', name), data)
    return [os.path.join(work, 'src'), os.path.join(work, 'dst')]


def not_an_image(work):
    images.make_mixed_folder(os.path.join(work, 'src'))
    images.write(os.path.join(work, 'src', 'notes.txt'), b'not an image\n')
    return [os.path.join(work, 'src'), os.path.join(work, 'dst')]


def target_is_a_file(work):
    images.make_mixed_folder(os.path.join(work, 'src'))
    images.write(os.path.join(work, 'dst'), b'')
    return [os.path.join(work, 'src'), os.path.join(work, 'dst')]


def unicode_target(work):
    # Unicode from here on: the target folder's name is not ASCII.
    args = one_file(work, 'photo.png', PNG)
    return [args[0], os.path.join(work, 'dst', 'caf\xc3\xa9')]


PNG = images.encoded('.png', images.pattern(32, 32, 3))
JPEG = images.encoded('.jpg', images.pattern(32, 32, 3))

SCENARIOS = {
    'mixed': (mixed, None),
    'empty': (empty, None),
    'deep_target': (deep_target, None),
    'same_folder': (same_folder, None),
    'no_args': (lambda work: [], None),
    'one_arg': (lambda work: [work], None),
    'missing_source': (lambda work: [os.path.join(work, 'nosuch'), os.path.join(work, 'dst')], None),
    'target_is_a_file': (target_is_a_file, None),
    'not_an_image': (not_an_image, None),
    # numpy's own import wants sys.stdout: take it away after that.
    'stdout_deleted': (mixed, 'import sys, cv2, numpy\ndel sys.stdout\n'),
    'cv2_missing': (mixed, "import sys\nsys.modules['cv2'] = None\n"),
    'encoder_fails': (mixed, ENCODER_FAILS),
    # A unicode target path with a character that ASCII cannot show.
    'encoder_fails_unicode': (unicode_target, UNICODE_ARGV + ENCODER_FAILS),
    'interrupted_decode': (lambda work: one_file(work, 'big.png', big_picture()),
                           INTERRUPT_DURING_DECODE),
    'empty_file': (lambda work: one_file(work, 'empty.png', b''), None),
    'truncated_png': (lambda work: one_file(work, 'cut.png', PNG[:len(PNG) // 2]), None),
    'truncated_jpeg': (lambda work: one_file(work, 'cut.jpg', JPEG[:len(JPEG) // 2]), None),
}


# Scenarios whose pixels the library does not decide.
UNSTEADY = {'truncated_jpeg'}


def names_only(folders):
    return dict((k, v and sorted(v)) for k, v in folders.items())


def run_scenario(tmpdir, scenario, mode):
    """Runs a scenario from scratch in the same folders for either mode."""
    make, prelude = SCENARIOS[scenario]
    work = str(tmpdir.join('work'))
    if os.path.exists(work):
        shutil.rmtree(work)
    os.mkdir(work)
    args = make(work)
    out, report = run(mode, args, prelude, tmpdir, ENVIRONMENTS.get(scenario))
    folders = {}
    for sub in ('src', 'dst', 'a/b/c', 'dst/caf\xc3\xa9'):
        folders[sub] = files_of(os.path.join(work, sub))
    return args, out, report, folders


@pytest.mark.parametrize('scenario', sorted(SCENARIOS))
def test_module_behaves_like_the_script(tmpdir, scenario):
    module = run_scenario(tmpdir, scenario, 'module')
    script = run_scenario(tmpdir, scenario, 'script')
    _, m_out, m_report, m_files = module
    _, s_out, s_report, s_files = script
    assert m_out == s_out
    m_vars, s_vars = m_report['vars'], s_report['vars']
    # bound by the module alone, and only once the job has succeeded
    assert m_vars.pop('__test__', None) == (['dict', '{}'] if m_report['error'] is None else None)
    if scenario in UNSTEADY:
        # The decoder leaves the part after the cut unwritten: the pixels
        # differ from run to run, in the script alike. Compare the rest.
        m_files, s_files = names_only(m_files), names_only(s_files)
        for variables in (m_vars, s_vars):
            for name in ('im_inp', 'im_gray'):
                if name in variables:
                    variables[name] = variables[name][:3]
    assert m_files == s_files
    assert m_vars == s_vars
    m_error, s_error = m_report['error'], s_report['error']
    if s_error is None:
        assert m_error is None
    else:
        assert m_error is not None
        for key in ('type', 'message', 'line'):
            assert m_error[key] == s_error[key]
        assert (m_error['function'], m_error['file']) == ('init pallorix', 'pallorix.py')


def test_mixed_folder(tmpdir):
    src, dst = str(tmpdir.join('src')), str(tmpdir.join('dst'))
    expected = images.make_mixed_folder(src)
    out, report = run('module', [src, dst], tmp=tmpdir)
    assert report['error'] is None
    assert sorted(os.listdir(dst)) == sorted(expected)
    for name, size in expected.items():
        image = cv2.imread(os.path.join(dst, name), cv2.IMREAD_UNCHANGED)
        assert image.ndim == 2 and image.shape == size, name
    assert out.splitlines() == progress_lines(src)
    names = os.listdir(src)
    variables = report['vars']
    assert variables['num'] == ['int', repr(len(names))]
    assert variables['i'] == ['int', repr(len(names) - 1)]
    last = names[-1]
    assert variables['name'] == ['str', repr(last)]
    assert variables['basename'] == ['str', repr(os.path.splitext(last)[0])]
    assert variables['ext'] == ['str', repr(os.path.splitext(last)[1])]
    assert variables['from_path'] == ['str', repr(os.path.join(src, last))]
    assert variables['to_path'] == ['str', repr(os.path.join(dst, os.path.splitext(last)[0] + '.jpg'))]
    assert variables['im_inp'][0] == variables['im_gray'][0] == 'ndarray'
    assert variables['__test__'] == ['dict', '{}']


def test_empty_folder_prints_nothing_and_binds_no_loop_variable(tmpdir):
    src = str(tmpdir.mkdir('src'))
    out, report = run('module', [src, str(tmpdir.join('dst'))], tmp=tmpdir)
    assert (out, report['error']) == ('', None)
    assert report['vars']['num'] == ['int', '0']
    assert not set(report['vars']) & {'i', 'name', 'basename', 'ext', 'im_inp'}
    assert os.listdir(str(tmpdir.join('dst'))) == []


def test_target_equal_to_source_visits_only_the_first_listing(tmpdir):
    src = str(tmpdir.join('src'))
    images.make_mixed_folder(src)
    before = os.listdir(src)
    out, report = run('module', [src, src], tmp=tmpdir)
    assert report['error'] is None
    assert out.splitlines() == [line for line in progress_lines_for(src, before)]
    assert 'color.jpg' in os.listdir(src)


def progress_lines_for(folder, names):
    return ['%d/%d %s' % (k + 1, len(names), name) for k, name in enumerate(names)
            if os.path.isfile(os.path.join(folder, name))]


FAILURES = [
    ('no_args', 'IndexError', 'list index out of range', (6,)),
    ('one_arg', 'IndexError', 'list index out of range', (7,)),
    ('missing_source', 'OSError', "[Errno 2] No such file or directory: '{work}/nosuch'", (12,)),
    ('target_is_a_file', 'IOError', None, (29, 31)),
    ('not_an_image', 'AttributeError', "'NoneType' object has no attribute 'shape'", (27,)),
    ('stdout_deleted', 'RuntimeError', 'lost sys.stdout', (24,)),
    ('cv2_missing', 'ImportError', 'No module named cv2', (3,)),
    ('encoder_fails', 'RuntimeError', "JPEG encoding failed for '{to_path}'", (29, 31)),
    ('interrupted_decode', 'KeyboardInterrupt', '', (25,)),
    ('encoder_fails_unicode', 'RuntimeError', u"JPEG encoding failed for '{to_path}'", (29, 31)),
]


@pytest.mark.parametrize('scenario, kind, message, lines', FAILURES)
def test_failures(tmpdir, scenario, kind, message, lines):
    args, out, report, folders = run_scenario(tmpdir, scenario, 'module')
    error = report['error']
    assert (error['type'], error['function'], error['file']) == (kind, 'init pallorix', 'pallorix.py')
    assert error['line'] in lines
    work = str(tmpdir.join('work'))
    if message is not None:
        to_path = eval(report['vars'].get('to_path', ['', "''"])[1])
        assert error['message'] == message.format(work=work, to_path=to_path)
    if scenario == 'not_an_image':
        # Everything listed before the bad file was converted and stays.
        src = os.path.join(work, 'src')
        done = [os.path.splitext(l.split(' ', 1)[1])[0] + '.jpg'
                for l in progress_lines(src, stop_after='notes.txt')[:-1]]
        assert sorted(folders['dst']) == sorted(set(done))
        assert out.splitlines()[-1].endswith(' notes.txt')
    if scenario == 'interrupted_decode':
        # Stopped inside its statement: nothing bound or written after it.
        assert not set(report['vars']) & {'im_inp', 'im_gray', '__test__'}
        assert folders['dst'] == {}
    if scenario.startswith('encoder_fails'):
        assert not any(files for sub, files in folders.items() if sub != 'src')
        assert len(out.splitlines()) == 1


# During the job's own `import cv2`, a hook enters the job again through
# reload, with an argv of its own and, when asked, no builtin range, and
# catches what that entry raises. The outer job must then go on as the
# script's does. Prints what the inner entry gave, then the outer job's
# namespace.
NESTED_VARS = ['cv2', 'np', 'from_dir', 'to_dir', 'names', 'num', 'i', 'name', 'basename',
               'ext', 'from_path', 'to_path', 'im_inp', 'im_gray']
NESTED = r"""
import __builtin__, hashlib, sys, traceback
sys.path[:0] = %(path)r
real_import = __builtin__.__import__
fired = []


def hook(name, *args, **kwargs):
    module = real_import(name, *args, **kwargs)
    job = sys.modules.get('pallorix')
    importer = args[0] if args else kwargs.get('globals')
    if name == 'cv2' and not fired and job is not None and importer is vars(job):
        fired.append(name)
        argv, real_range = sys.argv, range
        sys.argv = %(inner_argv)r
        if %(hide_range)r:
            del __builtin__.range
        try:
            reload(job)
        except (IndexError, NameError) as e:
            entry = traceback.extract_tb(sys.exc_info()[2])[-1]
            print 'inner', type(e).__name__, e, 'at line', entry[1]
        else:
            print 'inner done'
        finally:
            sys.argv, __builtin__.range = argv, real_range
    return module


__builtin__.__import__ = hook
import pallorix
__builtin__.__import__ = real_import
print 'outer done; hook fired', len(fired)
for name in %(names)r:
    value = vars(pallorix).get(name)
    if type(value).__name__ == 'ndarray':
        value = (value.shape, hashlib.md5(value.tobytes()).hexdigest())
    print name, type(value).__name__, repr(value)[:200]
"""


def src_and_dst(work):
    return [os.path.join(work, 'src'), os.path.join(work, 'dst')]


@pytest.mark.parametrize('inner_argv, hide_range, inner_says', [
    # The inner entry's failure exit gives up the module that the outer
    # job still works in.
    (lambda work: ['x'], False, 'inner IndexError list index out of range at line 6'),
    # It fails with range missing: the script after its listing, the
    # module at start-up, which looks range up once.
    (lambda work: ['x'] + src_and_dst(work), True,
     "inner NameError name 'range' is not defined at line 16"),
    (lambda work: ['x', os.path.join(work, 'other'), os.path.join(work, 'other_dst')], False,
     'inner done'),
], ids=['inner_fails_at_argv', 'inner_fails_at_range', 'inner_completes'])
def test_nested_entry_leaves_the_running_job_whole(tmpdir, inner_argv, hide_range, inner_says):
    def run_nested(mode):
        work = str(tmpdir.join(mode))
        os.mkdir(work)
        for folder, channels in (('src', 3), ('other', 1)):
            os.mkdir(os.path.join(work, folder))
            images.write(os.path.join(work, folder, 'p.png'),
                         images.encoded('.png', images.pattern(6, 8, channels)))
        path = []
        if mode == 'script':
            # The same statements as a module of source named pallorix.
            path = [str(tmpdir.mkdir('script_path'))]
            shutil.copy(os.path.join(HERE, 'fixtures', 'job_script.py'),
                        os.path.join(path[0], 'pallorix.py'))
        code = NESTED % {'path': path, 'inner_argv': inner_argv(work), 'hide_range': hide_range,
                         'names': NESTED_VARS}
        rc, out, err = run_python(code, src_and_dst(work), cwd=work)
        assert rc == 0, (mode, rc, err)
        folders = [files_of(os.path.join(work, f)) for f in ('dst', 'other_dst')]
        return out.replace(work, 'WORK'), folders

    module_out, module_files = run_nested('module')
    script_out, script_files = run_nested('script')
    assert module_out == script_out
    assert module_files == script_files
    lines = module_out.splitlines()
    assert inner_says in lines
    assert lines[-len(NESTED_VARS) - 2:-len(NESTED_VARS)] == ['1/1 p.png', 'outer done; hook fired 1']
    assert sorted(module_files[0]) == ['p.jpg']
