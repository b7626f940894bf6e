"""Global names, builtins, attribute fetches and imports."""
import sys
import types

import __builtin__
import pytest

from conftest import refcounts


class Raising(object):
    """A builtins stand-in whose every attribute fetch raises."""
    def __getattr__(self, name):
        raise ZeroDivisionError(name)


def test_global_shadows_builtin(support):
    marker = object()
    support.globals['range'] = marker
    assert support.t.get_global(intern('range')) is marker
    del support.globals['range']
    assert support.t.get_global(intern('range')) is range


def test_global_bound_to_none_is_found(support):
    support.globals['len'] = None
    assert support.t.get_global(intern('len')) is None


@pytest.mark.parametrize('name, shown', [
    ('nosuch', 'nosuch'),
    ('n' * 250, 'n' * 200),
])
def test_missing_name_is_a_name_error(support, name, shown):
    for op in (support.t.get_global, support.t.get_builtin):
        with pytest.raises(NameError) as info:
            op(intern(name))
        assert str(info.value) == "name '%s' is not defined" % shown


def test_failing_builtins_fetch_becomes_name_error(support):
    support.t.setup(support.module, Raising(), support.runtime)
    with pytest.raises(NameError) as info:
        support.t.get_global(intern('len'))
    assert str(info.value) == "name 'len' is not defined"


@pytest.mark.parametrize('make, name, expect', [
    (lambda t: t.GetattrOnly(), 'abc', 'got:abc'),
    (lambda t: types.ModuleType('m', 'docs'), '__doc__', 'docs'),
    (lambda t: 'text', 'upper', None),
])
def test_get_attr_uses_the_types_slot(support, make, name, expect):
    obj = make(support.t)
    # The interpreter's type attribute cache keeps a reference to the name
    # of the last lookup in each of its slots: fill the slot first.
    getattr(obj, name)
    before = refcounts(obj, name)
    got = support.t.get_attr(obj, intern(name))
    assert got == (expect if expect is not None else getattr(obj, name))
    del got
    assert refcounts(obj, name) == before


@pytest.mark.parametrize('make, name, error', [
    (lambda t: t.GetattrOnly(), 'xyz', 'GetattrOnly refuses names starting with x'),
    (lambda t: t.NoGetattr(), 'abc', "'_pallorix_test.NoGetattr' object has no attribute 'abc'"),
    (lambda t: object(), 'abc', "'object' object has no attribute 'abc'"),
])
def test_get_attr_errors_pass_unchanged(support, make, name, error):
    obj = make(support.t)
    before = refcounts(obj)
    with pytest.raises(AttributeError) as info:
        support.t.get_attr(obj, intern(name))
    assert str(info.value) == error
    del info
    assert refcounts(obj) == before


class RecordingImport(object):
    def __init__(self):
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)
        return 'imported'


def test_import_passes_our_namespace_and_a_fresh_from_list(support):
    fake_builtins = types.ModuleType('fake_builtins')
    fake_builtins.__import__ = recorder = RecordingImport()
    support.t.setup(support.module, fake_builtins, support.runtime)
    assert support.t.import_module('os', None, -1) == 'imported'
    (name, globals_, locals_, from_list, level), = recorder.calls
    assert name == 'os' and globals_ is support.globals
    assert locals_ == {} and from_list == [] and level == -1
    # The list and dict were made for the call; only the recorder holds them.
    assert sys.getrefcount(from_list) == sys.getrefcount(locals_) == 3


def test_import_passes_a_given_from_list_unchanged(support):
    fake_builtins = types.ModuleType('fake_builtins')
    fake_builtins.__import__ = recorder = RecordingImport()
    support.t.setup(support.module, fake_builtins, support.runtime)
    wanted = ['path']
    before = refcounts(wanted)
    support.t.import_module('os', wanted, 0)
    assert recorder.calls[0][3] is wanted and recorder.calls[0][4] == 0
    del recorder.calls[:]
    assert refcounts(wanted) == before


def test_import_real_modules(support):
    name = 'os.path'
    before = refcounts(name, sys.modules['os'])
    top = support.t.import_module(name, None, -1)
    leaf = support.t.import_module(name, ['join'], -1)
    found = (top.__name__, leaf.__name__)
    del top, leaf
    after = refcounts(name, sys.modules['os'])
    assert found == ('os', 'posixpath')
    assert after == before


def test_import_of_missing_module(support):
    with pytest.raises(ImportError) as info:
        support.t.import_module('no_such_module_here', None, -1)
    assert str(info.value) == 'No module named no_such_module_here'


def test_import_without_dunder_import_is_an_attribute_error(support):
    support.t.setup(support.module, types.ModuleType('bare_builtins'), support.runtime)
    with pytest.raises(AttributeError) as info:
        support.t.import_module('os', None, -1)
    assert "has no attribute '__import__'" in str(info.value)


@pytest.mark.parametrize('name, bound', [('len', False), ('len', True), ('nosuch', False)])
def test_lookups_keep_reference_counts(support, name, bound):
    name = intern(name)
    value = object()
    if bound:
        support.globals[name] = value
    # The first fetch from the builtins module puts the name in the type
    # attribute cache, which keeps a reference to it: fill the slot first.
    getattr(__builtin__, name, None)
    before = refcounts(name, value, support.globals, __builtin__.len)
    for op in (support.t.get_global, support.t.get_builtin):
        for _ in range(3):
            try:
                op(name)
            except NameError:
                pass
    after = refcounts(name, value, support.globals, __builtin__.len)
    assert after == before
