// What every extension module of the package declares, after pybind11's headers.
#pragma once

// pybind11 reads the thread state through this function on 3.12; later
// interpreters no longer export it. A weak reference lets those load the
// module far enough for its version check to refuse them with a clear
// ImportError instead of an unresolved-symbol error.
#pragma weak _PyThreadState_UncheckedGet
