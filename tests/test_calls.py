"""Calling objects: every road gives what the interpreter's own call gives."""
import __future__
import sys
import types

import pytest

import _pallorix_test as t
from conftest import outcome, refcounts

WHERE = ' while calling a Python object'


def one(a):
    return 'one', a


def two(a, b):
    return 'two', a, b


def three(a, b, c):
    return 'three', a, b, c


def with_default(a, b='default'):
    return 'with_default', a, b


def star(*args):
    return 'star', args


def generator(a):
    yield a
    yield 'again'


def make_closure():
    cell = 'cell'

    def closure(a, b):
        return 'closure', cell, a, b
    return closure


def raises(a):
    raise ValueError('raised with %r' % (a,))


def compiled(source, future_flag):
    namespace = {}
    exec compile(source, '<future>', 'exec', future_flag, True) in namespace
    return namespace['f']


true_division = compiled('def f(a, b): return a / b', __future__.division.compiler_flag)
with_generators = compiled('def f(a, b): return a / b', __future__.generators.compiler_flag)
nested_scopes = compiled('def f(a, b): return a / b', __future__.nested_scopes.compiler_flag)


def test_only_some_future_flags_reach_co_flags():
    assert true_division.func_code.co_flags == 0x2043
    assert with_generators.func_code.co_flags == 0x43
    assert nested_scopes.func_code.co_flags == 0x43
    assert one.func_code.co_flags == 0x43


class New(object):
    def method(self, a):
        return 'method', type(self).__name__, a

    def method3(self, a, b, c):
        return 'method3', a, b, c

    def method10(self, a, b, c, d, e, f, g, h, i, j):
        return 'method10', a, b, c, d, e, f, g, h, i, j

    @classmethod
    def klass(cls, a, b):
        return 'klass', cls.__name__, a, b


class Old:
    def method(self, a, b):
        return 'old method', a, b


class Callable(object):
    def __call__(self, *args):
        return 'called', args


class OldNotCallable:
    pass


lookup = {'key': 'value'}
new = New()

CASES = [
    (one, ('x',)),
    (two, ('x', 'y')),
    (three, ('x', 'y', 'z')),
    (with_default, ('x',)),
    (with_default, ('x', 'y')),
    (star, ('x',)),
    (star, ('x', 'y')),
    (star, ('x', 'y', 'z')),
    (generator, ('x',)),
    (make_closure(), ('x', 'y')),
    (true_division, (1, 2)),
    (with_generators, (1, 2)),
    (raises, ('x',)),
    (one, ('x', 'y')),                  # too many
    (one, ('x', 'y', 'z')),
    (two, ('x',)),                      # too few
    (three, ('x', 'y')),
    (new.method, ('x',)),
    (new.method, ('x', 'y')),
    (new.method3, ('x', 'y', 'z')),
    (new.method10, tuple('abcdefghij')),  # more than fit the bound call's array on the stack
    (new.method10, tuple('abcdefghi')),
    (New.klass, ('x', 'y')),
    (Old().method, ('x', 'y')),
    (types.MethodType(len, 'bound'), ('x',)),   # a bound builtin
    (types.MethodType(len, 'bound'), ('x', 'y')),
    (New.method, (new, 'x')),
    (New.method, (5, 'x')),             # unbound: the interpreter checks the type
    (New.method, ('x',)),
    (len, ('abc',)),
    (len, ('abc', 'd')),
    (lookup.__contains__, ('key',)),    # METH_O with its own m_self
    (range, (3,)),
    (range, (1, 4)),
    (range, (1, 10, 3)),
    (range, ('x',)),
    (int, ('42',)),
    (int, ('ff', 16)),
    (Callable(), ('x', 'y', 'z')),
    (t.NullCall(), ('x',)),
    (t.NullCall(), ('x', 'y')),
    (5, ('x',)),
    (OldNotCallable(), ('x',)),
]


def materialised(result):
    return list(result) if isinstance(result, types.GeneratorType) else result


def interpreter_call(callable, args):
    return materialised(callable(*args))


def roads(args):
    yield 'call_object', lambda c, a: t.call_object(c, a)
    yield 'call_with_args', lambda c, a: t.call_with_args(c, a)
    if len(args) == 1:
        yield 'call_one_arg', lambda c, a: t.call_one_arg(c, a[0])
        yield 'call_one_arg_tuple', lambda c, a: t.call_one_arg_tuple(c, a[0])
    if len(args) == 2:
        yield 'call_two_args', lambda c, a: t.call_two_args(c, a[0], a[1])


def take(road, callable, args):
    return materialised(road(callable, args))


@pytest.mark.parametrize('callable, args', CASES, ids=lambda v: repr(v)[:40])
def test_every_road_gives_the_interpreters_result(support, callable, args):
    expected = outcome(interpreter_call, callable, args)
    watched = [callable] + list(args) + [getattr(callable, name) for name in
                                         ('im_self', 'im_func') if hasattr(callable, name)]
    depth = t.recursion_depth()
    for name, road in roads(args):
        before = refcounts(*watched)
        got = outcome(take, road, callable, args)
        after = refcounts(*watched)
        assert (name, got) == (name, expected)
        assert (name, after) == (name, before)
        assert t.recursion_depth() == depth


def test_null_result_without_error(support):
    message = 'raise SystemError: NULL result without error in PyObject_Call'
    # A METH_O builtin called through its C function is checked as a call
    # slot is (the interpreter's own call reports it differently).
    assert outcome(t.call_one_arg, t.null_o, 'x') == message
    assert outcome(t.call_method_o, t.null_o, 'x') == message
    assert outcome(t.call_object, t.NullCall(), ('x',)) == message


@pytest.mark.parametrize('callable, args, kwargs', [
    (int, ('ff',), {'base': 16}),
    (with_default, ('x',), {'b': 'given'}),
    (with_default, ('x',), {'c': 'unknown'}),
    (Callable(), (), {}),
    (t.NullCall(), (), {'k': 1}),
], ids=repr)
def test_call_object_with_keywords(support, callable, args, kwargs):
    expected = outcome(lambda: callable(*args, **kwargs))
    before = refcounts(callable, args, kwargs)
    got = outcome(t.call_object, callable, args, kwargs)
    after = refcounts(callable, args, kwargs)
    assert got == expected
    assert after == before


def depth_probe(a):
    return t.recursion_depth()


class Probe(object):
    def one(self, a):
        return t.recursion_depth()

    def three(self, a, b, c):
        return t.recursion_depth()


# Levels between the caller and the callee's frame: a bound method taken
# apart costs our guard and the frame; one called whole costs the method
# object's own call as well.
@pytest.mark.parametrize('call, levels', [
    (lambda: t.call_one_arg(depth_probe, 'x'), 2),
    (lambda: t.call_with_args(Probe().one, ['x']), 2),
    (lambda: t.call_with_args(Probe().three, ['x', 'y', 'z']), 2),
    (lambda: t.call_with_args(Probe.one, [Probe(), 'x']), 3),
    (lambda: t.call_one_arg(Probe().one, 'x'), 3),
], ids=['function', 'bound one', 'bound three', 'unbound', 'bound through a tuple'])
def test_bound_methods_are_taken_apart(support, call, levels):
    caller = t.recursion_depth() + 1   # the lambda's frame
    assert call() - caller == levels


def call_at_limit(op, *args):
    """op(*args) with the recursion limit at the depth of this frame, so
    that the first guard entered inside op trips. The limit is back before
    the exception is made into an object."""
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(t.recursion_depth())
    try:
        return op(*args)
    finally:
        sys.setrecursionlimit(old)


@pytest.mark.parametrize('op, args', [
    (t.call_object, (range, (3,))),
    (t.call_one_arg, (one, 'x')),
    (t.call_one_arg, (with_default, 'x')),
    (t.call_one_arg, (len, 'abc')),
    (t.call_one_arg_tuple, (range, 3)),
    (t.call_two_args, (two, 'x', 'y')),
    (t.call_with_args, (three, ('x', 'y', 'z'))),
    (t.call_with_args, (new.method, ('x',))),
    (t.fast_call_function, (three, ('x', 'y', 'z'))),
], ids=lambda v: repr(v)[:40])
def test_recursion_guard_refuses_at_the_limit(support, op, args):
    before = t.recursion_depth()
    with pytest.raises(RuntimeError) as info:
        call_at_limit(op, *args)
    assert str(info.value) == 'maximum recursion depth exceeded' + WHERE
    assert t.recursion_depth() == before


def test_recursion_through_the_calls_unwinds(support):
    def recurse(n):
        return t.call_one_arg(recurse, n + 1)
    before = t.recursion_depth()
    with pytest.raises(RuntimeError) as info:
        t.call_one_arg(recurse, 0)
    assert str(info.value).startswith('maximum recursion depth exceeded')
    assert t.recursion_depth() == before


def frame_globals():
    return {'__builtins__': __builtins__, 'G': 'global'}


# The frame must read G from the globals it was given, not from these.
G = 'the module global'


def slots(a, b):
    return a, b, G


def no_arguments():
    # The loop binds nothing: its variable is the code's one local slot,
    # still empty when it is read.
    for local in ():
        pass
    try:
        return 'bound', local
    except UnboundLocalError:
        return 'unbound'


def test_fast_call_frame_fills_the_slots_in_order(support):
    a, b = object(), object()
    before = refcounts(a, b)
    result = t.fast_call_frame(slots.func_code, (a, b), frame_globals())
    assert result == (a, b, 'global')
    del result
    assert refcounts(a, b) == before


def test_fast_call_frame_with_count_zero_fills_no_slot(support):
    assert t.fast_call_frame(no_arguments.func_code, (), frame_globals()) == 'unbound'
