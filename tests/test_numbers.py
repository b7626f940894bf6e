"""Adding a small constant, truth tests and exception matching."""
import StringIO
import operator
import sys

import pytest

import _pallorix_test as t
from conftest import outcome, refcounts

MAX = sys.maxint


def fresh_long(value):
    """A long object of our own, not one shared with the table."""
    return long(str(value))


@pytest.mark.parametrize('value, constant', [
    (41, 1),
    (-1, 1),                   # fits by the constant's sign
    (MAX, -1),
    (MAX, 1),                  # overflows into the long type's addition
    (-MAX - 1, 1),
    (-MAX - 1, -1),            # overflow downwards
    (-MAX - 1, -(2 ** 30)),
    (MAX - 5, 2 ** 30),
    (0L, 1),
    (-1L, 1),
    (5L, -6),
    (2 ** 30 - 1 + 0L, 2 ** 30),   # largest one-digit value, largest constant
    (2L ** 30, 1),             # two digits
    (-(2L ** 40), 1),
    (2L ** 60 - 1, 1),         # largest two-digit value; the sum needs three
    (2L ** 60, 1),             # three digits
    (-(2L ** 60), 1),
    (1.5, 1),
    (-0.5, 1),
    (True, 1),                 # a bool is no exact int: generic addition
    ('text', 1),
    ([1], 1),                  # + and += differ for a list
    (None, 1),
], ids=repr)
def test_add_int_constant_gives_the_interpreters_sum(value, constant):
    if type(value) is long:
        value = fresh_long(value)
    expected = [outcome(operator.add, value, constant), outcome(operator.iadd, value, constant)]
    before = refcounts(value, constant)
    got = [outcome(t.add_int_constant, value, constant, constant, 0),
           outcome(t.add_int_constant, value, constant, constant, 1)]
    after = refcounts(value, constant)
    assert got == expected
    assert after == before


class Accumulator(object):
    def __add__(self, other):
        return 'add %r' % other

    def __iadd__(self, other):
        return 'iadd %r' % other


def test_inplace_flag_chooses_iadd():
    value = Accumulator()
    before = refcounts(value)
    got = [outcome(t.add_int_constant, value, 1, 1, 0),
           outcome(t.add_int_constant, value, 1, 1, 7)]
    after = refcounts(value)
    assert got == ["str 'add 1'", "str 'iadd 1'"]
    assert after == before


class Truthless(object):
    def __nonzero__(self):
        raise ZeroDivisionError('no truth')


@pytest.mark.parametrize('value, expected', [
    (None, 0), (False, 0), (True, 1), ([], 0), ([0], 1), (0L, 0), ('', 0), (0.5, 1),
], ids=repr)
def test_is_true(value, expected):
    before = refcounts(value)
    got = outcome(t.is_true, value)
    after = refcounts(value)
    assert got == 'tuple (%d, None)' % expected
    assert after == before


def test_is_true_passes_a_failing_truth_test_on():
    value = Truthless()
    before = refcounts(value)
    result, error = t.is_true(value)
    assert result == -1
    assert type(error) is ZeroDivisionError and str(error) == 'no truth'
    del error
    assert refcounts(value) == before


class MyStop(StopIteration):
    pass


class Old:
    pass


class OldChild(Old):
    pass


class ExceptionTuple(tuple):
    pass


@pytest.mark.parametrize('raised, wanted, expected', [
    (StopIteration, StopIteration, 1),
    (MyStop, StopIteration, 1),
    (StopIteration, MyStop, 0),
    (ValueError, StopIteration, 0),
    (ValueError, Exception, 1),
    (KeyError, (ValueError, LookupError), 1),
    (KeyError, ExceptionTuple(((KeyError,),)), 0),   # a tuple subclass is a tuple too
    (KeyError, ((LookupError,),), 0),     # nested tuples are passed over
    (KeyError, ('KeyError', 3, KeyError), 1),
    (KeyError, (), 0),
    (KeyError, 'KeyError', 0),
    (OldChild, OldChild, 1),
    (OldChild, Old, 1),
    (Old, OldChild, 0),
    (OldChild, (ValueError, Old), 1),
    (OldChild, ValueError, 0),
    (OldChild, object, 0),
], ids=repr)
def test_exception_matches(raised, wanted, expected):
    before = refcounts(raised, wanted)
    got = outcome(t.exception_matches, raised, wanted)
    after = refcounts(raised, wanted)
    assert got == 'tuple (%d, None)' % expected
    assert after == before


def pending_exception():
    try:
        raise IndexError('pending')
    except IndexError:
        kind, value, traceback = sys.exc_info()
    return kind, value, traceback


class Refusing(type):
    def __subclasscheck__(cls, sub):
        raise ZeroDivisionError('subclass test failed')


class Agreeing(type):
    def __subclasscheck__(cls, sub):
        return True


Picky = Refusing('Picky', (Exception,), {})
Anything = Agreeing('Anything', (Exception,), {})


@pytest.mark.parametrize('raised, wanted, expected', [
    (KeyError, LookupError, 1),               # subclass test with the exception aside
    (KeyError, (ValueError, LookupError), 1),
    (KeyError, ValueError, 0),
    (KeyError, KeyError, 1),
    (KeyError, Anything, 1),                  # the class's own subclass test decides
], ids=repr)
def test_pending_exception_is_left_alone(raised, wanted, expected):
    pending = pending_exception()
    before = refcounts(*pending)
    result, after = t.exception_matches(raised, wanted, pending)
    assert result == expected
    assert all(a is b for a, b in zip(after, pending))
    del after
    assert refcounts(*pending) == before


@pytest.mark.parametrize('wanted, expected', [
    (Picky, 0),
    ((Picky, LookupError), 1),    # the failed test counts as no match, the next one decides
], ids=repr)
def test_error_in_subclass_test_is_printed_and_no_match(monkeypatch, wanted, expected):
    stderr = StringIO.StringIO()
    monkeypatch.setattr(sys, 'stderr', stderr)
    pending = pending_exception()
    result, after = t.exception_matches(KeyError, wanted, pending)
    assert result == expected
    assert all(a is b for a, b in zip(after, pending))
    assert stderr.getvalue() == (
        "Exception ZeroDivisionError: ZeroDivisionError('subclass test failed',) "
        "in <type 'exceptions.KeyError'> ignored\n")


def test_subclass_match_with_nothing_pending(monkeypatch):
    monkeypatch.setattr(sys, 'stderr', StringIO.StringIO())
    assert t.subclass_match(KeyError, LookupError) == (1, None)
    assert t.subclass_match(KeyError, Picky) == (0, None)
    assert 'subclass test failed' in sys.stderr.getvalue()


def test_exception_matches_tuple_skips_what_is_no_exception_class():
    assert t.exception_matches_tuple(KeyError, (1, (KeyError,), LookupError)) == (1, None)
    assert t.exception_matches_tuple(KeyError, (1, (KeyError,))) == (0, None)
