"""Seeded random cases for the support operations, each checked against the
interpreter's own operation: the same result or the same exception (type
and message), and no reference count of an input changed. Where the system
names a message or a rule of its own, that is the reference instead.

Deterministic: every test draws from its own fixed seed; a failure lists
the first few disagreeing cases, each with the values that make it."""
import __future__
import ctypes
import gc
import operator
import random
import sys
import types
from StringIO import StringIO
from array import array

import _pallorix_test as t
from conftest import Index, outcome, raises, returns

CASES = 1500
HEAPTYPE = 1 << 9

api = ctypes.pythonapi
PySequence_GetItem = api.PySequence_GetItem
PySequence_GetItem.restype = ctypes.py_object
PySequence_GetItem.argtypes = [ctypes.py_object, ctypes.c_ssize_t]
PyInt_AsSsize_t = api.PyInt_AsSsize_t
PyInt_AsSsize_t.restype = ctypes.c_ssize_t
PyInt_AsSsize_t.argtypes = [ctypes.py_object]

SSIZE_MIN, SSIZE_MAX = -2 ** 63, 2 ** 63 - 1
EDGES = [0, 1, 2, 2 ** 30 - 1, 2 ** 30, 2 ** 31 - 1, 2 ** 31, 2 ** 59, 2 ** 60 - 1, 2 ** 60,
         2 ** 62, 2 ** 63 - 1, 2 ** 63, 2 ** 64, 2 ** 90, sys.maxint]
EDGES += [-e for e in EDGES] + [-sys.maxint - 1, -2 ** 63 - 1]
TOO_MANY = 'too many values to unpack'


class MyInt(int):
    pass


class MyLong(long):
    pass


class MyList(list):
    pass


class MyTuple(tuple):
    pass


class MyStr(str):
    pass


class MyDict(dict):
    pass


class OldIndex:
    def __index__(self):
        return 3

    def __repr__(self):
        return 'OldIndex()'


class Echo(object):
    """__getitem__ answers its key; __len__ answers `length` or raises it."""

    def __init__(self, length):
        self.length = length

    def __getitem__(self, key):
        return ('echo', key)

    def __len__(self):
        if isinstance(self.length, type):
            raise self.length('__len__ refused')
        return self.length

    def __repr__(self):
        return 'Echo(%r)' % (self.length,)


class OldEcho:
    def __getitem__(self, key):
        if key >= 3:
            raise IndexError(key)
        return ('old', key)

    def __len__(self):
        return 3

    def __repr__(self):
        return 'OldEcho()'


class Plain(object):
    def __repr__(self):
        return 'Plain()'


def tp_name(cls):
    """The C-level type name that messages are made from."""
    if cls.__flags__ & HEAPTYPE or cls.__module__ == '__builtin__':
        return cls.__name__
    return '%s.%s' % (cls.__module__, cls.__name__)


def counts(objects):
    """Reference counts, kept as C longs: a list of int objects would itself
    hold references to the small ints that may be among the objects."""
    result = array('l', [0]) * len(objects)
    for i in xrange(len(objects)):
        result[i] = sys.getrefcount(objects[i])
    return result


class Checker(object):
    """Runs cases, keeping the first disagreements for the report."""

    def __init__(self):
        self.failures = []
        self.count = 0
        gc.collect()

    def check(self, case, got, expected, watched):
        """got and expected are thunks giving outcome summaries; watched are
        the inputs whose counts must not move. A summary is compared as its
        text, which cannot share an object (a one-letter message) with the
        inputs while they are counted."""
        self.count += 1
        # None's count moves with everything else that runs.
        watched = [w for w in watched if w is not None]
        before = counts(watched)
        result = repr(got())
        after = counts(watched)
        want = repr(expected())
        if result != want:
            self.failures.append('%s: got %r, expected %r' % (case, result, want))
        elif after != before:
            self.failures.append('%s: counts %r before, %r after' % (case, before, after))

    def done(self):
        assert not self.failures, '%d of %d cases disagree:\n%s' % (
            len(self.failures), self.count, '\n'.join(self.failures[:10]))


def draw_integer(rng):
    """An integer at one of the edges, of a plain or long type or a subclass."""
    value = rng.choice(EDGES + range(-4, 5))
    kind = rng.randrange(4)
    if kind == 1:
        return long(value)
    if kind == 2 and -sys.maxint - 1 <= value <= sys.maxint:
        return MyInt(value)
    if kind == 3:
        return MyLong(value)
    return int(value) if -sys.maxint - 1 <= value <= sys.maxint else value


def draw_key(rng):
    pick = rng.randrange(10)
    if pick < 6:
        return draw_integer(rng)
    return rng.choice([True, False, 1.0, '1', None, OldIndex(), Index(2), Index(-1),
                       Index(2 ** 64), Index(MyLong(5)), Index('2'), Index(1.5),
                       Index(ValueError), Index(OverflowError)])


def draw_atom(rng):
    return rng.choice([0, 1, -1, 'a', 'bc', None, 2 ** 70, (1, 2), 1.5])


def draw_container(rng):
    """(object, kind): kind tells how the interpreter's subscript reaches it:
    'exact' list or tuple, 'both' slots, 'map' only, 'seq' only, 'none'."""
    items = [draw_atom(rng) for _ in range(rng.randrange(5))]
    pick = rng.randrange(15)
    if pick == 0:
        return list(items), 'exact'
    if pick == 1:
        return tuple(items), 'exact'
    if pick == 2:
        return MyList(items), 'both'
    if pick == 3:
        return MyTuple(items), 'both'
    if pick == 4:
        return rng.choice(['', 'x', 'xyz', MyStr('pq'), u'uv']), 'both'
    if pick == 5:
        return dict((k, items[k]) for k in range(len(items))), 'map'
    if pick == 6:
        # dict's __getitem__ is a plain method, so a subclass gets the
        # sequence slot that calls it as well.
        return MyDict((k - 1, a) for k, a in enumerate(items)), 'both'
    if pick == 7:
        return t.MapOnly(), 'map'
    if pick == 8:
        return xrange(rng.randrange(-1, 5)), 'seq'
    if pick == 9:
        return t.SeqOnly(rng.choice([0, 3, 2 ** 40, ValueError])), 'seq'
    if pick == 10:
        return Echo(rng.choice([0, 2, 5, ValueError, -1, 2 ** 70])), 'both'
    if pick == 11:
        return OldEcho(), 'both'
    return rng.choice([5, 5L, None, Plain(), 1.5, set([1])]), 'none'


def contents(obj):
    if type(obj) in (list, tuple, MyList, MyTuple):
        return list(obj)
    if isinstance(obj, dict):
        return list(obj.values())
    return []


def expected_get_item(obj, kind, key):
    if kind == 'none':
        return raises(TypeError, "'%.200s' object is not subscriptable" % tp_name(type(obj)))
    if kind != 'seq':
        return outcome(operator.getitem, obj, key)
    # Only the sequence slot: the key must convert to a machine index, and
    # any OverflowError on the way becomes the IndexError of the key's type.
    try:
        index = PyInt_AsSsize_t(operator.index(key))
    except OverflowError:
        sys.exc_clear()
        return raises(IndexError, "cannot fit '%.200s' into an index-sized integer"
                      % tp_name(type(key)))
    except Exception as e:
        return raises(type(e), str(e))
    return outcome(PySequence_GetItem, obj, index)


def test_get_item_agrees_with_the_subscript():
    rng = random.Random(1)
    checker = Checker()
    for _ in range(CASES):
        obj, kind = draw_container(rng)
        key = draw_key(rng)
        checker.check('get_item(%r, %r)' % (obj, key),
                      lambda: outcome(t.get_item, obj, key),
                      lambda: expected_get_item(obj, kind, key),
                      [obj, key] + contents(obj))
    checker.done()


def length_overflows(obj):
    try:
        len(obj)
    except OverflowError:
        sys.exc_clear()
        return True
    except Exception:
        sys.exc_clear()
    return False


def expected_get_item_int(obj, kind, index, wraparound):
    if kind in ('exact', 'map', 'none'):
        return outcome(operator.getitem, obj, index)
    if wraparound and index < 0 and length_overflows(obj):
        # A length too big to tell leaves the index as it is.
        return outcome(type(obj).__getitem__, obj, index)
    return outcome(PySequence_GetItem, obj, index)


def test_get_item_int_agrees_with_the_sequence_subscript():
    rng = random.Random(2)
    checker = Checker()
    for _ in range(CASES):
        obj, kind = draw_container(rng)
        index = int(rng.choice([k for k in EDGES + range(-6, 7) if SSIZE_MIN <= k <= SSIZE_MAX]))
        # Without wrap-around the caller promises a non-negative index.
        wraparound = 1 if index < 0 else rng.randrange(2)
        is_list = int(type(obj) is list and rng.randrange(2))
        checker.check('get_item_int(%r, %r, %d, %d, 1)' % (obj, index, is_list, wraparound),
                      lambda: outcome(t.get_item_int, obj, index, is_list, wraparound, 1),
                      lambda: expected_get_item_int(obj, kind, index, wraparound),
                      [obj] + contents(obj))
    checker.done()


def expected_index_value(key):
    try:
        return (repr(PyInt_AsSsize_t(operator.index(key))), None)
    except Exception as e:
        return ('-1', (type(e), str(e)))
    finally:
        sys.exc_clear()


def index_value(key):
    value, exc = t.index_value(key)
    return (repr(value), exc and (type(exc), str(exc)))


def test_index_value_agrees_with_the_index_conversion():
    rng = random.Random(3)
    checker = Checker()
    for _ in range(CASES):
        key = draw_key(rng)
        checker.check('index_value(%r)' % (key,), lambda: index_value(key),
                      lambda: expected_index_value(key), [key])
    checker.done()


class Log(list):
    """What the iterators of one case were asked, in order."""


class Iterator(object):
    """Yields `items`, then ends as `end` says: 'stop', a StopIteration
    subclass, an exception class to raise, or 'forever' (yields None)."""

    def __init__(self, items, end, log):
        self.items, self.end, self.log = list(items), end, log

    def __iter__(self):
        return self

    def next(self):
        self.log.append('next')
        if self.items:
            return self.items.pop(0)
        if self.end == 'forever':
            return None
        if self.end == 'stop':
            raise StopIteration
        raise self.end('iterator gave up')


class LateStop(StopIteration):
    pass


class Iterable(object):
    """__iter__ gives an Iterator, a non-iterator, or raises."""

    def __init__(self, make, log):
        self.make, self.log = make, log

    def __iter__(self):
        self.log.append('iter')
        return self.make()


def draw_iterable(rng):
    """(name, make, items): make(log) builds a fresh object, so that the
    interpreter and the operation each get their own; items are the values
    it yields, whose counts are watched."""
    items = [draw_atom(rng) for _ in range(rng.randrange(5))]
    end = rng.choice(['stop', 'stop', LateStop, ValueError, KeyError, 'forever'])
    pick = rng.randrange(10)
    if pick == 0:
        name, make = 'list%r' % (items,), lambda log: list(items)
    elif pick == 1:
        name, make = 'tuple%r' % (items,), lambda log: tuple(items)
    elif pick == 2:
        name, make = 'MyList%r' % (items,), lambda log: MyList(items)
    elif pick == 3:
        text = rng.choice(['', 'a', 'ab', 'abc', u'xy'])
        name, make = repr(text), lambda log: text
    elif pick == 4:
        name, make = 'dict', lambda log: dict.fromkeys(range(len(items)))
    elif pick == 5:
        name, make = 'xrange(%d)' % len(items), lambda log: xrange(len(items))
    elif pick in (6, 7):
        name, make = 'Iterator(%r, %r)' % (items, end), lambda log: Iterator(items, end, log)
    elif pick == 8:
        inner = rng.choice(['iterator', 'non-iterator', 'raises'])

        def make(log):
            if inner == 'iterator':
                return Iterable(lambda: Iterator(items, end, log), log)
            if inner == 'non-iterator':
                return Iterable(lambda: 5, log)
            return Iterable(lambda: {}['__iter__ refused'], log)
        name = 'Iterable(%s, %r, %r)' % (inner, items, end)
    else:
        thing = rng.choice([5, None, Plain()])
        name, make = 'not iterable %r' % (thing,), lambda log: thing
    return name, make, items


def expected_unpack(make):
    log = Log()
    obj = make(log)

    def assign():
        a, b = obj
        return (a, b)
    got = outcome(assign)
    if got == raises(ValueError, TOO_MANY):
        got = raises(ValueError, TOO_MANY + ' (expected 2)')
    return got, list(log)


def unpack(make):
    log = Log()
    obj = make(log)
    got = outcome(t.unpack_pair, obj)
    return got, list(log)


def test_unpack_pair_agrees_with_the_assignment():
    rng = random.Random(4)
    checker = Checker()
    for _ in range(CASES):
        name, make, items = draw_iterable(rng)
        checker.check('unpack_pair(%s)' % name, lambda: unpack(make),
                      lambda: expected_unpack(make), items)
    checker.done()


def expected_loop(make):
    log = Log()
    obj = make(log)

    def loop():
        seen = []
        for item in obj:
            seen.append(item)
            if len(seen) > 20:
                break
        return seen
    return outcome(loop), list(log)


class Enough(Exception):
    """Leaves an endless loop from its body, as break does."""


def walk(make):
    log = Log()
    obj = make(log)
    seen = []

    def body(item):
        seen.append(item)
        if len(seen) > 20:
            raise Enough
    got = outcome(t.walk, obj, body)
    if got == raises(Enough, ''):
        got = returns(seen)
    return got, list(log)


def test_loop_agrees_with_the_for_statement():
    rng = random.Random(5)
    checker = Checker()
    for _ in range(CASES):
        name, make, items = draw_iterable(rng)
        checker.check('loop over %s' % name, lambda: walk(make),
                      lambda: expected_loop(make), items)
    checker.done()


# ---- numbers, truth tests, exception matching ------------------------------

class Adds(object):
    """__add__ as given: a result, NotImplemented, or an exception class to
    raise; __iadd__ too when `inplace` is given."""

    def __init__(self, add, inplace=None):
        self.add, self.inplace = add, inplace

    def _answer(self, answer, other):
        if isinstance(answer, type) and issubclass(answer, Exception):
            raise answer('addition refused')
        return answer if answer is NotImplemented else (answer, other)

    def __add__(self, other):
        return self._answer(self.add, other)

    def __radd__(self, other):
        return ('radd', other)

    def __repr__(self):
        return 'Adds(%r, %r)' % (self.add, self.inplace)


class InplaceAdds(Adds):
    def __iadd__(self, other):
        return self._answer(self.inplace, other)


def draw_addend(rng):
    pick = rng.randrange(8)
    if pick < 4:
        return draw_integer(rng)
    if pick == 4:
        return rng.choice([1.5, -0.0, float('inf'), 1e308, True, False, 3j])
    if pick == 5:
        return rng.choice(['text', u'text', [1], (1,), None, Plain()])
    if pick == 6:
        return Adds(rng.choice(['sum', NotImplemented, ValueError]))
    return InplaceAdds(rng.choice(['sum', NotImplemented]),
                       rng.choice(['isum', NotImplemented, KeyError]))


def interpreter_add(value, constant, inplace):
    if inplace:
        value += constant
        return value
    return value + constant


def test_add_int_constant_agrees_with_the_addition():
    rng = random.Random(6)
    checker = Checker()
    for _ in range(CASES):
        value = draw_addend(rng)
        if type(value) is long:
            value = long(str(value))  # a long of our own: its count is watched
        constant = rng.choice([1, 1, -1, 0, 7, 2 ** 30, -2 ** 30])
        inplace = rng.randrange(2)
        checker.check('add_int_constant(%r, %r, inplace=%d)' % (value, constant, inplace),
                      lambda: outcome(t.add_int_constant, value, constant, constant, inplace),
                      lambda: outcome(interpreter_add, value, constant, inplace),
                      [value, constant])
    checker.done()


MISSING = object()
classobj = type(OldEcho)


def truth_class(nonzero, length, old_style):
    """A class whose __nonzero__ and __len__ return the value given, or
    raise it when it is an exception class; either absent when MISSING."""
    def answer(value):
        if isinstance(value, type) and issubclass(value, Exception):
            raise value('truth refused')
        return value
    body = {'__repr__': lambda self: 'Truth(%r, %r, old=%r)' % (nonzero, length, old_style)}
    if nonzero is not MISSING:
        body['__nonzero__'] = lambda self: answer(nonzero)
    if length is not MISSING:
        body['__len__'] = lambda self: answer(length)
    if old_style:
        return classobj('OldTruth', (), body)
    return type('Truth', (object,), body)


def draw_truth(rng):
    pick = rng.randrange(3)
    if pick == 0:
        return rng.choice([0, 1, 0L, 2 ** 70, 0.0, float('nan'), '', 'a', u'', [], [0], (),
                           {}, {0: 0}, None, True, False, MyInt(0), MyList(), MyStr(''),
                           xrange(0), set(), Plain(), 0j])
    answers = [MISSING, True, False, 0, 1, -1, 2 ** 70, 'yes', 1.5, None, ValueError,
               OverflowError]
    cls = truth_class(rng.choice(answers), rng.choice(answers), rng.randrange(2))
    return cls()


def is_true(value):
    result, exc = t.is_true(value)
    return (result, exc and (type(exc), str(exc)))


def expected_is_true(value):
    try:
        return (int(bool(value)), None)
    except Exception as e:
        return (-1, (type(e), str(e)))
    finally:
        sys.exc_clear()


def test_is_true_agrees_with_bool():
    rng = random.Random(7)
    checker = Checker()
    for _ in range(CASES):
        value = draw_truth(rng)
        checker.check('is_true(%r)' % (value,), lambda: is_true(value),
                      lambda: expected_is_true(value), [value])
    checker.done()


PyErr_GivenExceptionMatches = api.PyErr_GivenExceptionMatches
PyErr_GivenExceptionMatches.restype = ctypes.c_int
PyErr_GivenExceptionMatches.argtypes = [ctypes.py_object, ctypes.py_object]


class RefusingMeta(type):
    def __subclasscheck__(cls, sub):
        raise ZeroDivisionError('no subclass test for %s' % sub.__name__)


class AnythingMeta(type):
    def __subclasscheck__(cls, sub):
        return True


class Refusing(Exception):
    __metaclass__ = RefusingMeta


class Anything(Exception):
    __metaclass__ = AnythingMeta


class OldError:
    pass


class OldSubError(OldError):
    pass


class MyError(KeyError):
    pass


EXCEPTION_CLASSES = [StopIteration, LateStop, ValueError, KeyError, LookupError, MyError,
                     Exception, BaseException, KeyboardInterrupt, OldError, OldSubError,
                     Refusing, Anything]


def is_exception_class(value):
    return type(value) is classobj or (isinstance(value, type) and
                                       BaseException in value.__mro__)


def draw_wanted(rng, depth=0):
    pick = rng.randrange(10)
    if pick < 5 or depth > 1:
        return rng.choice(EXCEPTION_CLASSES)
    if pick == 5:
        return rng.choice([1, 'KeyError', None, int, object, ValueError(), OldError()])
    items = tuple(draw_wanted(rng, depth + 1) for _ in range(rng.randrange(4)))
    return MyTuple(items) if pick == 9 else items


def matches(raised, wanted):
    """(result, what was printed as unraisable, the pending exception kept)."""
    pending = (IOError, IOError('pending'), None)
    stderr, sys.stderr = sys.stderr, StringIO()
    try:
        result, after = t.exception_matches(raised, wanted, pending)
    finally:
        printed, sys.stderr = sys.stderr.getvalue(), stderr
    kept = after is not None and after[0] is pending[0] and after[1] is pending[1]
    return (result, printed, kept)


def expected_matches(raised, wanted):
    # The one rule of our own: nested tuples are passed over.
    if is_exception_class(raised) and isinstance(wanted, tuple):
        wanted = tuple(w for w in wanted if not isinstance(w, tuple))
    stderr, sys.stderr = sys.stderr, StringIO()
    try:
        result = PyErr_GivenExceptionMatches(raised, wanted)
    finally:
        printed, sys.stderr = sys.stderr.getvalue(), stderr
    return (result, printed, True)


def test_exception_matches_agrees_with_the_except_clause():
    rng = random.Random(8)
    checker = Checker()
    for _ in range(CASES):
        raised = rng.choice(EXCEPTION_CLASSES + [ValueError('an instance')])
        wanted = draw_wanted(rng)
        checker.check('exception_matches(%r, %r)' % (raised, wanted),
                      lambda: matches(raised, wanted), lambda: expected_matches(raised, wanted),
                      [raised, wanted])
    checker.done()


# ---- calls ---------------------------------------------------------------

def two(a, b):
    return ('two', a, b)


def three(a, b, c):
    return ('three', a, b, c)


def defaults(a, b=2, c=3):
    return ('defaults', a, b, c)


def star(*args):
    return ('star', args)


def keywords(a, **kwargs):
    return ('keywords', a, kwargs)


def generator(a, b):
    yield a
    yield b


def closure(n):
    return lambda a, b: ('closure', n, a, b)


def fails(a, b):
    return {}[(a, b)]


# Compiled with true division, which sets a flag of its own on the code.
divides = types.FunctionType(
    compile('def divides(a, b):\n    return a / b\n', '<fuzz>', 'exec',
            __future__.division.compiler_flag).co_consts[0], globals())


class Methods(object):
    def one(self, a):
        return ('one', a)

    def two(self, a, b):
        return ('two', a, b)

    def star(self, *args):
        return ('star', args)

    @classmethod
    def klass(cls, a, b):
        return ('klass', cls.__name__, a, b)

    def __call__(self, *args):
        return ('called', args)


class OldMethods:
    def two(self, a, b):
        return ('old two', a, b)


class Refuses(object):
    def __init__(self, *args):
        raise ValueError('refused %d' % len(args))


CALLABLES = [two, three, defaults, star, keywords, generator, closure(5), fails, divides,
             Methods().one, Methods().two, Methods().star, Methods.klass, Methods.two,
             Methods(), OldMethods().two, len, abs, max, divmod, isinstance, {}.keys, [1, 'a'].count,
             'abc'.count, int, tuple, Refuses, t.NullCall(), 5, None]


def draw_call(rng):
    callable = rng.choice(CALLABLES)
    pool = [draw_atom(rng) for _ in range(3)] + [Methods(), OldMethods(), int]
    args = tuple(rng.choice(pool) for _ in range(rng.randrange(1, 5)))
    return callable, args


def materialised(value):
    return list(value) if type(value).__name__ == 'generator' else value


def described(outcome):
    """Addresses differ between two objects made alike: keep the type."""
    if not outcome.startswith('raise ') and ' at 0x' in outcome:
        return outcome.split(' ', 1)[0]
    return outcome


def call_with_args(callable, args):
    depth = t.recursion_depth()
    got = described(outcome(lambda: materialised(t.call_with_args(callable, args))))
    return got, t.recursion_depth() - depth


def expected_call(callable, args):
    return described(outcome(lambda: materialised(callable(*args)))), 0


def test_call_with_args_agrees_with_the_call(support):
    rng = random.Random(9)
    checker = Checker()
    for _ in range(CASES):
        callable, args = draw_call(rng)
        parts = [getattr(callable, name, None) for name in ('im_self', 'im_func')]
        checker.check('call_with_args(%r, %r)' % (callable, args),
                      lambda: call_with_args(callable, args),
                      lambda: expected_call(callable, args),
                      [callable] + list(args) + parts)
    checker.done()
