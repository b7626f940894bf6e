"""Traceback records and the cache of their code objects."""
import sys
import traceback

import pytest

from conftest import refcounts


def raise_record(support, source_line, script_line, exception=None):
    """Our record on a fresh exception; returns (exception, last entry)."""
    exception = exception or ValueError('boom')
    with pytest.raises(ValueError) as info:
        support.t.raise_with_record(exception, source_line, script_line)
    entries = traceback.extract_tb(info.tb)
    tb = info.tb
    del info
    sys.exc_clear()  # the interpreter keeps the last traceback alive otherwise
    return exception, entries[-1], tb


def cache_keys(support):
    return [key for key, _ in support.t.code_cache()[1]]


def test_record_names_the_script_line_and_creates_the_switch(support):
    _, (file_name, line, function, _), _ = raise_record(support, 300, 12)
    assert (file_name, line, function) == ('pallorix.py', 12, 'init pallorix')
    assert support.runtime.cline_in_traceback is False
    assert cache_keys(support) == [12]


@pytest.mark.parametrize('switch', [True, 1, 'yes'])
def test_true_switch_shows_the_source_line(support, switch):
    support.runtime.cline_in_traceback = switch
    _, (_, line, function, _), _ = raise_record(support, 300, 12)
    assert line == 12
    assert function == 'init pallorix (tests/ext/testext.cpp:300)'
    assert cache_keys(support) == [-300]
    assert support.runtime.cline_in_traceback is switch


@pytest.mark.parametrize('switch', [False, 0, '', None])
def test_false_switch_hides_the_source_line(support, switch):
    support.runtime.cline_in_traceback = switch
    _, (_, _, function, _), _ = raise_record(support, 300, 12)
    assert function == 'init pallorix'


class BadTruth(object):
    def __nonzero__(self):
        raise ZeroDivisionError('truth')


def test_switch_whose_truth_test_raises(support):
    support.runtime.cline_in_traceback = BadTruth()
    pending = ValueError('original')
    shown, after = support.t.source_line_to_show(300, pending)
    assert (shown, after) == (0, pending)
    error, (_, _, function, _), _ = raise_record(support, 300, 12, pending)
    assert error is pending and function == 'init pallorix'


def test_switch_read_leaves_pending_exception_alone(support):
    pending = KeyError('k')
    assert support.t.source_line_to_show(5, pending) == (0, pending)
    assert support.t.source_line_to_show(5, None) == (0, None)
    support.runtime.cline_in_traceback = True
    assert support.t.source_line_to_show(5, pending) == (5, pending)


def test_no_runtime_module_shows_the_source_line(support):
    support.t.setup(support.module, __import__('__builtin__'), None)
    _, (_, _, function, _), _ = raise_record(support, 77, 1)
    assert function == 'init pallorix (tests/ext/testext.cpp:77)'


def test_source_line_zero_never_consults_the_switch(support):
    support.runtime.cline_in_traceback = BadTruth()  # would be read if consulted
    _, (_, line, function, _), _ = raise_record(support, 0, 9)
    assert (line, function) == (9, 'init pallorix')
    assert cache_keys(support) == [9]
    del support.runtime.cline_in_traceback
    raise_record(support, 0, 9)
    assert not hasattr(support.runtime, 'cline_in_traceback')


def test_key_zero_makes_a_record_but_caches_nothing(support):
    _, (_, line, function, _), _ = raise_record(support, 0, 0)
    assert (line, function) == (0, 'init pallorix')
    assert support.t.code_cache() == (0, [])


def test_same_script_line_different_source_lines(support):
    raise_record(support, 100, 20)
    raise_record(support, 200, 20)
    assert cache_keys(support) == [20]
    support.runtime.cline_in_traceback = True
    raise_record(support, 100, 20)
    raise_record(support, 200, 20)
    assert cache_keys(support) == [-200, -100, 20]


def test_cached_code_object_is_reused(support):
    raise_record(support, 0, 33)
    (_, code), = support.t.code_cache()[1]
    count, = refcounts(code)
    _, _, tb = raise_record(support, 0, 33)
    while tb.tb_next:
        tb = tb.tb_next
    reused = tb.tb_frame.f_code is code
    del tb
    after, = refcounts(code)
    assert reused and after == count


def test_existing_traceback_is_kept_behind_the_record(support):
    def inner():
        raise ValueError('deep')
    with pytest.raises(ValueError) as info:
        support.t.call_with_record(inner, 7)
    names = [(entry[1], entry[2]) for entry in traceback.extract_tb(info.tb)]
    assert names[-2:] == [(7, 'init pallorix'), (inner.__code__.co_firstlineno + 1, 'inner')]


@pytest.mark.parametrize('order', ['ascending', 'descending', 'mixed'])
def test_cache_grows_by_64_and_stays_sorted(support, order):
    keys = list(range(1, 131))
    if order == 'descending':
        keys.reverse()
    elif order == 'mixed':
        keys = keys[::2] + keys[1::2]
    capacities = []
    for key in keys:
        raise_record(support, 0, key)
        capacities.append(support.t.code_cache()[0])
    assert capacities[63] == 64 and capacities[64] == 128 and capacities[-1] == 192
    assert cache_keys(support) == sorted(keys)
    for key in keys:
        code = support.t.code_cache_lookup(key)
        assert code.co_firstlineno == key
    assert support.t.code_cache_lookup(1000) is None
    assert support.t.code_cache_lookup(0) is None


@pytest.mark.parametrize('keys, key, index', [
    ([5], 1, 0), ([5], 5, 0), ([5], 9, 1),
    ([1, 3, 5, 7], 0, 0), ([1, 3, 5, 7], 1, 0), ([1, 3, 5, 7], 4, 2),
    ([1, 3, 5, 7], 5, 2), ([1, 3, 5, 7], 6, 3), ([1, 3, 5, 7], 7, 3), ([1, 3, 5, 7], 8, 4),
    ([-9, -3, 2], -5, 1), ([-9, -3, 2], -3, 1), ([-9, -3, 2], 1, 2),
])
def test_code_cache_search(support, keys, key, index):
    assert support.t.code_cache_search(keys, key) == index


def test_code_cache_search_against_a_linear_scan(support):
    keys = list(range(-60, 61, 3))
    for n in range(1, len(keys) + 1):
        for key in range(-65, 66):
            expect = next((i for i, k in enumerate(keys[:n]) if k >= key), n)
            assert support.t.code_cache_search(keys[:n], key) == expect


def test_make_traceback_code(support):
    plain = support.t.make_traceback_code('init pallorix', 0, 16, 'pallorix.py')
    assert (plain.co_name, plain.co_filename, plain.co_firstlineno) == \
        ('init pallorix', 'pallorix.py', 16)
    assert plain.co_code == '' and plain.co_consts == () and plain.co_argcount == 0
    shown = support.t.make_traceback_code('f', 42, 3, 'x.py')
    assert shown.co_name == 'f (tests/ext/testext.cpp:42)'


def test_record_keeps_reference_counts(support):
    error = ValueError('x')
    raise_record(support, 0, 50, error)
    before = refcounts(error, support.globals)
    for _ in range(3):
        raise_record(support, 0, 50, error)
    after = refcounts(error, support.globals)
    assert after == before
