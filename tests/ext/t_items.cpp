// Wrappers for support/items and the odd subscript types its tests need.
#include "support/items.h"

#include <structmember.h>

#include <cstddef>

#include "support/ref.h"
#include "tests/ext/testext.h"

using pallorix::Ref;
using pallorix::steal;

namespace pallorix_test {
namespace {

PyObject* none_if_null(PyObject* object) { return object ? object : Py_None; }

// (status, type, value, traceback): the status and the raw fields of what is
// pending afterwards (None for an empty field), which this takes out.
PyObject* status_and_pending(int status) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Ref t = steal(type), v = steal(value), tb = steal(traceback);
    return Py_BuildValue("(iOOO)", status, none_if_null(t.get()), none_if_null(v.get()),
                         none_if_null(tb.get()));
}

// Makes (type, value, traceback) pending as given; None is an empty field.
void set_pending(PyObject* type, PyObject* value, PyObject* traceback) {
    PyObject* fields[] = {type, value, traceback};
    for (PyObject*& field : fields) {
        if (field == Py_None) field = nullptr;
        Py_XINCREF(field);
    }
    PyErr_Restore(fields[0], fields[1], fields[2]);
}

PyObject* get_item_int(PyObject*, PyObject* args) {
    PyObject* object;
    Py_ssize_t index;
    int is_list, wraparound, boundscheck;
    if (!PyArg_ParseTuple(args, "Oniii", &object, &index, &is_list, &wraparound, &boundscheck))
        return nullptr;
    return pallorix::get_item_int(object, index, is_list, wraparound, boundscheck);
}

PyObject* get_item(PyObject*, PyObject* args) {
    PyObject *object, *key;
    if (!PyArg_ParseTuple(args, "OO", &object, &key)) return nullptr;
    return pallorix::get_item(object, key);
}

// index_value(key) -> (result, the pending exception normalized, or None).
PyObject* index_value(PyObject*, PyObject* key) {
    Py_ssize_t result = pallorix::index_value(key);
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref t = steal(type), v = steal(value), tb = steal(traceback);
    return Py_BuildValue("(nO)", result, none_if_null(v.get()));
}

// unpack_pair(object) -> (first, second). The operation takes over a
// reference, so it gets one of its own.
PyObject* unpack_pair(PyObject*, PyObject* object) {
    Py_INCREF(object);
    PyObject *first, *second;
    if (pallorix::unpack_pair(object, &first, &second) < 0) return nullptr;
    PyObject* pair = PyTuple_New(2);
    if (!pair) {
        Py_DECREF(first);
        Py_DECREF(second);
        return nullptr;
    }
    PyTuple_SET_ITEM(pair, 0, first);
    PyTuple_SET_ITEM(pair, 1, second);
    return pair;
}

PyObject* raise_too_many_values(PyObject*, PyObject* args) {
    Py_ssize_t expected;
    if (!PyArg_ParseTuple(args, "n", &expected)) return nullptr;
    pallorix::raise_too_many_values(expected);
    return nullptr;
}

PyObject* raise_need_more_values(PyObject*, PyObject* args) {
    Py_ssize_t count;
    if (!PyArg_ParseTuple(args, "n", &count)) return nullptr;
    pallorix::raise_need_more_values(count);
    return nullptr;
}

// unpack_end_check(expected, type, value, traceback[, extra]): with the
// fields pending; without extra the iterator is taken to have returned null.
PyObject* unpack_end_check(PyObject*, PyObject* args) {
    Py_ssize_t expected;
    PyObject *type, *value, *traceback, *extra = nullptr;
    if (!PyArg_ParseTuple(args, "nOOO|O", &expected, &type, &value, &traceback, &extra))
        return nullptr;
    Py_XINCREF(extra);  // taken over
    set_pending(type, value, traceback);
    return status_and_pending(pallorix::unpack_end_check(extra, expected));
}

// iteration_finished(type, value, traceback) with those fields pending.
PyObject* iteration_finished(PyObject*, PyObject* args) {
    PyObject *type, *value, *traceback;
    if (!PyArg_ParseTuple(args, "OOO", &type, &value, &traceback)) return nullptr;
    set_pending(type, value, traceback);
    return status_and_pending(pallorix::iteration_finished());
}

// begin_state(iterable) -> (source, has next_op, position) of a fresh loop.
PyObject* begin_state(PyObject*, PyObject* iterable) {
    pallorix::IterState state;
    if (pallorix::iter_begin(iterable, &state) < 0) return nullptr;
    Ref source = steal(state.source);
    return Py_BuildValue("(OOn)", source.get(), state.next_op ? Py_True : Py_False, state.position);
}

// walk(iterable, callback): runs the loop to its end, calling callback (if
// not None) with each item; returns the items seen, or fails with what the
// loop or the callback raised.
PyObject* walk(PyObject*, PyObject* args) {
    PyObject *iterable, *callback;
    if (!PyArg_ParseTuple(args, "OO", &iterable, &callback)) return nullptr;
    Ref seen = steal(PyList_New(0));
    if (!seen) return nullptr;
    pallorix::IterState state;
    if (pallorix::iter_begin(iterable, &state) < 0) return nullptr;
    Ref source = steal(state.source);
    for (;;) {
        PyObject* next;
        int status = pallorix::iter_next(&state, &next);
        if (status < 0) return nullptr;
        if (status == 0) break;
        Ref item = steal(next);
        if (PyList_Append(seen.get(), item.get()) < 0) return nullptr;
        if (callback != Py_None) {
            Ref result = steal(PyObject_CallFunctionObjArgs(callback, item.get(), nullptr));
            if (!result) return nullptr;
        }
    }
    return seen.release();
}

// SeqOnly(length): only sq_length and sq_item. sq_length answers `length`
// when it is an integer and raises it (an exception class) otherwise, and
// counts its calls; sq_item answers the index it was given.
struct SeqOnly {
    PyObject_HEAD
    PyObject* length;
    Py_ssize_t length_calls;
};

SeqOnly* as_seq_only(PyObject* self) { return reinterpret_cast<SeqOnly*>(self); }

PyObject* seq_only_new(PyTypeObject* type, PyObject* args, PyObject*) {
    PyObject* length;
    if (!PyArg_ParseTuple(args, "O", &length)) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    Py_INCREF(length);
    as_seq_only(self)->length = length;
    as_seq_only(self)->length_calls = 0;
    return self;
}

void seq_only_dealloc(PyObject* self) {
    Py_XDECREF(as_seq_only(self)->length);
    Py_TYPE(self)->tp_free(self);
}

Py_ssize_t seq_only_length(PyObject* self) {
    SeqOnly* s = as_seq_only(self);
    ++s->length_calls;
    if (PyInt_Check(s->length) || PyLong_Check(s->length)) return PyInt_AsSsize_t(s->length);
    PyErr_SetString(s->length, "SeqOnly refuses its length");
    return -1;
}

PyObject* seq_only_item(PyObject*, Py_ssize_t index) { return PyInt_FromSsize_t(index); }

PySequenceMethods seq_only_sequence = {seq_only_length, nullptr, nullptr, seq_only_item};

PyMemberDef seq_only_members[] = {
    {const_cast<char*>("length_calls"), T_PYSSIZET, offsetof(SeqOnly, length_calls), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject SeqOnlyType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "_pallorix_test.SeqOnly",
    sizeof(SeqOnly),
    0,
};

// MapOnly(): only mp_subscript, which answers the key it was given.
PyObject* map_only_subscript(PyObject*, PyObject* key) {
    Py_INCREF(key);
    return key;
}

PyMappingMethods map_only_mapping = {nullptr, map_only_subscript, nullptr};

PyTypeObject MapOnlyType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "_pallorix_test.MapOnly",
    sizeof(PyObject),
    0,
};

int add_types(PyObject* module) {
    SeqOnlyType.tp_flags = Py_TPFLAGS_DEFAULT;
    SeqOnlyType.tp_new = seq_only_new;
    SeqOnlyType.tp_dealloc = seq_only_dealloc;
    SeqOnlyType.tp_as_sequence = &seq_only_sequence;
    SeqOnlyType.tp_members = seq_only_members;
    if (add_type(module, &SeqOnlyType, "SeqOnly") < 0) return -1;
    MapOnlyType.tp_flags = Py_TPFLAGS_DEFAULT;
    MapOnlyType.tp_new = PyType_GenericNew;
    MapOnlyType.tp_as_mapping = &map_only_mapping;
    return add_type(module, &MapOnlyType, "MapOnly");
}

PyMethodDef methods[] = {
    {"get_item_int", get_item_int, METH_VARARGS, nullptr},
    {"get_item", get_item, METH_VARARGS, nullptr},
    {"index_value", index_value, METH_O, nullptr},
    {"unpack_pair", unpack_pair, METH_O, nullptr},
    {"raise_too_many_values", raise_too_many_values, METH_VARARGS, nullptr},
    {"raise_need_more_values", raise_need_more_values, METH_VARARGS, nullptr},
    {"unpack_end_check", unpack_end_check, METH_VARARGS, nullptr},
    {"iteration_finished", iteration_finished, METH_VARARGS, nullptr},
    {"begin_state", begin_state, METH_O, nullptr},
    {"walk", walk, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
TEST_GROUP(methods, add_types);

}  // namespace
}  // namespace pallorix_test
