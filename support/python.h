// The interpreter's C interface, with the internal structures whose fields
// the fast paths read. Included first by every unit.
#pragma once

#include <Python.h>
#include <frameobject.h>
#include <longintrepr.h>
