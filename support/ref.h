// Ref: one owned reference to an interpreter object, released by the
// destructor, so that an early return cannot leak. Ownership changes are
// spelled out: steal() adopts a new reference that a call returned,
// borrow() takes a reference of our own on one we were lent, release()
// hands ours over to a callee that takes it.
#pragma once

#include "support/python.h"

namespace pallorix {

class Ref {
public:
    Ref() noexcept : p_(nullptr) {}
    ~Ref() { Py_XDECREF(p_); }

    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        PyObject* old = p_;
        p_ = other.p_;
        other.p_ = nullptr;
        Py_XDECREF(old);  // after the move: the old object's teardown may run code
        return *this;
    }

    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    void reset() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        Py_XDECREF(p);
    }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_;
};

inline Ref steal(PyObject* p) noexcept { return Ref::steal(p); }
inline Ref borrow(PyObject* p) noexcept { return Ref::borrow(p); }

}  // namespace pallorix
