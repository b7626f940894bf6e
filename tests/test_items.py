"""Subscripts, two-name unpacking and the loop: results and exceptions are
those of the interpreter's own statements, and no reference is lost or kept."""
import operator
import sys

import pytest

import _pallorix_test as t
from conftest import Index, outcome, raises, refcounts, returns

MAX = sys.maxsize
MIN = -sys.maxsize - 1
TOO_MANY = 'too many values to unpack (expected 2)'
NEED_ONE = 'need more than 1 value to unpack'
NEED_NONE = 'need more than 0 values to unpack'


class Item(object):
    """A distinct object per item: identity and counts are its own."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


A, B, C = Item('A'), Item('B'), Item('C')
LIST = [A, B, C]
TUPLE = (A, B, C)
MAPPING = {1: A, -1: B}


def case_id(value):
    text = repr(value)
    return type(value).__name__ if ' at 0x' in text else text


def counts(*objects):
    # None's count moves with everything else that runs.
    return refcounts(*[o for o in objects if o is not None])


def check(call, expected, *watched):
    """call() has the outcome `expected` and changes no count of `watched`."""
    before = counts(*watched)
    got = outcome(call)
    assert got == expected
    del got
    after = counts(*watched)
    assert after == before


class ListSub(list):
    def __getitem__(self, key):
        return ('override', type(key), key)


class TupleSub(tuple):
    def __getitem__(self, key):
        return ('override', type(key), key)


class Stop(StopIteration):
    pass


class Counting(object):
    """An iterator over `items` that counts the calls of its next and ends by
    raising `end`. It keeps its items, so that their counts stay put."""

    def __init__(self, items, end=StopIteration):
        self.items = tuple(items)
        self.end = end
        self.calls = 0

    def __iter__(self):
        return self

    def next(self):
        self.calls += 1
        if self.calls > len(self.items):
            raise self.end('end')
        return self.items[self.calls - 1]


def pair_generator():
    yield A
    yield B


# --- get_item_int -----------------------------------------------------------

# (index, wraparound, boundscheck) on a three-item list or tuple. Without the
# bounds test the caller guarantees an index in range.
SEQUENCE_CASES = [
    (0, 0, 1), (2, 0, 1), (3, 0, 1), (-1, 1, 1), (-3, 1, 1), (-1, 0, 1), (-3, 0, 1),
    (-4, 1, 1), (-4, 0, 1), (MAX, 1, 1), (MIN, 1, 1), (MIN, 0, 1),
    (1, 0, 0), (1, 1, 0), (-2, 1, 0),
]


@pytest.mark.parametrize('index, wraparound, boundscheck', SEQUENCE_CASES)
@pytest.mark.parametrize('sequence, is_list', [(LIST, 0), (LIST, 1), (TUPLE, 0)],
                         ids=['list', 'list-promised', 'tuple'])
def test_get_item_int_on_lists_and_tuples_agrees_with_the_subscript(
        sequence, is_list, index, wraparound, boundscheck):
    expected = outcome(lambda: sequence[index])
    check(lambda: t.get_item_int(sequence, index, is_list, wraparound, boundscheck),
          expected, sequence, A, B, C)


@pytest.mark.parametrize('cls', [ListSub, TupleSub])
@pytest.mark.parametrize('index, wraparound, key', [
    (1, 1, 1),
    (5, 1, 5),
    (-1, 0, -1),
    (-1, 1, 2),   # the length slot counts it from the end before the item slot
    (-5, 1, -2),
])
def test_get_item_int_on_subclasses_takes_the_item_slot(cls, index, wraparound, key):
    sequence = cls(LIST)
    check(lambda: t.get_item_int(sequence, index, 0, wraparound, 1),
          returns(('override', int, key)), sequence, A, B, C)


@pytest.mark.parametrize('length, index, wraparound, expected, length_calls', [
    (5, 2, 1, returns(2), 0),
    (5, -1, 1, returns(4), 1),
    (5, -7, 1, returns(-2), 1),
    (5, -1, 0, returns(-1), 0),
    (OverflowError, -1, 1, returns(-1), 1),
    (ZeroDivisionError, -1, 1, raises(ZeroDivisionError, 'SeqOnly refuses its length'), 1),
    (ZeroDivisionError, 1, 1, returns(1), 0),
])
def test_get_item_int_on_sequence_slots(length, index, wraparound, expected, length_calls):
    sequence = t.SeqOnly(length)
    check(lambda: t.get_item_int(sequence, index, 0, wraparound, 1), expected, sequence)
    assert sequence.length_calls == length_calls


@pytest.mark.parametrize('index, wraparound', [(1, 0), (-1, 1), (7, 1)])
def test_get_item_int_on_a_dictionary_asks_with_the_index_as_given(index, wraparound):
    expected = outcome(lambda: MAPPING[index])
    check(lambda: t.get_item_int(MAPPING, index, 0, wraparound, 1), expected, MAPPING, A, B)


@pytest.mark.parametrize('index', [-3, 0, MAX, MIN])
def test_get_item_int_on_a_mapping_passes_an_int_key(index):
    mapping = t.MapOnly()
    check(lambda: t.get_item_int(mapping, index, 0, 1, 1), returns(index), mapping)


# --- get_item ---------------------------------------------------------------

@pytest.mark.parametrize('obj, key', [
    (LIST, 1), (LIST, -1), (LIST, 3), (LIST, 'x'), (LIST, slice(1, None)), (LIST, 2 ** 63),
    (TUPLE, 2L), (TUPLE, Index(1)),
    (MAPPING, 1), (MAPPING, 'missing'),
    (ListSub(LIST), -1),
    (t.MapOnly(), 'key'),
], ids=case_id)
def test_get_item_through_the_mapping_slot_agrees_with_the_subscript(obj, key):
    expected = outcome(lambda: obj[key])
    check(lambda: t.get_item(obj, key), expected, obj, key, A, B, C)


@pytest.mark.parametrize('key', [2, -1, -5, 2L, True, MAX, MIN, 2 ** 63, -2 ** 63 - 1,
                                 Index(3), Index(2 ** 63)], ids=case_id)
def test_get_item_through_the_sequence_slot_agrees_with_the_subscript(key):
    expected = outcome(lambda: t.SeqOnly(5)[key])
    sequence = t.SeqOnly(5)
    check(lambda: t.get_item(sequence, key), expected, sequence, key)


def test_get_item_through_the_sequence_slot_reports_the_index_conversion():
    assert outcome(lambda: t.get_item(t.SeqOnly(5), 2 ** 63)) == raises(
        IndexError, "cannot fit 'long' into an index-sized integer")
    # Not the subscript's own wording: the conversion's TypeError stands.
    sequence, key = t.SeqOnly(5), 'a'
    check(lambda: t.get_item(sequence, key), outcome(lambda: operator.index(key)),
          sequence, key)
    assert sequence.length_calls == 0


class Plain(object):
    pass


# A set and an instance of a class have a sequence table, but no item slot.
@pytest.mark.parametrize('obj, name', [(5, 'int'), (set([1]), 'set'), (Plain(), 'Plain')])
def test_get_item_without_item_slots_names_the_type_and_ignores_the_key(obj, name):
    key = Index(ZeroDivisionError)
    check(lambda: t.get_item(obj, key),
          raises(TypeError, "'%s' object is not subscriptable" % name), obj, key)


# --- index_value ------------------------------------------------------------

class IntSub(int):
    pass


INDEX_VALUES = [
    (0, 0), (-1, -1), (7, 7), (MAX, MAX), (MIN, MIN),
    (0L, 0), (1L, 1), (-1L, -1),
    (2L ** 30 - 1, 2 ** 30 - 1), (-(2L ** 30 - 1), -(2 ** 30 - 1)),   # one digit
    (2L ** 30, 2 ** 30), (-(2L ** 30), -(2 ** 30)),                   # two digits
    (2L ** 60 - 1, 2 ** 60 - 1), (-(2L ** 60 - 1), -(2 ** 60 - 1)),
    (2L ** 60, 2 ** 60), (-(2L ** 60), -(2 ** 60)),                   # three digits
    (long(MAX), MAX), (long(MIN), MIN),
    (True, 1), (False, 0), (IntSub(-3), -3), (Index(5), 5), (Index(10L ** 12), 10 ** 12),
]


@pytest.mark.parametrize('key, value', INDEX_VALUES, ids=case_id)
def test_index_value(key, value):
    before = counts(key)
    assert t.index_value(key) == (value, None)
    after = counts(key)
    assert after == before


@pytest.mark.parametrize('key, exc_type', [
    (long(MAX) + 1, OverflowError), (long(MIN) - 1, OverflowError),
    (2L ** 90, OverflowError), (Index(long(MAX) + 1), OverflowError),
    (Index(ZeroDivisionError), ZeroDivisionError), (Index('5'), TypeError), (Index(1.0), TypeError),
    (1.5, TypeError), ('7', TypeError), (None, TypeError),
], ids=case_id)
def test_index_value_failure(key, exc_type):
    held = getattr(key, 'value', None)
    before = counts(key, held)
    result, error = t.index_value(key)
    assert result == -1 and type(error) is exc_type
    if exc_type is not OverflowError:
        assert outcome(lambda: operator.index(key)) == raises(exc_type, str(error))
    del error
    after = counts(key, held)
    assert after == before


def test_index_value_releases_the_index_result():
    value = 10L ** 12
    key = Index(value)
    before = counts(value)
    t.index_value(key)
    after = counts(value)
    assert after == before


# --- unpack_pair ------------------------------------------------------------

class IterOverride(list):
    def __iter__(self):
        return iter([C, A])


# (make the object, outcome, calls of next when it counts them)
UNPACK_CASES = [
    ('tuple-2', lambda: (A, B), returns((A, B)), None),
    ('list-2', lambda: [A, B], returns((A, B)), None),
    ('tuple-3', lambda: (A, B, C), raises(ValueError, TOO_MANY), None),
    ('list-3', lambda: [A, B, C], raises(ValueError, TOO_MANY), None),
    ('list-1', lambda: [A], raises(ValueError, NEED_ONE), None),
    ('tuple-0', lambda: (), raises(ValueError, NEED_NONE), None),
    ('list-0', lambda: [], raises(ValueError, NEED_NONE), None),
    ('iter-0', lambda: Counting([]), raises(ValueError, NEED_NONE), 1),
    ('iter-1', lambda: Counting([A]), raises(ValueError, NEED_ONE), 2),
    ('iter-2', lambda: Counting([A, B]), returns((A, B)), 3),
    ('iter-5', lambda: Counting([A, B, C, A, B]), raises(ValueError, TOO_MANY), 3),
    ('stop-subclass-0', lambda: Counting([], Stop), raises(ValueError, NEED_NONE), 1),
    ('stop-subclass-1', lambda: Counting([A], Stop), raises(ValueError, NEED_ONE), 2),
    ('stop-subclass-2', lambda: Counting([A, B], Stop), returns((A, B)), 3),
    ('fails-first', lambda: Counting([], KeyError), raises(KeyError, "'end'"), 1),
    ('fails-second', lambda: Counting([A], ValueError), raises(ValueError, 'end'), 2),
    ('fails-third', lambda: Counting([A, B], ValueError), raises(ValueError, 'end'), 3),
    ('generator', pair_generator, returns((A, B)), None),
    ('string-2', lambda: 'ab', returns(('a', 'b')), None),
    ('string-1', lambda: 'a', raises(ValueError, NEED_ONE), None),
    ('string-3', lambda: 'abc', raises(ValueError, TOO_MANY), None),
    ('list-subclass', lambda: IterOverride([A, B]), returns((C, A)), None),
    ('not-iterable', lambda: 5, raises(TypeError, "'int' object is not iterable"), None),
]


@pytest.mark.parametrize('make, expected, calls', [c[1:] for c in UNPACK_CASES],
                         ids=[c[0] for c in UNPACK_CASES])
def test_unpack_pair(make, expected, calls):
    obj = make()
    # The wrapper's own reference, taken over by the operation, must be gone.
    check(lambda: t.unpack_pair(obj), expected, obj, A, B, C)
    if calls is not None:
        assert obj.calls == calls


@pytest.mark.parametrize('raise_, count, message', [
    (t.raise_too_many_values, 2, TOO_MANY),
    (t.raise_too_many_values, 3, 'too many values to unpack (expected 3)'),
    (t.raise_need_more_values, 0, NEED_NONE),
    (t.raise_need_more_values, 1, NEED_ONE),
    (t.raise_need_more_values, 2, 'need more than 2 values to unpack'),
])
def test_unpack_messages(raise_, count, message):
    assert outcome(lambda: raise_(count)) == raises(ValueError, message)


def traceback_of(exc):
    try:
        raise exc
    except BaseException:
        return sys.exc_info()[2]


def test_unpack_end_check():
    before = counts(A)
    status, exc_type, value, _ = t.unpack_end_check(2, None, None, None, A)
    assert (status, exc_type, str(value)) == (-1, ValueError, TOO_MANY)
    after = counts(A)
    assert after == before
    assert t.unpack_end_check(2, None, None, None) == (0, None, None, None)
    assert t.unpack_end_check(2, Stop, None, None) == (0, None, None, None)
    error = KeyError('k')
    assert t.unpack_end_check(2, KeyError, error, None) == (-1, KeyError, error, None)


# --- iteration_finished -----------------------------------------------------

@pytest.mark.parametrize('exc_type, value, with_traceback', [
    (StopIteration, StopIteration('x'), True),
    (StopIteration, None, False),
    (Stop, Stop('x'), True),
    (StopIteration, 'raw value', False),
], ids=['instance', 'bare', 'subclass', 'raw'])
def test_iteration_finished_clears_stop_iteration(exc_type, value, with_traceback):
    tb = traceback_of(exc_type()) if with_traceback else None
    before = counts(exc_type, value, tb)
    assert t.iteration_finished(exc_type, value, tb) == (0, None, None, None)
    after = counts(exc_type, value, tb)
    assert after == before


def test_iteration_finished_without_anything_pending():
    assert t.iteration_finished(None, None, None) == (0, None, None, None)


@pytest.mark.parametrize('exc_type', [ValueError, KeyboardInterrupt, StopIteration.__base__])
def test_iteration_finished_leaves_other_exceptions_pending(exc_type):
    value = exc_type('x')
    tb = traceback_of(value)
    before = counts(exc_type, value, tb)
    assert t.iteration_finished(exc_type, value, tb) == (-1, exc_type, value, tb)
    after = counts(exc_type, value, tb)
    assert after == before


# --- iter_begin and iter_next -----------------------------------------------

@pytest.mark.parametrize('make, index_walk', [
    (lambda: [A, B], True),
    (lambda: (A,), True),
    (lambda: ListSub([A]), False),
    (pair_generator, False),
    (lambda: 'ab', False),
], ids=['list', 'tuple', 'list-subclass', 'generator', 'string'])
def test_iter_begin_walks_exact_lists_and_tuples_by_index(make, index_walk):
    obj = make()
    before = counts(obj)
    source, has_next_op, position = t.begin_state(obj)
    assert position == 0 and has_next_op == (not index_walk)
    # An index walk holds the object itself; otherwise an iterator.
    assert source is obj if index_walk else iter(source) is source
    del source
    after = counts(obj)
    assert after == before


def python_loop(iterable, body=None):
    seen = []
    for item in iterable:
        seen.append(item)
        if body:
            body(item)
    return seen


LOOP_CASES = [
    ('empty-list', lambda: []),
    ('list', lambda: [A, B, C]),
    ('tuple', lambda: (A, B, C)),
    ('empty-tuple', lambda: ()),
    ('generator', pair_generator),
    ('iterator', lambda: Counting([A, B])),
    ('stop-subclass', lambda: Counting([A, B], Stop)),
    ('fails', lambda: Counting([A], ValueError)),
    ('list-subclass', lambda: IterOverride([A])),
    ('not-iterable', lambda: 5),
    ('non-iterator', lambda: type('Bad', (object,), {'__iter__': lambda self: 5})()),
]


@pytest.mark.parametrize('make', [c[1] for c in LOOP_CASES], ids=[c[0] for c in LOOP_CASES])
def test_loop_agrees_with_the_for_statement(make):
    reference = make()
    expected = outcome(lambda: python_loop(reference))
    obj = make()
    check(lambda: t.walk(obj, None), expected, obj, A, B, C)
    # Ended as the statement ends it: not asked again after the end.
    assert getattr(obj, 'calls', None) == getattr(reference, 'calls', None)


def grow(sequence):
    def body(item):
        if len(sequence) < 6:
            sequence.append(item)
    return body


def shrink(sequence):
    def body(item):
        sequence.pop()
    return body


def clear(sequence):
    def body(item):
        del sequence[:]
    return body


@pytest.mark.parametrize('change', [grow, shrink, clear])
def test_list_changed_by_its_own_loop_is_walked_to_its_current_end(change):
    before = counts(A, B, C)
    reference = [A, B, C, A]
    expected = python_loop(reference, change(reference))
    walked = [A, B, C, A]
    list_before = counts(walked)
    assert t.walk(walked, change(walked)) == expected
    assert walked == reference
    list_after = counts(walked)
    assert list_after == list_before
    del reference, expected, walked
    after = counts(A, B, C)
    assert after == before


def test_loop_body_failure_releases_the_source():
    sequence = [A, B]
    before = counts(sequence, A, B)

    def body(item):
        raise KeyError('body')
    assert outcome(lambda: t.walk(sequence, body)) == raises(KeyError, "'body'")
    after = counts(sequence, A, B)
    assert after == before
