"""Each fast path of the support layer against the interpreter's generic
road for the same operation, in nanoseconds per operation: the best of
several runs of a tight loop in C (bench_op of the test extension), so the
wrapper's own cost is not in the figures. Figures only.

    bench_ops.py [--repeat N] [--target-ms MS]
"""
import argparse
import types

import __builtin__
import _pallorix_test as t


def function_of_two(a, b):
    return a


class Thing(object):
    def method(self, a):
        return a


PAIR = ('base', '.ext')
LIST = ['a', 'b', 'c']

# (what, (fast name, args), (generic name, args))
CASES = [
    ('call_with_args: function of two parameters',
     ('call_with_args/2', (function_of_two, 1, 2)), ('PyObject_Call/2', (function_of_two, 1, 2))),
    ('call_with_args: bound method, one argument',
     ('call_with_args/1', (Thing().method, 1)), ('PyObject_Call/1', (Thing().method, 1))),
    ('call_one_arg: METH_O builtin (len)',
     ('call_one_arg', (len, 'abc')), ('PyObject_CallFunctionObjArgs', (len, 'abc'))),
    ('get_item_int: list, index 1',
     ('get_item_int', (LIST, 1)), ('PySequence_GetItem', (LIST, 1))),
    ('get_item_int: list, index 1 (vs int key)',
     ('get_item_int', (LIST, 1)), ('PyObject_GetItem', (LIST, 1))),
    ('get_item: list, int key',
     ('get_item', (LIST, 1)), ('PyObject_GetItem', (LIST, 1))),
    ('get_global: module global',
     ('get_global', (intern('hit'),)), ('PyDict_GetItem+PyObject_GetAttr', (intern('hit'),))),
    ('get_global: builtin fall-back',
     ('get_global', (intern('len'),)), ('PyDict_GetItem+PyObject_GetAttr', (intern('len'),))),
    ('get_global: builtin (vs builtins dict)',
     ('get_global', (intern('len'),)), ('PyDict_GetItem+PyObject_GetItem', (intern('len'),))),
    ('add_int_constant: plain int 1000 + 1',
     ('add_int_constant', (1000, 1)), ('PyNumber_Add', (1000, 1))),
    ('unpack_pair: 2-tuple',
     ('unpack_pair', (PAIR,)), ('PyObject_GetIter+3*PyIter_Next', (PAIR,))),
    ('loop over range(1000), whole loop',
     ('iter_begin/iter_next', (range(1000),)), ('PyObject_GetIter/PyIter_Next', (range(1000),))),
]


def size_run(name, args, target):
    """A repetition count for which one run takes about `target` seconds."""
    n = 1000
    while True:
        seconds = t.bench_op(name, n, *args)
        if seconds >= target / 4 or n >= 10 ** 8:
            break
        n *= 4
    return max(1, int(n * target / max(seconds, 1e-9)))


def best_ns(runs, repeat, target):
    """Nanoseconds per operation of each (name, args): the best of `repeat`
    runs, the runs of all of them taken in turn, so that a slow spell of the
    machine does not fall on one side only."""
    sizes = [size_run(name, args, target) for name, args in runs]
    best = [float('inf')] * len(runs)
    for _ in range(repeat):
        for k, ((name, args), n) in enumerate(zip(runs, sizes)):
            best[k] = min(best[k], t.bench_op(name, n, *args) / n * 1e9)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--repeat', type=int, default=7)
    parser.add_argument('--target-ms', type=float, default=20.0)
    args = parser.parse_args()
    module = types.ModuleType('bench_namespace')
    module.hit = 'a module global'
    t.setup(module, __builtin__, types.ModuleType('native_runtime'))
    target = args.target_ms / 1e3
    print('Fast paths against the generic road, ns per operation (best of %d)' % args.repeat)
    print('%-44s %10s %10s %8s  %s' % ('operation', 'fast', 'generic', 'ratio', 'generic road'))
    for what, (fast, fast_args), (generic, generic_args) in CASES:
        fast_ns, generic_ns = best_ns([(fast, fast_args), (generic, generic_args)],
                                      args.repeat, target)
        print('%-44s %10.1f %10.1f %8.2f  %s' % (what, fast_ns, generic_ns, fast_ns / generic_ns,
                                                generic))
    print('%-44s %10.1f' % ('loop overhead (incref/decref)',
                            best_ns([('noop', (None,))], args.repeat, target)[0]))


if __name__ == '__main__':
    main()
