// Native routine registration: R reaches the library only through these.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include "host/entry_points.h"

static const R_CallMethodDef call_methods[] = {
    {"corvaneTrain", reinterpret_cast<DL_FUNC>(&corvaneTrain), 17},
    {"corvaneTest", reinterpret_cast<DL_FUNC>(&corvaneTest), 18},
    {"corvaneLastProfile", reinterpret_cast<DL_FUNC>(&corvaneLastProfile), 0},
    {nullptr, nullptr, 0}};

extern "C" void R_init_corvane(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
